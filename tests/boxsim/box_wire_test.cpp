// The simulated box driven by hand-built bytes: what it answers on the wire,
// what it does to its flash, and which tool mistakes it records.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boxwire.h"
#include "casetable.h"
#include "tools/imagebuilder.h"

namespace boxtest {
namespace {

using boxsim::BoxConfig;
using boxsim::BoxMode;
using boxsim::Family;
using boxsim::Generation;

// Builds a fresh 64 KiB sample image on each call. Tests that call it twice, once to feed the box
// and once to build an expected value, need the same options to give the same bytes.
Bytes TestFlash() {
    imagebuilder::SampleOptions o;
    o.size = 64 * 1024;
    return imagebuilder::BuildSampleFlash(o);
}

// The banner as bytes, the same constant that Wire::Handshake writes after the command line, so
// replies can be compared with it.
Bytes Banner() {
    return Text(boxsim::kHandshakeBanner);
}

// Takes its argument by copy and maps each byte c to 0xFF - c, its bitwise inverse; for example
// 0x41 becomes 0xBE. The generation 3.0 cases expect the banner back in this form, together with
// packet mode.
Bytes Complement(Bytes b) {
    for (uint8_t& c : b) c = static_cast<uint8_t>(0xFF - c);
    return b;
}

// Only the generation and family are set; every other BoxConfig field keeps its default until a
// test changes it. Most tests use the master family.
BoxConfig Config(Generation g, Family f = Family::kMaster) {
    BoxConfig cfg;
    cfg.generation = g;
    cfg.family = f;
    return cfg;
}

// ---- handshake ---------------------------------------------------------------

struct HandshakeCase : casetable::NamedCase {
    Generation generation;
    Family family;
    const char* command;
    // Selects the expected outcome. kPlain expects the banner itself and raw mode. kComplement
    // expects the inverted banner and packet mode. kNone expects no bytes at all, idle mode and a
    // handshake count of zero.
    enum { kPlain, kComplement, kNone } answer;
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, EchoesCommandAndAnswersBannerOnlyForItsFamily) {
    const HandshakeCase& c = GetParam();
    // Each case gets its own box and sample flash; the Wire constructor opens the in-memory link
    // before any byte is written.
    Wire w(Config(c.generation, c.family), TestFlash());
    // A stray line first: the lone "\r" ends it and the box starts a fresh one.
    EXPECT_EQ(w.WriteEchoed("xyz\r"), Text("xyz\r"));
    // Handshake echoes the command one character at a time, then writes the banner and collects
    // for 200 virtual ms, so an unanswered attempt yields an empty reply.
    const Bytes reply = w.Handshake(c.command);
    switch (c.answer) {
        case HandshakeCase::kPlain:
            EXPECT_EQ(reply, Banner());
            EXPECT_EQ(w.box().Mode(), BoxMode::kRaw);
            break;
        case HandshakeCase::kComplement:
            EXPECT_EQ(reply, Complement(Banner()));
            EXPECT_EQ(w.box().Mode(), BoxMode::kPacket);
            break;
        case HandshakeCase::kNone:
            EXPECT_TRUE(reply.empty()) << "the banner must be neither answered nor echoed";
            EXPECT_EQ(w.box().Mode(), BoxMode::kIdle);
            EXPECT_EQ(w.box().HandshakeCount(), 0);
            break;
    }
    // Checked for every kind, including kNone: a command meant for the other family is not
    // recorded as a tool mistake.
    EXPECT_TRUE(w.box().Violations().empty());
}

// Generation 3.0 answers with the complement and generation 2.0 with the plain banner. Master
// boxes listen for "signalx" and slave boxes for "comtest"; each crossed pair stays silent.
INSTANTIATE_TEST_SUITE_P(
    Families, HandshakeTest,
    ::testing::Values(HandshakeCase{"v30_master", Generation::k30, Family::kMaster, "signalx 18\r",
                                    HandshakeCase::kComplement},
                      HandshakeCase{"v20_master", Generation::k20, Family::kMaster, "signalx 18\r",
                                    HandshakeCase::kPlain},
                      HandshakeCase{"v30_slave", Generation::k30, Family::kSlave, "comtest 18\r",
                                    HandshakeCase::kComplement},
                      HandshakeCase{"v20_slave", Generation::k20, Family::kSlave, "comtest 18\r",
                                    HandshakeCase::kPlain},
                      HandshakeCase{"slave_box_hears_signalx", Generation::k30, Family::kSlave,
                                    "signalx 18\r", HandshakeCase::kNone},
                      HandshakeCase{"master_box_hears_comtest", Generation::k20, Family::kMaster,
                                    "comtest 18\r", HandshakeCase::kNone}),
    casetable::CaseName());

// With two silent handshakes configured, the first two attempts get nothing and the third is
// answered.
TEST(BoxHandshake, SilentAttemptsThenAnswerAndRehandshakeFromPacketMode) {
    BoxConfig cfg = Config(Generation::k30);
    cfg.faults.silentHandshakes = 2;
    Wire w(cfg, TestFlash());
    EXPECT_TRUE(w.Handshake().empty());
    EXPECT_TRUE(w.Handshake().empty());
    EXPECT_EQ(w.Handshake(), Complement(Banner()));
    // A tool that failed mid-job comes back with a new handshake, not a packet.
    EXPECT_EQ(w.Handshake(), Complement(Banner()));
    // Four attempts were made but only two were answered, and only the answered ones are counted.
    EXPECT_EQ(w.box().HandshakeCount(), 2);
    EXPECT_TRUE(w.box().Violations().empty());
}

// ---- packet mode ---------------------------------------------------------------

TEST(BoxPackets, VersionAnswerIsAFramedDataPacket) {
    Wire w(Config(Generation::k30), TestFlash());
    // ASSERT rather than EXPECT, because the hand-built packet below only makes sense once the box
    // is in packet mode.
    ASSERT_EQ(w.Handshake(), Complement(Banner()));
    // "version\r" as the first command of a program: seq 1, retry 0.
    const Bytes request = {0x48, 0x45, 0x41, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                           0x00, 0x00, 0x00, 0x08, 0xF5, 0x52, 0xFE, 0xE9, 0x76, 0x65, 0x72,
                           0x73, 0x69, 0x6F, 0x6E, 0x0D, 0xD0, 0xA9, 0x6B, 0xC1};
    // Write plus Collect, rather than Exchange, so the raw byte count can be checked before
    // parsing.
    w.Write(request);
    Bytes in = w.Collect();
    // One reply packet: a 19-byte header ("HEAD", 11 field bytes and a 4-byte header CRC, as
    // TakePacket reads it), 8 data bytes and a 4-byte data CRC, 31 bytes in all.
    ASSERT_EQ(in.size(), 19u + 8u + 4u);
    const Reply r = TakePacket(in);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_EQ(r.type, 1);  // data
    EXPECT_EQ(r.blank, 0);
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(r.length, 8u);
    EXPECT_EQ(r.data, (Bytes{0, 0, 0, 0, 0, 0, 0, 0x30}));

    // The chunk list: index 0, flash code, descriptor, one record per header.
    const Bytes flash = TestFlash();
    // A new command must carry the next sequence number; reusing seq 1 here would be recorded as a
    // violation, as the seq_not_advanced case shows.
    const Reply list = w.Exchange(Command(2, "chunk\r"));
    ASSERT_TRUE(list.ok) << list.error;
    EXPECT_EQ(list.seq, 2u);
    // The expected data is a big-endian index 0 followed by the image's chunk list, built from a
    // second TestFlash call.
    Bytes expected = BE(0);
    const Bytes payload = imagebuilder::ChunkListPayload(flash, 1);  // 64 KiB: code 1
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(list.data, expected);
    // Command lines are recorded without their trailing "\r", and the handshake command counts as
    // one of them.
    EXPECT_EQ(w.box().Commands(), (std::vector<std::string>{"signalx 18", "version", "chunk"}));
    EXPECT_TRUE(w.box().Violations().empty());
}

// Compresses into the .lzma "alone" format at preset 6 with lc = 0 and lp = 2. The single
// lzma_code call with LZMA_FINISH must finish within the buffer; otherwise the STREAM_END
// expectation fails.
Bytes LzmaAlone(const Bytes& in) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    opt.lc = 0;
    opt.lp = 2;
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
    // Input size plus 1024 leaves room for the header and for data that does not shrink.
    Bytes out(in.size() + 1024);
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    // Trims the buffer to what the encoder actually produced.
    out.resize(s.total_out);
    lzma_end(&s);
    // Known size in the header, as the tool's encoder writes it.
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(uint64_t{in.size()} >> (8 * i));
    return out;
}

// The parameter is true for an LZMA-compressed transfer and false for a plain one.
class BurnTest : public ::testing::TestWithParam<bool> {};

TEST_P(BurnTest, TransferredBytesBurnIntoFlash) {
    const bool compressed = GetParam();
    BoxConfig cfg = Config(Generation::k30);
    // With 1024 bytes burned per step, 3000 bytes take three steps, and three progress packets are
    // expected below.
    cfg.burnBytesPerStep = 1024;
    const Bytes oldFlash = TestFlash();
    Wire w(cfg, oldFlash);
    ASSERT_EQ(w.Handshake(), Complement(Banner()));

    Bytes data(3000);
    // A repeating 0..6 pattern: not uniform, yet compressible, so the LZMA path really decodes
    // something.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 7);
    const Bytes wire = compressed ? LzmaAlone(data) : data;
    // The compressed form names the unpacked size first and then the number of bytes that will
    // travel on the wire.
    const std::string cmd =
        compressed ? "transfer -z 3000 " + std::to_string(wire.size()) + "\r" : "transfer 3000\r";
    // Starting at seq 7 shows the first command after a handshake need not use seq 1. The data
    // blocks carry the transfer command's seq, not a new one.
    uint32_t seq = 7;
    EXPECT_EQ(w.Exchange(Command(seq, "address 0\r")).Status(), 0);
    ++seq;
    EXPECT_EQ(w.Exchange(Command(seq, cmd)).Status(), 0);
    uint32_t index = 1;
    // Blocks are indexed from 1 and hold 1024 bytes each; only the last may be shorter. Plain data
    // goes as 1024, 1024 and 952 bytes.
    for (size_t at = 0; at < wire.size(); at += 1024, ++index) {
        const Bytes block(wire.begin() + at, wire.begin() + std::min(wire.size(), at + 1024));
        // Each block is acknowledged by a type 3 packet with status 0, the block index as its
        // value and the transfer's seq.
        const Reply ack = w.Exchange(DataBlock(seq, index, block));
        ASSERT_TRUE(ack.ok) << ack.error;
        EXPECT_EQ(ack.type, 3);
        EXPECT_EQ(ack.Status(), 0);
        EXPECT_EQ(ack.Value(), index);
        EXPECT_EQ(ack.seq, seq);
    }
    // Staging holds the unpacked bytes, so both variants compare with the same 3000 bytes.
    EXPECT_EQ(w.box().Staging(), data);

    ++seq;
    // Written directly because the burn answers with several packets, collected over up to 60000
    // virtual ms.
    w.Write(Command(seq, "burn\r"));
    Bytes in = w.Collect(60000);
    // The first packet acknowledges the burn command itself with status 0.
    EXPECT_EQ(TakePacket(in).Status(), 0);
    std::vector<std::string> progress;
    Reply r;
    // Data packets are progress reports; the first four data bytes are skipped and the rest is
    // kept as text. The loop stops at the first packet that is not data or does not parse.
    while ((r = TakePacket(in)).ok && r.type == 1) {
        progress.emplace_back(r.data.begin() + 4, r.data.end());
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"B0001", "B0002", "B0002"}));
    // The packet that ended the loop must parse and be the type 3 status 3 that closes the burn.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.Status(), 3);

    // Address 0 was set, so only the first 3000 bytes of the old image are replaced and the rest
    // stays as it was.
    Bytes expected = oldFlash;
    std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(w.box().Flash(), expected);
    EXPECT_EQ(w.box().BurnCount(), 1);
    EXPECT_TRUE(w.box().Violations().empty()) << ::testing::PrintToString(w.box().Violations());
}

// The plain and LZMA paths run as separate suites with one parameter value each.
INSTANTIATE_TEST_SUITE_P(Plain, BurnTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Lzma, BurnTest, ::testing::Values(true));

TEST(BoxPackets, MoveCopiesTheChunkAndUnknownIdsAreRefused) {
    const Bytes flash = TestFlash();
    const auto chunks = imagebuilder::LocateChunks(flash);
    // At least three chunks are required although only the first two are moved.
    ASSERT_GE(chunks.size(), 3u);
    Wire w(Config(Generation::k30), flash);
    ASSERT_EQ(w.Handshake(), Complement(Banner()));
    EXPECT_EQ(w.Exchange(Command(1, "address 0\r")).Status(), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        const std::string cmd =
            "move " + std::to_string(chunks[i].id) + " " + std::to_string(chunks[i].offset) + "\r";
        EXPECT_EQ(w.Exchange(Command(2 + i, cmd)).Status(), 0) << cmd;
    }
    const uint32_t moved = chunks[0].size + chunks[1].size;
    // Moved chunks are appended to staging in order, so this comparison holds only if chunks 0 and
    // 1, as sized by LocateChunks, lie back to back from the image's start.
    EXPECT_EQ(w.box().Staging(), Bytes(flash.begin(), flash.begin() + moved));
    // An id absent from the image; the box refuses it with status 1, and the refusal is not
    // recorded as a violation.
    const Reply missing = w.Exchange(Command(4, "move 305419896 0\r"));
    EXPECT_EQ(missing.Status(), 1);
    EXPECT_EQ(missing.Value(), 65539u);  // chunk not found: fatal for the tool
    EXPECT_TRUE(w.box().Violations().empty());
}

TEST(BoxPackets, DumpSendsTotalThenBlocksWithBlankFlag) {
    imagebuilder::ChunkDesc boot;
    boot.id = 0xE3000010;
    boot.name = "boot";
    boot.data.assign(1000, 0x11);
    imagebuilder::ChunkDesc tail;
    tail.id = 0x01FE0000;
    tail.name = "main";
    // Erased 0xFF content, which the blankBlocks fault sends as blank blocks.
    tail.data.assign(3000, 0xFF);  // erased content: a blank block
    const Bytes flash = imagebuilder::BuildImage({boot, tail});
    BoxConfig cfg = Config(Generation::k30);
    // With this fault, the box flags erased blocks as blank instead of sending their bytes.
    cfg.faults.blankBlocks = true;
    Wire w(cfg, flash);
    ASSERT_EQ(w.Handshake(), Complement(Banner()));
    // Both requested blocks are expected to be blank, so the 2048 bytes from this start must all
    // fall in the 0xFF data of the second chunk.
    const uint32_t start = imagebuilder::LocateChunks(flash).at(1).position + 128;
    ASSERT_EQ(w.Exchange(Command(5, "dump " + std::to_string(start) + " 2048\r")).Status(), 0);
    // Request 0 asks for the total; its last bytes 0x08 0x00 read big-endian as 2048, the dump
    // length.
    const Reply total = w.Exchange(Request(5, 0));
    EXPECT_EQ(total.data, (Bytes{0, 0, 0, 0, 0, 0, 0x08, 0x00}));
    for (uint32_t n = 1; n <= 2; ++n) {
        const Reply block = w.Exchange(Request(5, n));
        ASSERT_TRUE(block.ok) << block.error;
        EXPECT_EQ(block.blank, 1);
        // The length field still counts a full block: 4 index bytes plus 1024. TakePacket reads
        // only 4 data bytes for a blank data packet.
        EXPECT_EQ(block.length, 4u + 1024u);
        EXPECT_EQ(block.data, BE(n)) << "a blank block carries only its index";
    }
    EXPECT_TRUE(w.box().Violations().empty());
}

// ---- raw mode ------------------------------------------------------------------

class RawListTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RawListTest, VersionListCarriesMarkerLengthAndCrc) {
    BoxConfig cfg = Config(Generation::k20);
    // The parameter sets the marker; zero means no marker bytes precede the list.
    cfg.rawVersionMarker = GetParam();
    const Bytes flash = TestFlash();
    Wire w(cfg, flash);
    ASSERT_EQ(w.Handshake(), Banner());
    Bytes in = w.RawCommand("version -r\r", 100);
    Bytes head;
    // A nonzero marker is expected as 0xB7 followed by the parameter's low byte; with 0x21 the
    // head is B7 21.
    if (GetParam() != 0) head = {0xB7, static_cast<uint8_t>(GetParam())};
    // After the head there must be a 2-byte length, a 4-byte CRC and at least one list byte.
    ASSERT_GT(in.size(), head.size() + 6);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + head.size()), head);
    in.erase(in.begin(), in.begin() + head.size());
    // A 16-bit big-endian length; for example bytes 01 2C give 300.
    const size_t length = size_t{in[0]} * 256 + in[1];
    ASSERT_EQ(in.size(), 2 + length + 4);
    const Bytes list(in.begin() + 2, in.begin() + 2 + length);
    EXPECT_EQ(list, imagebuilder::ChunkListPayload(flash, 1));
    // The CRC covers the list bytes only, not the length, and is sent big-endian after the list.
    EXPECT_EQ(ReadBE(in, 2 + length), Crc(list));
}

INSTANTIATE_TEST_SUITE_P(Markers, RawListTest, ::testing::Values(0u, 0x21u));

// Answer record of the raw block dump: byte, index, CRC of those five.
Bytes AnswerRecord(char answer, uint32_t index) {
    // Nine bytes: the answer character, the big-endian index, then the big-endian CRC of those
    // first five bytes.
    Bytes r = {static_cast<uint8_t>(answer)};
    AppendBE(r, index);
    AppendBE(r, Crc(r));
    return r;
}

// The CRC of v's four bytes in little-endian order; for example, 1024 is hashed as 00 04 00 00.
uint32_t LeCrc(uint32_t v) {
    return Crc(Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
}

TEST(BoxRaw, CheckedBlockDumpSendsBlankMarkerAndReadsAnswerRecords) {
    Bytes flash = TestFlash();
    // Pads 6 KiB of erased flash after the image, so the dumped range is all blank.
    flash.resize(flash.size() + 6 * 1024, 0xFF);  // erased flash behind the image
    BoxConfig cfg = Config(Generation::k20);
    cfg.rawVersionMarker = 0xB721;
    cfg.flashCapacity = 0x100000;
    cfg.faults.blankBlocks = true;
    Wire w(cfg, flash);
    ASSERT_EQ(w.Handshake(), Banner());
    // The dump starts exactly where the padding begins and covers its 6144 bytes, six blocks.
    const uint32_t start = static_cast<uint32_t>(flash.size() - 6 * 1024);
    EXPECT_TRUE(w.RawCommand("dump " + std::to_string(start) + " 6144\r").empty())
        << "version 0x21 with a length: no total";

    for (uint32_t i = 0; i < 6; ++i) {
        // "H" asks for the next block's header. It carries the index and length big-endian, then
        // the CRC of each taken over its little-endian bytes.
        w.Write("H");
        Bytes header = w.Collect();
        Bytes expected = BE(i);
        AppendBE(expected, 1024);
        AppendBE(expected, LeCrc(i));
        AppendBE(expected, LeCrc(1024));
        ASSERT_EQ(header, expected) << "block " << i;
        if (i == 2) {
            // A refused header: "H" in place of "G", then the pass's own "H".
            w.Write("H");
            // The box stays silent on the extra "H" and repeats the same header on the next one.
            EXPECT_TRUE(w.Collect().empty());
            w.Write("H");
            ASSERT_EQ(w.Collect(), expected);
        }
        // "G" fetches the body; a blank block comes as this fixed 12-byte marker instead of its
        // 1024 bytes.
        w.Write("G");
        Bytes body = w.Collect();
        EXPECT_EQ(body, (Bytes{'B', 'L', 'A', 'N', 'K', 'P', 'C', 'K', 0x8F, 0xA5, 0x14, 0x70}));
        // Accepting block i with an 'O' record moves the box on to block i + 1.
        w.Write(AnswerRecord('O', i));
    }
    // The record that accepts block 5, byte for byte.
    EXPECT_EQ(AnswerRecord('O', 5), (Bytes{0x4F, 0x00, 0x00, 0x00, 0x05, 0xEC, 0x15, 0xFF, 0xBB}));
    // The reboot line gets only its echo back, which RawCommand checks, so the box is reading
    // command lines again.
    EXPECT_TRUE(w.RawCommand("reboot\r").empty()) << "the dump phase has ended";
    EXPECT_TRUE(w.box().Violations().empty()) << ::testing::PrintToString(w.box().Violations());
}

TEST(BoxRaw, TransferBlocksAreCheckedAndBurnReportsProgress) {
    BoxConfig cfg = Config(Generation::k20);
    cfg.burnBytesPerStep = 1024;
    // The first correct raw block is refused once by plan, and this refusal is not recorded as a
    // violation.
    cfg.faults.rejectRaw = 1;
    const Bytes oldFlash = TestFlash();
    Wire w(cfg, oldFlash);
    ASSERT_EQ(w.Handshake(), Banner());
    // In raw mode each accepted command is answered by a lone "O" after its echo.
    EXPECT_EQ(w.RawCommand("address 0\r"), Text("O"));
    EXPECT_EQ(w.RawCommand("transferraw 1500\r"), Text("O"));
    Bytes data(1500, 0x5A);
    auto block = [&](size_t at, size_t n, bool goodCrc) {
        Bytes b(data.begin() + at, data.begin() + at + n);
        // The block's CRC is appended big-endian; XOR with 1 flips its lowest bit to make a bad
        // one.
        AppendBE(b, Crc(b) ^ (goodCrc ? 0 : 1));
        w.Write(b);
        return w.Collect();
    };
    // Block 0 is sent three times: refused by plan, refused for its CRC, then accepted. Only then
    // does the 476-byte rest (1500 - 1024) follow.
    EXPECT_EQ(block(0, 1024, true), Text("E")) << "the planned rejection";
    EXPECT_EQ(block(0, 1024, false), Text("E")) << "a bad CRC";
    EXPECT_EQ(block(0, 1024, true), Text("O"));
    EXPECT_EQ(block(1024, 476, true), Text("O"));
    // The burn answers "O", then one progress line per 1024-byte step (two for 1500 bytes), then
    // "F".
    EXPECT_EQ(w.RawCommand("burn\r", 10000), Text("OB0001\r\nB0001\r\nF"));
    Bytes expected = oldFlash;
    std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(w.box().Flash(), expected);
    // Only the bad CRC is recorded; the planned rejection is not.
    ASSERT_EQ(w.box().Violations().size(), 1u);
    EXPECT_NE(w.box().Violations()[0].find("CRC mismatch"), std::string::npos);
}

// ---- violations ------------------------------------------------------------------

Bytes Corrupt(Bytes p, size_t at) {
    // Works on a copy and flips the lowest bit of the byte at `at`.
    p[at] ^= 0x01;
    return p;
}

struct ViolationCase : casetable::NamedCase {
    std::vector<Bytes> packets;  // after a 3.0 handshake and "address 0" with seq 1
    const char* expected;        // part of the recorded text
    bool answered;               // whether the last packet still gets an answer
};

class ViolationTest : public ::testing::TestWithParam<ViolationCase> {};

// Replies to earlier packets are overwritten, so `last` holds only the answer to the final packet.
// Exactly one violation must be recorded.
TEST_P(ViolationTest, IsRecorded) {
    const ViolationCase& c = GetParam();
    Wire w(Config(Generation::k30), TestFlash());
    ASSERT_EQ(w.Handshake(), Complement(Banner()));
    ASSERT_EQ(w.Exchange(Command(1, "address 0\r")).Status(), 0);
    ASSERT_TRUE(w.box().Violations().empty());
    Bytes last;
    for (const Bytes& p : c.packets) {
        w.Write(p);
        last = w.Collect();
    }
    const auto v = w.box().Violations();
    ASSERT_EQ(v.size(), 1u) << ::testing::PrintToString(v);
    EXPECT_NE(v[0].find(c.expected), std::string::npos) << v[0];
    EXPECT_EQ(!last.empty(), c.answered);
}

// One full block of 0x42; a shorter middle block is itself a violation.
const Bytes kBlock(1024, 0x42);

// Corrupt(..., 21) changes the third data byte, just after the 19-byte header; offset 9 lies in
// the seq field covered by the header CRC. Corrupted packets and data outside a phase go
// unanswered; the other mistakes are recorded but still answered.
INSTANTIATE_TEST_SUITE_P(
    Tool, ViolationTest,
    ::testing::Values(
        ViolationCase{"data_crc", {Corrupt(Command(2, "version\r"), 21)}, "data CRC", false},
        ViolationCase{"header_crc", {Corrupt(Command(2, "version\r"), 9)}, "header CRC", false},
        ViolationCase{"seq_not_advanced", {Command(1, "version\r")}, "new command with seq", true},
        ViolationCase{"resend_of_other_seq", {Command(5, "version\r", 1)}, "resend with seq", true},
        ViolationCase{"block_out_of_order",
                      {Command(2, "transfer 3000\r"), DataBlock(2, 2, kBlock)},
                      "out of order",
                      true},
        ViolationCase{
            "command_inside_phase",
            {Command(2, "transfer 3000\r"), DataBlock(2, 1, kBlock), Command(3, "burn\r")},
            "inside the unfinished data phase",
            true},
        ViolationCase{"block_of_other_seq",
                      {Command(2, "transfer 3000\r"), DataBlock(9, 1, kBlock)},
                      "seq 9",
                      true},
        ViolationCase{
            "data_outside_phase", {DataBlock(1, 1, kBlock)}, "outside a data phase", false},
        ViolationCase{"short_middle_block",
                      {Command(2, "transfer 3000\r"), DataBlock(2, 1, Bytes(1000, 1))},
                      "has 1000 bytes, expected 1024",
                      true}),
    casetable::CaseName());

TEST(BoxRaw, BadAnswerRecordIsRecordedAndTheBlockComesAgain) {
    BoxConfig cfg = Config(Generation::k20);
    Wire w(cfg, TestFlash());
    ASSERT_EQ(w.Handshake(), Banner());
    // Without a marker, a dump with a length answers its total big-endian, here 2048.
    EXPECT_EQ(w.RawCommand("dump 0 2048\r"), BE(2048));
    w.Write("H");
    const Bytes first = w.Collect();
    // A block here is an 8-byte header, 1024 data bytes and a 4-byte CRC, 1036 bytes.
    ASSERT_EQ(first.size(), 8u + 1024u + 4u);
    // Offset 8 is the last byte of the record's CRC, so the record no longer checks.
    w.Write(Corrupt(AnswerRecord('O', 0), 8));
    w.Write("H");
    // The unreadable record does not accept block 0, so the next "H" brings the same block again.
    EXPECT_EQ(w.Collect(), first) << "an unreadable answer does not accept the block";
    ASSERT_EQ(w.box().Violations().size(), 1u);
    EXPECT_NE(w.box().Violations()[0].find("answer record"), std::string::npos);
}

// ---- faults and sessions -------------------------------------------------------------

TEST(BoxFaults, DroppedAckIsAnsweredOnRequestAndStrayBytesPrecedePackets) {
    BoxConfig cfg = Config(Generation::k30);
    // The test expects the acknowledgement of block 2 to be the reply that is withheld.
    cfg.faults.dropReply = {2};
    // Sixteen junk bytes come ahead of packets; TakePacket skips to "HEAD" and reports how many it
    // passed.
    cfg.faults.strayBytes = 16;
    Wire w(cfg, TestFlash());
    ASSERT_EQ(w.Handshake(), Complement(Banner()));
    const Reply addr = w.Exchange(Command(1, "address 0\r"));
    ASSERT_TRUE(addr.ok) << addr.error;
    EXPECT_EQ(addr.skipped, 16u);
    w.Exchange(Command(2, "transfer 2048\r"));
    EXPECT_EQ(w.Exchange(DataBlock(2, 1, kBlock)).Value(), 1u);
    w.Write(DataBlock(2, 2, kBlock));
    // Waits 1500 virtual ms to be sure no acknowledgement arrives late.
    Bytes silence = w.Collect(1500);
    EXPECT_FALSE(TakePacket(silence).ok) << "the ack of block 2 is dropped";
    // A request of type 2 for block 2 of seq 2 makes the box report what it holds instead of
    // resending data.
    const Reply held = w.Exchange(Request(2, 2));
    EXPECT_EQ(held.Status(), 0);
    EXPECT_EQ(held.Value(), 2u) << "the box holds block 2";
    // Both blocks reached staging although the second acknowledgement was dropped.
    EXPECT_EQ(w.box().Staging(), Bytes(2048, 0x42));
    EXPECT_TRUE(w.box().Violations().empty());
    // Every configured fault has fired.
    EXPECT_TRUE(w.box().UnusedFaults().Empty());
}

TEST(BoxFaults, BytewiseDeliverySpreadsTheAnswer) {
    BoxConfig cfg = Config(Generation::k20);
    // Each answer byte is released 10 ms after the previous one.
    cfg.faults.bytewiseMs = 10;
    Wire w(cfg, TestFlash());
    ASSERT_EQ(w.WriteEchoed("signalx 18\r"), Text("signalx 18\r"));
    // The banner is written by hand, because Handshake collects 200 ms at once and would not show
    // the spacing.
    w.Write(Banner());
    // Within 95 ms the bytes at 10, 20 … 90 ms arrive, nine of them; the next 100 ms bring the
    // remaining nine of the 18-byte answer.
    EXPECT_EQ(w.Collect(95).size(), 9u);  // one byte every 10 ms
    EXPECT_EQ(w.Collect(100).size(), 9u);
}

TEST(BoxFaults, BusyRoundsComeBeforeBurnProgress) {
    BoxConfig cfg = Config(Generation::k30);
    cfg.faults.busyBurnRounds = 2;
    cfg.faults.busyIntervalMs = 9000;
    Wire w(cfg, TestFlash());
    ASSERT_EQ(w.Handshake(), Complement(Banner()));
    w.Exchange(Command(1, "address 0\r"));
    w.Exchange(Command(2, "move 3808428048 0\r"));  // the boot loader chunk 0xE3000010
    w.Write(Command(3, "burn\r"));
    // Collects for 8999 ms, one millisecond short of the first busy round at 9000 ms.
    Bytes in = w.Collect(8999);
    EXPECT_EQ(TakePacket(in).Status(), 0);
    EXPECT_FALSE(TakePacket(in).ok) << "nothing before the first busy round";
    in = w.Collect(2);
    // Two more milliseconds pass the 9000 ms mark and bring the first busy status 2.
    EXPECT_EQ(TakePacket(in).Status(), 2);
    in = w.Collect(9000);
    EXPECT_EQ(TakePacket(in).Status(), 2);
    in = w.Collect(10000);
    Reply r;
    // Skips the progress data packets, stopping at the first packet that is not data.
    while ((r = TakePacket(in)).ok && r.type == 1) {
    }
    EXPECT_EQ(r.Status(), 3) << "burn finished";
    // Asked again about the same burn command: carried out, not started anew.
    EXPECT_EQ(w.Exchange(Command(3, "burn\r", 1)).Status(), 3);
    EXPECT_EQ(w.box().BurnCount(), 1);
    EXPECT_TRUE(w.box().Violations().empty()) << ::testing::PrintToString(w.box().Violations());
}

TEST(BoxFaults, UnpluggedLineStaysSilent) {
    BoxConfig cfg = Config(Generation::k20);
    // The line goes dead after three bytes, so only "sig" is echoed.
    cfg.faults.unplugAfter = 3;
    Wire w(cfg, TestFlash());
    EXPECT_EQ(w.WriteEchoed("signalx 18\r"), Text("sig"));
}

// ---- a box that hangs mid-phase, a flash that takes a byte wrong ----------------------

// Drives one data phase of 4 blocks after the handshake and returns how many
// of its data blocks were answered before the box fell silent.
using PhaseDriver = int (*)(Wire& w);

int PacketTransferBlocks(Wire& w) {
    EXPECT_EQ(w.Exchange(Command(1, "address 0\r")).Status(), 0);
    EXPECT_EQ(w.Exchange(Command(2, "transfer 4096\r")).Status(), 0);
    int answered = 0;
    // Stops at the first block that gets no packet within 3000 ms; with muteAfter 2, blocks 1 and
    // 2 are answered.
    for (uint32_t k = 1; k <= 4 && w.Exchange(DataBlock(2, k, kBlock), 3000).ok; ++k) ++answered;
    // Once hung, the box also ignores a request about block 2.
    EXPECT_FALSE(w.Exchange(Request(2, 2), 3000).ok) << "a request gets no answer either";
    return answered;
}

int PacketDumpBlocks(Wire& w) {
    EXPECT_EQ(w.Exchange(Command(1, "dump 0 4096\r")).Status(), 0);
    // The total from request 0 is not counted toward muteAfter, so blocks 1 and 2 are still
    // answered.
    EXPECT_TRUE(w.Exchange(Request(1, 0)).ok) << "the total is not a data block";
    int answered = 0;
    for (uint32_t k = 1; k <= 4 && w.Exchange(Request(1, k), 3000).ok; ++k) ++answered;
    return answered;
}

int RawTransferBlocks(Wire& w) {
    EXPECT_EQ(w.RawCommand("address 0\r"), Text("O"));
    EXPECT_EQ(w.RawCommand("transferraw 4096\r"), Text("O"));
    int answered = 0;
    for (int k = 0; k < 4; ++k) {
        Bytes b = kBlock;
        AppendBE(b, Crc(kBlock));
        w.Write(b);
        // Anything other than a lone "O" within 3000 ms ends the count.
        if (w.Collect(3000) != Text("O")) break;
        ++answered;
    }
    return answered;
}

int RawBlockDumpBlocks(Wire& w) {
    EXPECT_EQ(w.RawCommand("dump 0 4096\r"), BE(4096));
    int answered = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        w.Write("H");
        // A complete block is 8 + 1024 + 4 bytes; anything else means the box fell silent.
        if (w.Collect(3000).size() != 8u + 1024u + 4u) break;
        ++answered;
        w.Write(AnswerRecord('O', k));
    }
    return answered;
}

int RawStreamDumpKiB(Wire& w) {
    // Without arguments, the dump answers a 4-byte big-endian total; the "O" written next starts
    // the stream.
    const Bytes total = w.RawCommand("dump\r");
    EXPECT_EQ(total.size(), 4u);
    w.Write("O");
    const Bytes stream = w.Collect(3000);
    // The stream must hold fewer bytes than the total plus four; only the whole KiB are counted.
    EXPECT_LT(stream.size(), ReadBE(total, 0) + 4u) << "the stream stops inside";
    return static_cast<int>(stream.size() / 1024);
}

struct MuteCase : casetable::NamedCase {
    Generation generation;
    PhaseDriver drive;
};

class MuteTest : public ::testing::TestWithParam<MuteCase> {};

TEST_P(MuteTest, AnswersNBlocksThenHangsUntilTheLineIsOpenedAgain) {
    const MuteCase& c = GetParam();
    BoxConfig cfg = Config(c.generation);
    cfg.faults.muteAfter = 2;
    Wire w(cfg, TestFlash());
    // Each generation's handshake reply: inverted for 3.0, plain for 2.0.
    const Bytes banner = c.generation == Generation::k30 ? Complement(Banner()) : Banner();
    ASSERT_EQ(w.Handshake(), banner);
    EXPECT_EQ(c.drive(w), 2);
    // Hung, not unplugged: the line takes bytes, the box says nothing, not even an echo.
    EXPECT_EQ(w.link().Write(Text("signalx 18\r").data(), 11, 1000), 11u);
    w.Write(Banner());
    EXPECT_TRUE(w.Collect(3000).empty());
    // The mute fault has been used up once it fired.
    EXPECT_EQ(w.box().UnusedFaults().muteAfter, 0u) << "fired";
    // Closing and reopening the link acts as a power cycle, after which a new handshake is
    // answered.
    w.link().Close();
    std::string error;
    ASSERT_TRUE(w.link().Open("mem", {}, &error));
    EXPECT_EQ(w.Handshake(), banner) << "a new session after the power cycle";
    EXPECT_TRUE(w.box().Violations().empty()) << ::testing::PrintToString(w.box().Violations());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, MuteTest,
    ::testing::Values(MuteCase{"packet_transfer", Generation::k30, &PacketTransferBlocks},
                      MuteCase{"packet_dump", Generation::k30, &PacketDumpBlocks},
                      MuteCase{"raw_transfer", Generation::k20, &RawTransferBlocks},
                      MuteCase{"raw_block_dump", Generation::k20, &RawBlockDumpBlocks},
                      MuteCase{"raw_stream_dump", Generation::k20, &RawStreamDumpKiB}),
    casetable::CaseName());

class BurnFlipTest : public ::testing::TestWithParam<Generation> {};

TEST_P(BurnFlipTest, BurnReportsSuccessWithOneByteInverted) {
    BoxConfig cfg = Config(GetParam());
    // The flash byte at offset 1500 ends up inverted after the burn, while the burn still reports
    // success.
    cfg.faults.burnFlip = 1500;
    const Bytes oldFlash = TestFlash();
    Wire w(cfg, oldFlash);
    Bytes data(2048);
    // The low byte of i * 7, so neighbouring bytes differ and the inverted byte is easy to tell
    // apart.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    if (GetParam() == Generation::k30) {
        ASSERT_EQ(w.Handshake(), Complement(Banner()));
        EXPECT_EQ(w.Exchange(Command(1, "address 0\r")).Status(), 0);
        EXPECT_EQ(w.Exchange(Command(2, "transfer 2048\r")).Status(), 0);
        for (uint32_t k = 1; k <= 2; ++k) {
            const Bytes block(data.begin() + (k - 1) * 1024, data.begin() + k * 1024);
            EXPECT_EQ(w.Exchange(DataBlock(2, k, block)).Value(), k);
        }
        w.Write(Command(3, "burn\r"));
        Bytes in = w.Collect(10000);
        Reply r;
        // Skips packets until the type 3 status 3 one; if none arrives within 10000 ms, `r.ok`
        // ends up false.
        while ((r = TakePacket(in)).ok && !(r.type == 3 && r.Status() == 3)) {
        }
        EXPECT_TRUE(r.ok) << "the burn ends with status 3: success";
    } else {
        ASSERT_EQ(w.Handshake(), Banner());
        EXPECT_EQ(w.RawCommand("address 0\r"), Text("O"));
        EXPECT_EQ(w.RawCommand("transferraw 2048\r"), Text("O"));
        for (size_t at = 0; at < 2048; at += 1024) {
            Bytes b(data.begin() + at, data.begin() + at + 1024);
            AppendBE(b, Crc(b));
            w.Write(b);
            EXPECT_EQ(w.Collect(), Text("O"));
        }
        const Bytes burn = w.RawCommand("burn\r", 10000);
        ASSERT_FALSE(burn.empty());
        EXPECT_EQ(burn.back(), 'F') << "the burn reports success";
    }
    // Staging keeps what was sent; only the flash holds the flipped byte.
    EXPECT_EQ(w.box().Staging(), data) << "what was sent";
    Bytes expected = oldFlash;
    std::copy(data.begin(), data.end(), expected.begin());
    // ~ on the promoted byte, cast back to eight bits, inverts each bit of the byte at offset
    // 1500.
    expected[1500] = static_cast<uint8_t>(~expected[1500]);
    EXPECT_EQ(w.box().Flash(), expected) << "what the flash holds";
    // The optional burnFlip is cleared once it has fired.
    EXPECT_FALSE(w.box().UnusedFaults().burnFlip.has_value()) << "fired once";
    EXPECT_TRUE(w.box().Violations().empty()) << ::testing::PrintToString(w.box().Violations());
}

INSTANTIATE_TEST_SUITE_P(Generations, BurnFlipTest,
                         ::testing::Values(Generation::k30, Generation::k20), [](const auto& info) {
                             return std::string(info.param == Generation::k30 ? "v30" : "v20");
                         });

TEST(BoxSessions, ReopeningTheLineStartsOverAtTheCommandLine) {
    Wire w(Config(Generation::k20), TestFlash());
    ASSERT_EQ(w.Handshake(), Banner());
    EXPECT_EQ(w.RawCommand("address 0\r"), Text("O"));
    EXPECT_EQ(w.RawCommand("transferraw 4096\r"), Text("O"));
    // 100 bytes are far short of the 1024-byte block the raw transfer expects, so the phase is
    // left unfinished.
    w.Write(Bytes(100, 0x33));  // the tool dies inside the data phase
    w.Collect();
    w.link().Close();
    std::string error;
    // Reopening starts a new session, so the box takes a handshake again at the command line.
    ASSERT_TRUE(w.link().Open("mem", {}, &error));
    EXPECT_EQ(w.Handshake(), Banner());
    // The bytes staged in the broken session are gone, and the cut-off block is not recorded as a
    // violation.
    EXPECT_TRUE(w.box().Staging().empty()) << "a new session stages afresh";
    EXPECT_TRUE(w.box().Violations().empty());
}

}  // namespace
}  // namespace boxtest
