#include "compress.h"

#include <lzma.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libstate.h"
#include "platform/resultcache.h"
#include "status.h"

// LZMA1 without an end marker (LZMA_FILTER_LZMA1EXT) arrived in liblzma 5.4.
#if LZMA_VERSION < 50040000
#error "liblzma 5.4 or newer is needed for LZMA1 streams without an end marker"
#endif

namespace {

constexpr uint32_t kMinRuntimeVersion = 50040000;

uint8_t PropertiesByte(const LzmaEncoderSettings& s) {
    return static_cast<uint8_t>((s.pb * 5 + s.lp) * 9 + s.lc);
}

// The smallest power of two that holds the input (at least liblzma's minimum),
// never more than the announced dictionary.
uint32_t EncoderDictSize(uint32_t announced, size_t length) {
    uint64_t size = LZMA_DICT_SIZE_MIN;
    while (size < length && size < announced) size <<= 1;
    return static_cast<uint32_t>(size < announced ? size : announced);
}

}  // namespace

bool LzmaEncoderAvailable() {
    return lzma_version_number() >= kMinRuntimeVersion;
}

bool EncodeLzmaAlone(const uint8_t* in, size_t length, const LzmaEncoderSettings& settings,
                     uint8_t* out, size_t outCapacity, size_t& outLength) {
    outLength = 0;
    if (!LzmaEncoderAvailable() || outCapacity < kLzmaAloneHeaderSize) return false;

    // ext_flags must stay 0 (no end marker), so start from a zeroed struct.
    lzma_options_lzma options;
    std::memset(&options, 0, sizeof options);
    if (lzma_lzma_preset(&options, settings.preset)) return false;
    // No match reaches further back than the input is long, so a dictionary
    // beyond it only costs set-up time; the header still announces the full
    // size, which is what the box allocates.
    options.dict_size = EncoderDictSize(settings.dictSize, length);
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.mode = settings.normalMode ? LZMA_MODE_NORMAL : LZMA_MODE_FAST;
    switch (settings.matchFinder) {
        case kMatchFinderBt3:
            options.mf = LZMA_MF_BT3;
            break;
        case kMatchFinderBt2:
            options.mf = LZMA_MF_BT2;
            break;
        case kMatchFinderHc4:
            options.mf = LZMA_MF_HC4;
            break;
        default:
            options.mf = LZMA_MF_BT4;
            break;
    }
    options.nice_len = settings.niceLen;
    options.depth = settings.depth;
    options.ext_flags = 0;
    // The encoder ignores the size, but a decoder built from these options needs it.
    options.ext_size_low = static_cast<uint32_t>(static_cast<uint64_t>(length));
    options.ext_size_high = static_cast<uint32_t>(static_cast<uint64_t>(length) >> 32);

    lzma_filter filters[2] = {
        {LZMA_FILTER_LZMA1EXT, &options},
        {LZMA_VLI_UNKNOWN, nullptr},
    };

    out[0] = PropertiesByte(settings);
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(settings.dictSize >> (8 * i));
    const uint64_t size = length;
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(size >> (8 * i));

    size_t pos = kLzmaAloneHeaderSize;
    // LZMA_BUF_ERROR here means the stream would not fit outCapacity.
    if (lzma_raw_buffer_encode(filters, nullptr, in, length, out, &pos, outCapacity) != LZMA_OK) {
        return false;
    }
    outLength = pos;
    return true;
}

namespace {

// The cache keeps a stream per encoder: its settings and liblzma's version.
std::string EncoderKind(const LzmaEncoderSettings& s) {
    return "lzma-alone " + std::to_string(s.preset) + " " + std::to_string(s.dictSize) + " " +
           std::to_string(s.lc) + std::to_string(s.lp) + std::to_string(s.pb) + " " +
           std::to_string(s.normalMode) + " " + std::to_string(s.niceLen) + " " +
           std::to_string(s.depth) + " " + std::to_string(s.matchFinder) + " " +
           lzma_version_string();
}

}  // namespace

UpgradeStatus CompressForTransfer(uint8_t* data, int32_t len, int32_t& outLen) {
    outLen = len;
    if (data == nullptr || len < 0) return STATUS_GENERIC_ERROR;
    if (!LzmaEncoderAvailable()) return STATUS_NO_ENCODER;
    const size_t capacity = static_cast<size_t>(len);
    if (capacity < kLzmaAloneHeaderSize)
        return STATUS_GENERIC_ERROR;  // can never be shorter than its header

    // Encode beside the data and copy only a finished stream: the caller's
    // bytes stay intact on every failure and nothing stale can be sent.
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[capacity]);
    if (!out) return STATUS_MALLOC_ERROR;
    auto encode = [&](std::vector<uint8_t>* stream) {
        size_t compressed = 0;
        // Larger than the input (or the encoder failed): sent as it is.
        if (!EncodeLzmaAlone(data, capacity, kTransferEncoderSettings, out.get(), capacity,
                             compressed))
            return false;
        stream->assign(out.get(), out.get() + compressed);
        return true;
    };
    // Several ports, or box after box, send the same bytes: compressed once.
    std::vector<uint8_t> stream;
    if (!platform::ResultCache(Lib().transferCache)
             .Get(EncoderKind(kTransferEncoderSettings), data, capacity, encode, &stream))
        return STATUS_GENERIC_ERROR;
    if (stream.empty() || stream.size() > capacity) return STATUS_READ_FILE_DATA_ERROR;
    std::memcpy(data, stream.data(), stream.size());
    outLen = static_cast<int32_t>(stream.size());
    return STATUS_SUCCESS;
}
