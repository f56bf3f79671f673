// What a job does to each chunk, worked out before a byte moves: the upgrade
// and verify jobs follow it, `upgrade --dry-run` prints it, the wizard's
// confirmation shows it and counts its progress against it, and the end
// words name its chunks. Pure logic over the box's chunk table and the
// chosen files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chunk.h"
#include "chunkselect.h"
#include "types.h"

// Operate mode beside Upgrade (0) and Data dump (1): compare the box's flash
// with the chosen files and write nothing. The rows take files as for an upgrade.
constexpr int kOperateVerify = 2;

enum class PlanAction : int32_t {
    kMoved,    // no file for it: the box keeps its content (move)
    kSent,     // its bytes go to the box (verify: compared with the flash)
    kSkipped,  // --skip-unchanged: the box already holds the file's chunk, so it is moved
    kRead,     // a dump reads it into its file
};

// The bytes of a file that make one chunk (the fields of a selection entry).
struct ChunkSource {
    std::string path;  // empty: no file
    int32_t fileOffset = 0;
    int32_t length = 0;
    bool hasHeader = false;  // a chunk image with its own header
};

struct PlannedChunk {
    int index = -1;  // in the box's chunk table; -1: a chunk of the image the box lacks
    uint32_t id = 0;
    std::string name;
    std::string boxVersion;   // empty when the box has no such chunk
    std::string fileVersion;  // empty when moved, read, or not inspected
    // The file brings its own version text (a chunk image); raw data gets the
    // box's header, and with it the box's version.
    bool fileHasVersion = false;
    PlanAction action = PlanAction::kMoved;
    std::string why;            // a short reason for moved and skipped chunks and for NCRC sends
    uint32_t flashAddress = 0;  // where its area starts in flash after the upgrade
    uint32_t size = 0;          // the area, header included
    uint64_t bytes = 0;         // of the transfer that carry it, or read by a dump (0 unless so)
    // On the line, compressed where it will be; -1 when not worked out, or when
    // the chunk travels inside the whole image's one stream.
    int64_t lineBytes = -1;
    ChunkSource source;           // sent and skipped chunks; a dump's target in source.path
    bool bootLoaderArea = false;  // whole image: chunk 0, which a box may keep as it is
};

struct JobPlan {
    int operateMode = kOperateUpgrade;
    bool wholeImage = false;  // one transfer of the image file, or one dump into one file
    std::string image;        // that file (also when --skip-unchanged went per chunk)
    // Why --skip-unchanged sends the whole image after all ("" when it did not).
    std::string fallback;
    // Whole image: the image's chunks (when inspected); per chunk and dumps:
    // every chunk of the box's table, or only the chosen ones for a per-chunk dump.
    std::vector<PlannedChunk> chunks;
    // Box chunks whose content the upgrade replaces: what --backup saves.
    std::vector<int> replaced;
    uint64_t bytes = 0;       // handed to transfers, compared, or read; 0: not known
    int64_t lineBytes = -1;   // on the line; -1 when not worked out
    bool compressed = false;  // lineBytes counts LZMA streams where they are smaller

    // Nothing to transfer: every chunk with a file is on the box already.
    bool NothingToSend() const;
    // The chunks that are sent, compared or read (not moved or skipped).
    int ChosenCount() const;
};

struct PlanRequest {
    const ChunkTable* table = nullptr;
    int operateMode = kOperateUpgrade;
    std::string image;                    // whole image (or whole dump); empty: per chunk
    std::vector<ChunkSource> chunkFiles;  // by chunk index; missing or empty path: none
    bool skipUnchanged = false;
    bool fullFlash = false;  // a whole dump reads the flash by its size
    // Read the files: chunk lists, versions, what is unchanged. Without it the
    // plan comes from the selection alone and a file is first read when the job
    // sends it, as the prescribed sequence does (a missing image fails after
    // "Send Address..").
    bool inspectFiles = true;
    // Work out the bytes on the line (compresses every transfer as it would go:
    // seconds for a large image). compress: the box takes LZMA (protocol 3.0).
    bool lineBytes = false;
    bool compress = false;
};

// 0 with the plan filled, or the code of a file that cannot be read with
// *error naming it and what to do. Errors are whole log lines, framed as the
// session posts them ("...\r\n").
UpgradeStatus BuildJobPlan(const PlanRequest& request, JobPlan& plan, std::string* error);

// The whole image file, at most INT32_MAX bytes. 0, or a code with *error the
// log line naming the file ("" where the code says it all).
UpgradeStatus ReadWholeImage(const std::string& path, std::vector<uint8_t>& out,
                             std::string* error);

// One chunk as a per-chunk transfer sends it: its whole area (chunk size of
// the box's record), the header chained into the box's layout, the file's
// bytes, 0xFF after them. 0, or a code with *error naming file and chunk.
UpgradeStatus AssembleChunk(const ChunkInfo& chunk, const ChunkSource& source,
                            std::vector<uint8_t>& out, std::string* error);

const char* PlanActionName(PlanAction action);  // "moved", "sent", "skipped", "read"

// "maincode", "maincode and logo", "maincode, logo and userdb": the chunks
// with this action, in table order.
std::string ChunkNames(const JobPlan& plan, PlanAction action);
