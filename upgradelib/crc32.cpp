#include "crc32.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

struct CrcTable {
    uint32_t entry[256];
};

// Built on first use (thread-safe as a function-local static) and never changed.
CrcTable BuildTable() {
    CrcTable t{};
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t zero = 0;
        t.entry[i] = Crc32Update(i << 24, &zero, 1);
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
    const CrcTable& t = Table();
    for (size_t i = 0; i < count; ++i) {
        crc = (crc << 8) ^ t.entry[(crc >> 24) ^ data[i]];
    }
    return crc;
}
