#include "crc32.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

// Eight tables: the image, the cache key and every packet go through Crc32,
// and eight bytes per step cost a fraction of one byte at a time.
constexpr int kSlices = 8;

struct CrcTable {
    uint32_t entry[kSlices][256];
};

// Built on first use (thread-safe as a function-local static) and never changed.
CrcTable BuildTable() {
    CrcTable t{};
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t zero = 0;
        t.entry[0][i] = Crc32Update(i << 24, &zero, 1);
    }
    // entry[k][i]: the byte i followed by k zero bytes.
    for (int k = 1; k < kSlices; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t before = t.entry[k - 1][i];
            t.entry[k][i] = (before << 8) ^ t.entry[0][before >> 24];
        }
    }
    return t;
}

const CrcTable& Table() {
    static const CrcTable table = BuildTable();
    return table;
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        crc ^= uint32_t{data[i]} << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
        }
    }
    return crc;
}

void Crc32InitTable() {
    (void)Table();
}

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t count) {
    const auto& t = Table().entry;
    size_t i = 0;
    for (; i + kSlices <= count; i += kSlices) {
        const uint8_t* d = data + i;
        const uint32_t hi = crc ^ (uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 |
                                   uint32_t{d[2]} << 8 | uint32_t{d[3]});
        crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
              t[3][d[4]] ^ t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]];
    }
    for (; i < count; ++i) crc = (crc << 8) ^ t[0][(crc >> 24) ^ data[i]];
    return crc;
}
