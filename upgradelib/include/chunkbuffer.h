// One chunk's bytes as the box expects them in a per-chunk transfer: the
// chunk's whole area, a header that chains into the box's layout, the file's
// bytes, and 0xFF after them.
#pragma once

#include <cstdint>

#include "chunk.h"

// Fields of a chunk header; every number is big-endian.
constexpr uint32_t kHeaderIdAt = 0;
constexpr uint32_t kHeaderLengthAt = 4;
constexpr uint32_t kHeaderOffsetAt = 8;
constexpr uint32_t kHeaderCrcAt = 12;
// The header's length and CRC cover everything from here to the end of the data.
constexpr uint32_t kHeaderCoveredFrom = 16;

// Writes the header that goes before raw data (none when the file brings its
// own header, or for the boot loader, whose file starts with its header) and
// returns where the file's bytes go in the buffer.
uint32_t BeginChunkBuffer(const ChunkInfo& chunk, bool fileHasHeader, uint8_t* buffer);

// With dataLength bytes of the file in place: chains a file's own header to the
// box's offset, stamps the boot loader's, or seals a built header with the
// data's length and CRC (unless the box keeps no CRC for the chunk).
void FinishChunkBuffer(const ChunkInfo& chunk, bool fileHasHeader, uint32_t dataLength,
                       uint8_t* buffer);
