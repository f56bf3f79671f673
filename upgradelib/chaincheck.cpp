#include "chaincheck.h"

#include "chunk.h"
#include "crc32.h"
#include "types.h"

namespace {

constexpr uint32_t kCoveredFrom = 16;  // the CRC covers the header from byte 16 on

std::string NameOf(const uint8_t* header) {
    std::string name;
    for (int i = 16; i < 32 && header[i] != 0; ++i) name += static_cast<char>(header[i]);
    return name;
}

}  // namespace

std::vector<ChainChunkCheck> CheckChunkChain(const uint8_t* data, size_t size) {
    std::vector<ChainChunkCheck> checks;
    uint64_t position = 0;
    for (uint32_t index = 0; position + kChunkHeaderSize <= size; ++index) {
        const uint8_t* header = data + position;
        // An erased header: the chain led into empty flash.
        if (GetUint32BE(header) == 0xFFFFFFFFu && GetUint32BE(header + 4) == 0xFFFFFFFFu) break;
        ChainChunkCheck c;
        c.index = index;
        c.position = static_cast<uint32_t>(position);
        c.id = GetUint32BE(header);
        c.length = GetUint32BE(header + 4);
        c.offset = GetUint32BE(header + 8);
        c.crc = GetUint32BE(header + 12);
        c.name = NameOf(header);
        if (position + kCoveredFrom + c.length > size) {
            c.state = ChainChunkState::kIncomplete;
        } else if (c.crc == kNoCrcMarker) {
            c.state = ChainChunkState::kNoCrc;
        } else {
            c.computedCrc = Crc32(kCrcStart, header + kCoveredFrom, c.length);
            c.state = c.computedCrc == c.crc ? ChainChunkState::kCrcOk : ChainChunkState::kCrcBad;
        }
        checks.push_back(c);
        // Erased flash (0xFFFFFFFF) or a zero offset ends the chain; so does one
        // that points back into the header.
        if (c.offset < kChunkHeaderSize || c.offset == 0xFFFFFFFFu) break;
        position += c.offset;
    }
    return checks;
}
