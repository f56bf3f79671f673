// Packets as they travel, framed here on their own (not through the library
// or the simulated box), so that tests check either against a third party.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crc32.h"

namespace wirebytes {

using Bytes = std::vector<uint8_t>;

inline void AppendBE(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline Bytes BE(uint32_t v) {
    Bytes out;
    AppendBE(out, v);
    return out;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// "HEAD", type, blank flag, seq, retry, length, header CRC, data, data CRC.
// `announced` overrides the length field (blank blocks).
inline Bytes Frame(uint8_t type, uint32_t seq, uint8_t retry, const Bytes& data, uint8_t blank = 0,
                   int64_t announced = -1) {
    Bytes out = {'H', 'E', 'A', 'D', type, blank};
    AppendBE(out, seq);
    out.push_back(retry);
    AppendBE(out, static_cast<uint32_t>(announced >= 0 ? announced : int64_t(data.size())));
    AppendBE(out, Crc32(kCrcStart, out.data() + 4, 11));
    out.insert(out.end(), data.begin(), data.end());
    AppendBE(out, Crc32(kCrcStart, data.data(), data.size()));
    return out;
}

}  // namespace wirebytes
