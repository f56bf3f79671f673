/*
 * Provides packet-type names, CRC helpers and strict parsing of command-line words for the
 * simulated box. The parsers accept only the exact decimal text the tool prints. ParseArguments
 * applies ParseUnsigned to every word after the keyword.
 */
#include "wireformat.h"

#include <cstdlib>

#include "crc32.h"
#include "types.h"

namespace boxsim {

const char* TypeName(uint8_t type) {
    switch (type) {
        case PKT_COMMAND:
            return "command";
        case PKT_DATA:
            return "data";
        case PKT_REQUEST:
            return "request";
        case PKT_STATUS:
            return "status";
        default:
            return "unknown";
    }
}

uint32_t Crc(const uint8_t* p, size_t n) {
    return Crc32(kCrcStart, p, n);
}

uint32_t Crc(const std::vector<uint8_t>& v) {
    return Crc(v.data(), v.size());
}

// For example, 0x11223344 is checked as the bytes 44 33 22 11.
uint32_t ReversedCrc(uint32_t x) {
    const uint8_t b[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8),
                          static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 24)};
    return Crc(b, 4);
}

void AppendBE(std::vector<uint8_t>& v, uint32_t x) {
    uint8_t b[4];
    PutUint32BE(b, x);
    v.insert(v.end(), b, b + 4);
}

// Each blank ends a word, so runs of blanks give empty words: "a  b" yields "a", "", "b", and an
// empty line yields one empty word.
std::vector<std::string> SplitBlanks(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t sp = line.find(' ', pos);
        out.push_back(line.substr(pos, sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    return out;
}

bool ParseUnsigned(const std::string& t, uint32_t* v) {
    if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long x = std::strtoull(t.c_str(), nullptr, 10);
    // The round trip through to_string refuses leading zeros: "007" parses to 7, which prints as
    // "7" and fails, while "0" passes.
    if (x > 0xFFFFFFFFull || std::to_string(x) != t) return false;
    *v = static_cast<uint32_t>(x);
    return true;
}

bool ParseSigned(const std::string& t, int32_t* v) {
    const bool neg = !t.empty() && t[0] == '-';
    uint32_t mag = 0;
    if (!ParseUnsigned(neg ? t.substr(1) : t, &mag)) return false;
    long long x = neg ? -static_cast<long long>(mag) : mag;
    // "-0" is refused, while "-2147483648" passes because its magnitude still fits in a uint32_t.
    if (x < INT32_MIN || x > INT32_MAX || (neg && mag == 0)) return false;
    *v = static_cast<int32_t>(x);
    return true;
}

bool ParseArguments(const std::vector<std::string>& words,
                    std::initializer_list<uint32_t*> values) {
    if (words.size() != values.size() + 1) return false;
    size_t i = 1;
    for (uint32_t* v : values) {
        // words[0] is the keyword; when a word fails, the values before it have already been
        // written.
        if (!ParseUnsigned(words[i++], v)) return false;
    }
    return true;
}

}  // namespace boxsim
