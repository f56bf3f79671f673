// LZMA compression of protocol 3.0 transfers, in-process. The stream is the
// ".lzma" (alone) format as the SDK's command-line encoder writes it with
// "-lc0 -lp2": 13-byte header (properties, dictionary size, known size), then
// raw LZMA1 data without an end marker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

constexpr size_t kLzmaAloneHeaderSize = 13;

enum LzmaMatchFinder : uint8_t {
    kMatchFinderBt4,
    kMatchFinderBt3,
    kMatchFinderBt2,
    kMatchFinderHc4,
};

// Every encoder setting lives here, so that tuning touches one place.
struct LzmaEncoderSettings {
    uint32_t preset;      // liblzma preset the fields below refine
    uint32_t dictSize;    // bytes
    uint32_t lc, lp, pb;  // literal context / literal position / position bits
    bool normalMode;      // false: fast mode
    uint32_t niceLen;     // "fast bytes"
    uint32_t depth;       // 0: the match finder's default
    LzmaMatchFinder matchFinder = kMatchFinderBt4;
};

// What transfers use. The stream format is the reference encoder's with
// -lc0 -lp2 (8 MiB dictionary, pb 2); the search is ours: bt3 with 192 fast
// bytes and depth 200 gave the smallest streams (and the least time plus line
// time) on firmware images and machine code; stbbench --only sweep shows it.
constexpr LzmaEncoderSettings kTransferEncoderSettings = {
    6, 8u << 20, 0, 2, 2, true, 192, 200, kMatchFinderBt3,
};

// True when the liblzma in use can write LZMA1 without an end marker.
bool LzmaEncoderAvailable();

// Writes header and payload into out. False when the stream does not fit
// outCapacity or the encoder failed; out is then unspecified.
bool EncodeLzmaAlone(const uint8_t* in, size_t length, const LzmaEncoderSettings& settings,
                     uint8_t* out, size_t outCapacity, size_t& outLength);

// 0: the compressed stream is at the start of data and outLen is its size
// (never more than len). Non-zero: data is untouched and outLen == len.
UpgradeStatus CompressForTransfer(uint8_t* data, int32_t len, int32_t& outLen);
