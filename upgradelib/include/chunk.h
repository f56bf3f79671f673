// Chunk headers, chunk sizes and the box's chunk table. Image files: chunkimage.h.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kChunkHeaderSize = 128;
constexpr uint32_t kNoCrcMarker = 0x4E435243;  // "NCRC"
constexpr uint32_t kMaxChunkOffset = 0x400000;
constexpr int kChunkTableCapacity = 16;

constexpr uint32_t kBootLoaderId = 0xE3000010;
constexpr uint32_t kUserDatabaseId = 0x04FB0100;
constexpr uint32_t kAlwaysMaskedId = 0x09F60100;

enum ChunkType : int {
    CHUNK_NONE = 0,
    CHUNK_BOOTLOADER = 1,
    CHUNK_LOGO = 2,
    CHUNK_DEFAULT_DB = 3,
    CHUNK_USER_DB = 4,
    CHUNK_TYPE5 = 5,
};

struct ChunkInfo {
    uint32_t id;
    uint32_t length;
    uint32_t offset;
    uint32_t crc;
    char name[16];
    char version[16];
    char time[16];
    int32_t selected;
    int32_t masked;
};

struct ChunkTable {
    uint32_t flashSize;
    int32_t descriptor;
    uint32_t count;
    ChunkInfo chunks[kChunkTableCapacity];
    // Records the source announced beyond the 16 kept (0 when nothing was cut).
    uint32_t droppedRecords;
};

// Text of a 16-byte field: up to the NUL, at most 16 characters.
std::string ChunkText(const char (&field)[16]);
std::string ChunkText(const uint8_t* field);
// Area a chunk occupies, header included: offset, or length + 16 for the last
// one. Computed wide, so a length near 4 GiB cannot wrap to a few bytes.
constexpr uint64_t ChunkAreaSize(uint32_t offset, uint32_t length) {
    return offset != 0 ? offset : uint64_t{length} + 16;
}
uint64_t ChunkSize(const ChunkInfo& chunk);
// ((id >> 24) & 0xFF) + ((id >> 16) & 0xFF) == 0xFF
bool ChunkIdRuleHolds(uint32_t id);

int ChunkTypeOf(uint32_t id);
uint32_t FlashSizeOfCode(uint32_t code);
void ParseChunkList(const uint8_t* payload, uint32_t length, ChunkTable& table);

void BuildChunkHeader(const ChunkInfo& chunk, uint8_t* header128);
void StampChunkHeader(const ChunkInfo& chunk, uint8_t* header128);
bool ChunkDumpRange(const ChunkTable& table, uint32_t index, uint32_t& start, uint32_t& length);
