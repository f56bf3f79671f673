// The decoder of the box's chunk list on arbitrary payloads: never reads past
// the payload, never writes past the 16-record table, counts what it drops.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "chunk.h"
#include "types.h"

namespace {

[[noreturn]] void Violation(const char* what, unsigned a = 0) {
    std::fprintf(stderr, "invariant broken: %s (%u)\n", what, a);
    std::abort();
}

// Bytes of a text field after its NUL stay 0xFF; a field without NUL is 16 bytes of text.
void CheckText(const char (&field)[16], const uint8_t* source) {
    bool ended = false;
    for (int i = 0; i < 16; ++i) {
        const auto b = static_cast<uint8_t>(field[i]);
        if (ended) {
            if (b != 0xFF) Violation("text filler", static_cast<unsigned>(i));
        } else {
            if (b != source[i]) Violation("text copy", static_cast<unsigned>(i));
            ended = b == 0;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the payload's size, so any read beyond it is caught.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[size]);
    if (size) std::memcpy(payload.get(), data, size);
    auto table = std::make_unique<ChunkTable>();
    std::memset(table.get(), 0xA5, sizeof *table);
    ParseChunkList(payload.get(), static_cast<uint32_t>(size), *table);

    const uint32_t records = size >= 2 ? static_cast<uint32_t>((size - 2) / kChunkHeaderSize) : 0;
    const uint32_t kept = records < 16 ? records : 16;
    if (table->count != kept) Violation("count", table->count);
    if (table->droppedRecords != records - kept) Violation("dropped", table->droppedRecords);
    if (size >= 1 && table->flashSize != FlashSizeOfCode(data[0])) Violation("flash size");
    for (uint32_t i = 0; i < kept; ++i) {
        const ChunkInfo& c = table->chunks[i];
        const uint8_t* r = data + 2 + kChunkHeaderSize * i;
        if (c.id != GetUint32BE(r) || c.length != GetUint32BE(r + 4) ||
            c.offset != GetUint32BE(r + 8)) {
            Violation("record fields", i);
        }
        const int type = ChunkTypeOf(c.id);
        const uint32_t crc =
            type == CHUNK_BOOTLOADER || type == CHUNK_USER_DB ? kNoCrcMarker : GetUint32BE(r + 12);
        if (c.crc != crc) Violation("crc rule", i);
        if (c.masked != (c.id == kAlwaysMaskedId ? 1 : 0) || c.selected != 0) Violation("flags", i);
        CheckText(c.name, r + 16);
        CheckText(c.version, r + 32);
        CheckText(c.time, r + 48);
    }
    return 0;
}
