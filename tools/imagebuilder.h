// Builds chunk images and sample flash contents in memory, for mkimage, tests,
// the simulated box and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chunk.h"

namespace imagebuilder {

// One chunk as it should appear in an image.
struct ChunkDesc {
    uint32_t id = 0;
    std::string name;
    std::string version;
    std::string time;
    std::vector<uint8_t> data;  // bytes after the 128-byte header
    // Extra 0xFF bytes after the data. For the last chunk they trail the chain
    // (flash left unused), for the others they widen the chunk's area.
    uint32_t padding = 0;
    bool ncrc = false;  // "NCRC" instead of a checksum
    // Byte that follows a text's NUL inside its 16-byte field.
    uint8_t textFill = 0x00;

    // Overrides that make broken images for tests. Without them the header is
    // consistent: length = 112 + data, offset = area (0 for the last chunk),
    // crc over the chunk's length bytes from header byte 16.
    std::optional<uint32_t> offset;  // when >= header + data it also sets the area
    std::optional<uint32_t> length;
    std::optional<uint32_t> crc;
};

// Header fields as read back from an image.
struct ChunkLocation {
    uint32_t index = 0;
    uint32_t position = 0;  // file position of the header
    uint32_t id = 0, length = 0, offset = 0, crc = 0;
    uint32_t size = 0;  // chunk size: offset, or length + 16 for the last chunk
};

// The whole chain; the last chunk gets offset 0 unless it sets one.
std::vector<uint8_t> BuildImage(const std::vector<ChunkDesc>& chunks);

// The 16-byte text field as it is stored: text, NUL, then fill (no NUL when the
// text has 16 characters or more; longer text is cut).
void PutText(uint8_t* field16, const std::string& text, uint8_t fill = 0x00);

// Deterministic bytes that look like compiled code: instruction words from a
// small set of patterns, literal pools, strings and runs of 0xFF and 0x00.
std::vector<uint8_t> MachineCodeBytes(size_t count, uint32_t seed);

struct SampleOptions {
    uint32_t size = 256 * 1024;  // total bytes of the flash file
    std::string bootVersion = "BL1.0.3";
    uint32_t seed = 1;
};
constexpr uint32_t kSampleMinSize = 16 * 1024;
constexpr uint32_t kSampleMaxSize = 8 * 1024 * 1024;

// The chunks of a realistic flash: boot loader 0xE3000010, main code
// 0x01FE0000, logo 0x02FD0200, default db 0x03FC0100, user db 0x04FB0100
// (NCRC) and the hidden 0x09F60100 last. The size is clamped to
// kSampleMinSize..kSampleMaxSize; every chunk area is a multiple of 1 KiB.
std::vector<ChunkDesc> SampleChunks(const SampleOptions& options = {});
// Exactly options.size bytes (after clamping): the chain, then 0xFF.
std::vector<uint8_t> BuildSampleFlash(const SampleOptions& options = {});

// Walks the chain by the offsets; stops at offset 0, at a header that does not
// fit the image, or after 4096 chunks. Checks nothing else.
std::vector<ChunkLocation> LocateChunks(const std::vector<uint8_t>& image);

// One chunk of an image: with header, its whole chunk size (cut at the end of
// the image); raw, its data bytes (header byte 128 up to 16 + length).
// False when the index is not in the chain or the bytes lie outside the image.
bool ExtractChunk(const std::vector<uint8_t>& image, size_t index, bool withHeader,
                  std::vector<uint8_t>& out);

// The file that `stbupgrade upgrade --chunk` takes for one chunk of an image,
// header and CRC intact: the image's boot loader chunk (the box compares its
// version), then the chunk as the last of the chain (offset 0, filler dropped).
// False with a sentence in error for the boot loader itself, an image without
// one, or an index outside the chain.
bool ChunkImageFor(const std::vector<uint8_t>& image, size_t index, std::vector<uint8_t>& out,
                   std::string* error = nullptr);

// The box's chunk list for an image: flash type code, descriptor, then the
// first 128 bytes of every header in the chain.
std::vector<uint8_t> ChunkListPayload(const std::vector<uint8_t>& image, uint8_t flashCode,
                                      uint8_t descriptor = 0);

// File helpers; on failure error holds a sentence naming the file and the cause.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string* error = nullptr);
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes,
                   std::string* error = nullptr);

}  // namespace imagebuilder
