/*
 * Converts 128-byte chunk headers to and from ChunkInfo records. ParseChunkList turns a payload of
 * records into a ChunkTable. BuildChunkHeader and StampChunkHeader write a record back as header
 * bytes. ChunkDumpRange finds where a table entry's bytes lie by adding up the sizes of the
 * entries before it.
 */
#include "chunk.h"

#include <cstring>

#include "types.h"

namespace {

// Copies up to and including the first NUL, at most 16 bytes. The field's later bytes keep
// whatever they held, and a 16-byte text gets no terminator.
void CopyText(char (&field)[16], const uint8_t* source) {
    for (size_t i = 0; i < 16; ++i) {
        field[i] = static_cast<char>(source[i]);
        if (source[i] == 0) break;
    }
}

}  // namespace

// The scan stops at 16, so an unterminated field still yields at most 16 characters.
std::string ChunkText(const char (&field)[16]) {
    size_t n = 0;
    while (n < 16 && field[n] != '\0') ++n;
    return std::string(field, n);
}

std::string ChunkText(const uint8_t* field) {
    return ChunkText(*reinterpret_cast<const char(*)[16]>(field));
}

uint64_t ChunkSize(const ChunkInfo& chunk) {
    return ChunkAreaSize(chunk.offset, chunk.length);
}

// The top two bytes of the id must add up to 0xFF. For example, 0x12ED0000 passes because 0x12 +
// 0xED = 0xFF.
bool ChunkIdRuleHolds(uint32_t id) {
    return ((id >> 24) & 0xFF) + ((id >> 16) & 0xFF) == 0xFF;
}

// Only the upper 16 bits are compared. The type is the 1-based position of the matching row.
int ChunkTypeOf(uint32_t id) {
    static constexpr uint32_t kRows[] = {0xE3000010, 0x02FD0200, 0x03FC0100, 0x04FB0100,
                                         0x01FE0000};
    for (int i = 0; i < 5; ++i) {
        if ((kRows[i] & 0xFFFF0000u) == (id & 0xFFFF0000u)) return i + 1;
    }
    return CHUNK_NONE;
}

uint32_t FlashSizeOfCode(uint32_t code) {
    switch (code) {
        case 1:
        case 2:
        case 7:
        case 10:
            return 0x80000;
        case 3:
        case 4:
        case 8:
        case 9:
        case 11:
        case 13:
            return 0x100000;
        case 5:
        case 6:
        case 12:
        case 14:
        case 15:
        case 16:
            return 0x200000;
        default:
            return 0;
    }
}

void ParseChunkList(const uint8_t* payload, uint32_t length, ChunkTable& table) {
    if (!payload) length = 0;
    // A size code that FlashSizeOfCode does not know leaves flashSize at 0.
    table.flashSize = length >= 1 ? FlashSizeOfCode(payload[0]) : 0;
    table.descriptor = length >= 2 ? payload[1] : 0;
    // After the two leading bytes, records are 128 bytes each, and a trailing partial record is
    // dropped by the division. For example, a length of 436 gives (434) / 128 = 3 records.
    const uint32_t announced = length >= 2 ? (length - 2) / kChunkHeaderSize : 0;
    // The table has room for 16; the rest is counted so that callers can say so.
    const uint32_t kept =
        announced < static_cast<uint32_t>(kChunkTableCapacity) ? announced : kChunkTableCapacity;
    table.count = kept;
    table.droppedRecords = announced - kept;
    for (uint32_t i = 0; i < kept; ++i) {
        const uint8_t* r = payload + 2 + kChunkHeaderSize * i;
        ChunkInfo& c = table.chunks[i];
        // Filling with 0xFF first makes the text bytes past each NUL hold 0xFF, as in a header
        // built by BuildChunkHeader.
        std::memset(&c, 0xFF, sizeof c);
        c.id = GetUint32BE(r);
        c.length = GetUint32BE(r + 4);
        c.offset = GetUint32BE(r + 8);
        c.crc = GetUint32BE(r + 12);
        CopyText(c.name, r + 16);
        CopyText(c.version, r + 32);
        CopyText(c.time, r + 48);
        const int type = ChunkTypeOf(c.id);
        // These two types get the no-CRC marker, so later CRC steps, such as FinishChunkBuffer,
        // leave them alone.
        if (type == CHUNK_BOOTLOADER || type == CHUNK_USER_DB) c.crc = kNoCrcMarker;
        c.selected = 0;
        c.masked = c.id == kAlwaysMaskedId ? 1 : 0;
    }
}

void BuildChunkHeader(const ChunkInfo& chunk, uint8_t* header128) {
    std::memset(header128, 0xFF, kChunkHeaderSize);
    PutUint32BE(header128 + 0, chunk.id);
    PutUint32BE(header128 + 4, chunk.length);
    PutUint32BE(header128 + 8, chunk.offset);
    PutUint32BE(header128 + 12, chunk.crc);
    std::memcpy(header128 + 16, chunk.name, 16);
    std::memcpy(header128 + 32, chunk.version, 16);
    std::memcpy(header128 + 48, chunk.time, 16);
}

// Unlike BuildChunkHeader, this writes into an existing header. The bytes after each text's NUL,
// and everything past byte 64, stay as they were.
void StampChunkHeader(const ChunkInfo& chunk, uint8_t* header128) {
    PutUint32BE(header128 + 0, chunk.id);
    PutUint32BE(header128 + 4, chunk.length);
    PutUint32BE(header128 + 8, chunk.offset);
    PutUint32BE(header128 + 12, chunk.crc);
    const char* texts[] = {chunk.name, chunk.version, chunk.time};
    for (int f = 0; f < 3; ++f) {
        uint8_t* out = header128 + 16 + 16 * f;
        for (size_t i = 0; i < 16; ++i) {
            out[i] = static_cast<uint8_t>(texts[f][i]);
            if (texts[f][i] == '\0') break;
        }
    }
}

// start is the sum of the areas before index. Non-bootloader chunks also skip their own header.
// For example, areas of 0x1000 and 0x2000 before a 0x800 area give start 0x3080 and length 0x780.
bool ChunkDumpRange(const ChunkTable& table, uint32_t index, uint32_t& start, uint32_t& length) {
    if (index >= table.count || index >= static_cast<uint32_t>(kChunkTableCapacity)) return false;
    // Sizes are wide; an area smaller than a header, here or before, puts the range nowhere.
    uint64_t first = 0;
    for (uint32_t i = 0; i < index; ++i) {
        const uint64_t before = ChunkSize(table.chunks[i]);
        if (before < kChunkHeaderSize) return false;
        first += before;
    }
    uint64_t size = ChunkSize(table.chunks[index]);
    if (size < kChunkHeaderSize) return false;
    if (table.chunks[index].id != kBootLoaderId) {
        first += kChunkHeaderSize;
        size -= kChunkHeaderSize;
    }
    // A range past 4 GiB cannot be addressed on the box.
    if (first + size > 0xFFFFFFFFull) return false;
    start = static_cast<uint32_t>(first);
    length = static_cast<uint32_t>(size);
    return true;
}
