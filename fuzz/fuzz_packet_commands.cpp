// The packet command set (protocol 3.0) against a box whose every answer comes
// from the fuzzer: no crash, no write past a buffer, no success with a dump
// that does not fit, progress always 0..100.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "replyfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> script(data, data + size);
    fuzz::RunReplyScript(script, true);
    return 0;
}
