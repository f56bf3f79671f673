/*
 * Decodes a .lzma stream from a compressed transfer with liblzma into a buffer of exactly
 * `expected` bytes. Every failure returns false and explains itself in *why.
 */
#include "lzmadecode.h"

#include <lzma.h>

#include "textformat.h"
#include "wireformat.h"

namespace boxsim {

bool DecodeLzmaAlone(const std::vector<uint8_t>& in, uint32_t expected, std::vector<uint8_t>* out,
                     std::string* why) {
    if (in.size() < 13) {
        *why = FormatText("the compressed stream has %zu bytes, less than its 13-byte header",
                          in.size());
        return false;
    }
    uint64_t announced = 0;
    // The 13-byte header is one properties byte, a 4-byte dictionary size and an 8-byte
    // little-endian uncompressed size, read here from bytes 5 to 12. For example, 00 10 00 00 00
    // 00 00 00 gives 4096.
    for (int i = 7; i >= 0; --i) announced = (announced << 8) | in[5 + i];
    if (announced != expected) {
        *why = FormatText("the stream header announces %llu bytes, the command %u",
                          static_cast<unsigned long long>(announced), expected);
        return false;
    }
    lzma_stream s = LZMA_STREAM_INIT;
    // UINT64_MAX is liblzma's memory limit, so the decoder gets no cap.
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) {
        *why = "the LZMA decoder could not be set up";
        return false;
    }
    // The output is sized to `expected` up front, and avail_out stops the decoder from writing
    // past that size. The loop runs until liblzma returns anything other than LZMA_OK.
    out->assign(expected, 0);
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out->data();
    s.avail_out = out->size();
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) ret = lzma_code(&s, LZMA_FINISH);
    const uint64_t produced = s.total_out;
    // The decoder is released before the result is checked, so both outcomes free it.
    lzma_end(&s);
    if (ret != LZMA_STREAM_END || produced != expected) {
        *why =
            FormatText("decoding stopped after %llu of %u bytes (liblzma code %d)",
                       static_cast<unsigned long long>(produced), expected, static_cast<int>(ret));
        return false;
    }
    return true;
}

}  // namespace boxsim
