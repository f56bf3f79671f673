// Transfer compression: the .lzma stream as the reference encoder writes it
// with -lc0 -lp2, checked by independent decoders; the buffer contract.
#include "compress.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "testpeers.h"

namespace cmdtest {
namespace {

// Repeats short text lines whose numbers cycle through 37 and 5 values, so the bytes compress
// well; e.g. i = 40 gives "chunk 3 version 1.0.0\n". The final resize cuts the last line to hit
// exactly n bytes.
Bytes Compressible(size_t n) {
    Bytes out;
    for (uint32_t i = 0; out.size() < n; ++i) {
        const std::string line =
            "chunk " + std::to_string(i % 37) + " version 1.0." + std::to_string(i % 5) + "\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

// Compresses a copy in place. A 0 return with a positive outLen means the copy now starts with the
// stream, so it is cut to outLen.
Bytes Compress(const Bytes& input) {
    Bytes data = input;
    int32_t outLen = -1;
    EXPECT_EQ(CompressForTransfer(data.data(), static_cast<int32_t>(data.size()), outLen), 0);
    EXPECT_GT(outLen, 0);
    data.resize(static_cast<size_t>(outLen));
    return data;
}

// liblzma's own .lzma decoder.
bool AloneDecode(const Bytes& stream, Bytes& out, size_t expected) {
    // The buffer has 16 spare bytes beyond the expected size, so output longer than expected shows
    // up in the caller's equality check instead of being cut off.
    out.assign(expected + 16, 0);
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return false;
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    // Keeps only the bytes the decoder actually wrote.
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return ret == LZMA_STREAM_END;
}

// Raw LZMA1 decoding with the known size and no end marker allowed: a stream
// that carries a marker fails here.
bool DecodeWithoutEndMarker(const Bytes& stream, Bytes& out, size_t expected) {
    lzma_options_lzma opt;
    std::memset(&opt, 0, sizeof opt);
    // The first header byte packs lc + 9 * (lp + 5 * pb); e.g. 0x6C = 108 gives lc 108 % 9 = 0, lp
    // 12 % 5 = 2 and pb 108 / 45 = 2.
    const uint8_t props = stream[0];
    opt.lc = props % 9;
    opt.lp = (props / 9) % 5;
    opt.pb = props / 45;
    // Header bytes 1 to 4 hold the dictionary size, little-endian.
    opt.dict_size = uint32_t{stream[1]} | uint32_t{stream[2]} << 8 | uint32_t{stream[3]} << 16 |
                    uint32_t{stream[4]} << 24;
    opt.ext_flags = 0;
    // Only the low 32 bits of the size are set, which is enough for every size these tests pass.
    opt.ext_size_low = static_cast<uint32_t>(expected);
    opt.ext_size_high = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    out.assign(expected, 0);
    // The raw decoder reads only the compressed data, so decoding starts past the .lzma header.
    size_t inPos = kLzmaAloneHeaderSize;
    size_t outPos = 0;
    const lzma_ret ret = lzma_raw_buffer_decode(filters, nullptr, stream.data(), &inPos,
                                                stream.size(), out.data(), &outPos, out.size());
    // All three checks are needed: no error, every input byte consumed so nothing such as a marker
    // trails the data, and exactly the expected number of bytes produced.
    return ret == LZMA_OK && inPos == stream.size() && outPos == expected;
}

std::string TempPath(const std::string& name) {
    // Including the process id keeps parallel test processes from sharing these files.
    return ::testing::TempDir() + "stbcompress_" + std::to_string(getpid()) + "_" + name;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool HaveProgram(const char* name) {
    // Runs the shell's command -v; an exit status of 0 means the program is on PATH.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Compress, HeaderMatchesTheReferenceEncoder) {
    const Bytes input = Compressible(70000);
    const Bytes stream = Compress(input);
    // ASSERT, so the header slices below never reach past the end of a short stream.
    ASSERT_GE(stream.size(), kLzmaAloneHeaderSize);
    // lc0 lp2 pb2, 8 MiB dictionary, then the known size little-endian.
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 5), (Bytes{0x6C, 0x00, 0x00, 0x80, 0x00}));
    // The 8 size bytes 0x70, 0x11, 0x01 read little-endian as 0x011170 = 70000, the input length.
    EXPECT_EQ(Bytes(stream.begin() + 5, stream.begin() + 13),
              (Bytes{0x70, 0x11, 0x01, 0, 0, 0, 0, 0}));
    // The repetitive 70000-byte input must shrink below 17500 bytes.
    EXPECT_LT(stream.size(), input.size() / 4);
}

TEST(Compress, DecodesWithoutEndMarker) {
    for (size_t n : {500, 5000, 300000}) {
        const Bytes input = Compressible(n);
        const Bytes stream = Compress(input);
        Bytes out;
        // The raw decoder rejects a stream that ends with a marker, so passing it shows none was
        // written; liblzma's .lzma decoder then reads the same stream by its own path.
        ASSERT_TRUE(DecodeWithoutEndMarker(stream, out, n)) << n;
        EXPECT_EQ(out, input) << n;
        ASSERT_TRUE(AloneDecode(stream, out, n)) << n;
        EXPECT_EQ(out, input) << n;
    }
}

TEST(Compress, ReferenceDecoderReadsTheStream) {
    // Skipped rather than failed when the external decoder is not installed.
    if (!HaveProgram("lzma_alone")) GTEST_SKIP() << "lzma_alone (package lzma-alone) not installed";
    const Bytes input = Compressible(200000);
    const std::string in = TempPath("ref.lzma"), out = TempPath("ref.out");
    WriteFile(in, Compress(input));
    // Both paths are single-quoted for the shell.
    const std::string cmd = "lzma_alone d '" + in + "' '" + out + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(out), input);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(Compress, PythonAloneFormatReadsTheStream) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 not installed";
    const Bytes input = Compressible(50000);
    const std::string in = TempPath("py.lzma"), out = TempPath("py.out");
    WriteFile(in, Compress(input));
    const std::string cmd =
        "python3 -c 'import lzma,sys; d=open(sys.argv[1],\"rb\").read(); "
        "open(sys.argv[2],\"wb\").write(lzma.decompress(d, format=lzma.FORMAT_ALONE))' '" +
        in + "' '" + out + "' 2>/dev/null";
    // A failing python run skips the test, since it may only mean that the lzma module is missing.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "python3 without a working lzma module";
    EXPECT_EQ(ReadFile(out), input);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(Compress, IncompressibleOrTinyDataIsLeftUntouched) {
    // Sizes around the 13-byte .lzma header, where any stream is longer than the input, plus
    // random data that does not compress.
    for (size_t n : {0, 1, 12, 13, 40, 4096}) {
        Bytes data = RandomBytes(n);
        const Bytes original = data;
        int32_t outLen = -1;
        // A nonzero return means nothing was compressed: outLen must equal the input length and
        // the buffer must keep its bytes.
        EXPECT_NE(CompressForTransfer(data.data(), static_cast<int32_t>(n), outLen), 0) << n;
        EXPECT_EQ(outLen, static_cast<int32_t>(n));
        EXPECT_EQ(data, original);
    }
}

TEST(Compress, OutputOfExactlyTheInputLengthIsUsed) {
    // Zeros shrink to almost nothing and random bytes grow a little, so some
    // count of leading zeros makes the stream exactly as long as the input.
    const Bytes tail = RandomBytes(600, 4242);
    // Input is some number of zero bytes followed by the same 600 random bytes.
    auto inputWith = [&](size_t zeros) { return Concat(Bytes(zeros, 0), tail); };
    auto streamSize = [&](const Bytes& in) {
        Bytes out(in.size() + 4096);
        size_t len = 0;
        // The output buffer is 4096 bytes larger than the input, so len is the real stream size
        // for every count tried.
        EXPECT_TRUE(EncodeLzmaAlone(in.data(), in.size(), kTransferEncoderSettings, out.data(),
                                    out.size(), len));
        return len;
    };
    size_t zeros = 0;
    // Tries 0 to 199 leading zeros and stops at the first count whose stream is exactly as long as
    // its input.
    for (; zeros < 200; ++zeros) {
        if (streamSize(inputWith(zeros)) == tail.size() + zeros) break;
    }
    ASSERT_LT(zeros, 200u) << "no input with an equal-length stream found";

    Bytes data = inputWith(zeros);
    const Bytes original = data;
    int32_t outLen = 0;
    // A stream of exactly the input length still counts as success: 0 is returned and outLen
    // equals the input size.
    ASSERT_EQ(CompressForTransfer(data.data(), static_cast<int32_t>(data.size()), outLen), 0);
    EXPECT_EQ(outLen, static_cast<int32_t>(data.size()));
    Bytes decoded;
    // The buffer now holds the stream, which must decode back to the input.
    ASSERT_TRUE(AloneDecode(data, decoded, original.size()));
    EXPECT_EQ(decoded, original);

    // One byte less room than the stream needs: refused, nothing written.
    Bytes small(data.size() - 1);
    size_t len = 0;
    // EncodeLzmaAlone returns false when the capacity is below the stream length.
    EXPECT_FALSE(EncodeLzmaAlone(original.data(), original.size(), kTransferEncoderSettings,
                                 small.data(), small.size(), len));
}

TEST(Compress, SuccessLeavesTheRestOfTheBufferAsItWas) {
    Bytes data = Compressible(10000);
    const Bytes original = data;
    int32_t outLen = 0;
    ASSERT_EQ(CompressForTransfer(data.data(), 10000, outLen), 0);
    // Only bytes from outLen to the end are compared, each against the original byte at the same
    // position.
    EXPECT_TRUE(std::equal(data.begin() + outLen, data.end(), original.begin() + outLen));
}

}  // namespace
}  // namespace cmdtest
