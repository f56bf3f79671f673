// The chunks of a chain held in memory (a dump of the flash) checked against
// their own header CRCs: the only end-to-end check a 2.0 stream dump has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class ChainChunkState {
    kCrcOk,       // the data matches the header's CRC
    kCrcBad,      // it does not: the flash (or the dump) holds damaged data
    kNoCrc,       // "NCRC": nothing to check
    kIncomplete,  // the dump ends inside the chunk
};

struct ChainChunkCheck {
    uint32_t index = 0;
    uint32_t position = 0;  // of the header in the buffer (the flash address)
    uint32_t id = 0, length = 0, offset = 0;
    uint32_t crc = 0;          // as the header says
    uint32_t computedCrc = 0;  // kCrcOk and kCrcBad only
    std::string name;
    ChainChunkState state = ChainChunkState::kNoCrc;
};

// Walks the chain from the start of data by the headers' offsets, as the box
// does, and checks every chunk whose data lies inside the buffer. Stops at the
// last chunk (offset 0), at a header that does not fit, or at an offset that
// would not advance.
std::vector<ChainChunkCheck> CheckChunkChain(const uint8_t* data, size_t size);
