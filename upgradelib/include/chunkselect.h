// Whether a chosen file may go into a row, and which of its bytes are sent.
#pragma once

#include <cstdint>
#include <string>

#include "chunk.h"
#include "chunkimage.h"

constexpr int kOperateUpgrade = 0;
constexpr int kOperateDump = 1;
constexpr int kWholeImageRow = -1;

struct ChunkCheckResult {
    bool accepted = false;
    std::string message;  // empty: a silent refusal (or acceptance)
    // A refusal's real cause and what to do, one line shown after the message
    // (empty when the message says it all).
    std::string reason;
    int32_t fileOffset = 0;
    int32_t length = 0;
    uint8_t hasHeader = 0;
};

// Whether a file can be read at all: false with *error naming the file, the
// cause and what to do (the words CheckChunkFile refuses it with); *length is
// its size. Needs no box, so a front can ask before it connects.
bool CheckFileReadable(const std::string& path, int64_t* length, std::string* error);

// row: chunk index, or kWholeImageRow. bootVersion: the session's 16-byte,
// zero-filled copy of chunk 0's version text.
ChunkCheckResult CheckChunkFile(int operateMode, int row, const std::string& path,
                                const ChunkTable& table, const uint8_t* bootVersion16);
