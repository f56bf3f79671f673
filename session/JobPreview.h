// What the next job will do, chunk by chunk, worked out from the selection and
// the box's chunk table before it starts: what a front shows for the user to
// confirm, and what it counts overall progress against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CUpgradeProcess;

enum class ChunkAction {
    Kept,  // not chosen: the box moves it into the new layout
    Sent,  // written from a file
    Read,  // dumped into a file
};

struct ChunkPreview {
    int index = -1;  // in the box's chunk table; -1: the box has no chunk with this id
    std::string name;
    std::string boxVersion;       // the box's version text (empty when the box lacks the chunk)
    std::string fileVersion;      // the file's own version text, when it carries one
    bool fileHasVersion = false;  // false for raw data: the box's header text stays
    ChunkAction action = ChunkAction::Kept;
    uint64_t bytes = 0;  // sent or read for this chunk; 0 when kept or not known
    std::string path;    // the chunk's file (empty when kept, or part of a whole image)
};

struct JobPreview {
    int operateMode = 0;
    bool wholeImage = false;  // the whole-image row holds the file
    std::string path;         // the whole image's file, or the whole dump's
    std::vector<ChunkPreview> chunks;
    uint64_t totalBytes = 0;  // handed to the line before compression, or read; 0: not known
    int chosenCount = 0;      // chunks sent or read
};

JobPreview PreviewJob(CUpgradeProcess& session);

// "maincode", "maincode and logo", "maincode, logo and userdb": the chunks
// with this action, in table order.
std::string ChunkNames(const JobPreview& preview, ChunkAction action);
