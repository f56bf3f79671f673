// Shared vocabulary of the upgrade library: result type and callback types.
#pragma once

#include <cstdint>

// 0 is success; codes of 65536 and up are the box's fatal answers.
using UpgradeStatus = int32_t;

// A percentage 0..100 (the handshake passes its attempt number instead).
using ProgressCallback = void (*)(int32_t value);
// Bytes of a data phase: done of total; compressed 1 when the bytes are the
// compressed stream on the line rather than the data itself.
using DataProgressCallback = void (*)(uint64_t done, uint64_t total, int32_t compressed);
// Exactly 1 means "stop now"; any other value lets the operation go on.
using CancelCallback = int32_t (*)();
// printf-style; level 0 for transport/executor lines, 2 for data-phase warnings.
using LogCallback = int32_t (*)(int32_t level, const char* format, ...);

constexpr UpgradeStatus kFatalStatusBase = 0x10000;

// Every 32-bit number on the line, in chunk headers and chunk lists is big-endian.
inline void PutUint32BE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t GetUint32BE(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
