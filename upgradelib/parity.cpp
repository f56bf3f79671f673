/*
 * Converts between Parity values and lowercase names through one five-entry table, indexed by the
 * enum's integer code.
 */
#include "parity.h"

#include <strings.h>

#include <cstring>

namespace {

// By code: the one table of parity names.
constexpr const char* kParityNames[] = {"none", "odd", "even", "mark", "space"};
constexpr int kParityCount = sizeof kParityNames / sizeof kParityNames[0];

}  // namespace

const char* ParityName(Parity parity) {
    const int code = static_cast<int>(parity);
    // Codes outside 0 to 4 get "unknown" instead of reading past the table.
    return code >= 0 && code < kParityCount ? kParityNames[code] : "unknown";
}

bool ParityFromCode(int code, Parity* parity) {
    if (code < 0 || code >= kParityCount) return false;
    *parity = static_cast<Parity>(code);
    return true;
}

bool ParityFromName(std::string_view name, Parity* parity) {
    for (int code = 0; code < kParityCount; ++code) {
        const char* known = kParityNames[code];
        // Sizes must match first, so "ODD" gives code 1 while "od" or "oddx" find nothing.
        if (name.size() == std::strlen(known) &&
            ::strncasecmp(name.data(), known, name.size()) == 0)
            return ParityFromCode(code, parity);
    }
    return false;
}
