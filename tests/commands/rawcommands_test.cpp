// Raw command set: version and chunk list, acknowledgements, transfer with
// per-block CRC, burn stream, stream and block dumps.
#include "rawcommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "casetable.h"
#include "chunk.h"
#include "testpeers.h"

namespace cmdtest {
namespace {

// CRC-32 of a whole buffer from the common start value.
uint32_t Crc(const Bytes& b) {
    return Crc32(kCrcStart, b.data(), b.size());
}
// Appends the buffer's CRC as 4 big-endian bytes, the form both the box and the tool use for
// checked data.
Bytes WithCrc(const Bytes& b) {
    return Concat(b, BE(Crc(b)));
}

using RawTest = LinkTest;

// The record for 'O' and block 5 is the answer letter, the index as 4 big-endian bytes, then the
// CRC of those first five bytes. The same 9 bytes are checked on the wire in
// AnswerRecordOnTheWireForBlockFive.
TEST(RawAnswerRecord, AcceptingBlockFive) {
    uint8_t record[kRawAnswerRecordSize];
    BuildRawAnswerRecord('O', 5, record);
    EXPECT_EQ(Bytes(record, record + 9), (Bytes{0x4F, 0, 0, 0, 5, 0xEC, 0x15, 0xFF, 0xBB}));
}

// ---- version and chunk list ----

Bytes ChunkList(size_t length) {
    // Builds a list of `length` bytes filled with 0xFF: two header bytes, then as many whole
    // 128-byte records as fit. 258 gives 2 records and 130 gives 1.
    Bytes list(length, 0xFF);
    list[0] = 3;
    list[1] = 7;
    for (size_t r = 0; 2 + 128 * (r + 1) <= length; ++r) {
        PutUint32BE(list.data() + 2 + 128 * r, r == 0 ? 0xE3000010 : 0x02FD0200 + r);
        // Each record's byte 16 is set to zero, so its name field is empty.
        list[2 + 128 * r + 16] = 0;
    }
    return list;
}

struct VersionCase : casetable::NamedCase {
    Bytes reply;
    UpgradeStatus result;
    int version;
    uint32_t count;
};

class RawVersionTable : public LinkTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(RawVersionTable, Result) {
    const VersionCase& c = GetParam();
    RawPeer peer;
    peer.onCommand = [&](const std::string& cmd, uint64_t now, boxsim::Output& out) {
        if (cmd == "version -r\r") out.Send(now + 10, c.reply);
    };
    Connect(peer, 0x20);
    int version = -1;
    ChunkTable table{};
    EXPECT_EQ(RawGetVersion(version, table), c.result);
    EXPECT_EQ(peer.commands, (std::vector<std::string>{"version -r\r"}));
    if (c.result == 0) {
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(table.count, c.count);
        // Every accepted reply in the table yields the same flash size, whatever the header bytes.
        EXPECT_EQ(table.flashSize, 0x100000u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Raw, RawVersionTable,
    ::testing::Values(
        VersionCase{"PlainLengthIsTheList", Concat({0x01, 0x02}, WithCrc(ChunkList(258))), 0, 0, 2},
        VersionCase{"MarkerCarriesVersion",
                    Concat({0xB7, 0x21, 0x00, 0x82}, WithCrc(ChunkList(130))), 0, 0x21, 1},
        VersionCase{"WrongCrc", Concat(Concat({0x00, 0x82}, ChunkList(130)), BE(1)), 23, 0, 0},
        VersionCase{"NoReply", {}, 8, 0, 0},
        // Longer than the 2048-byte list buffer: refused, nothing read past it.
        VersionCase{"ListTooLong", Concat({0x08, 0x01}, WithCrc(Bytes(2049, 0))), 23, 0, 0}),
    casetable::CaseName());

// The header alone announces 0x0801 = 2049 bytes. The single log line names both that length and
// the 2048-byte limit.
TEST_F(RawTest, ListTooLongNamesTheLength) {
    RawPeer peer;
    peer.onCommand = [&](const std::string&, uint64_t now, boxsim::Output& out) {
        out.Send(now + 10, Bytes{0x08, 0x01});
    };
    Connect(peer, 0x20);
    int version = 0;
    ChunkTable table{};
    ASSERT_EQ(RawGetVersion(version, table), 23);
    ASSERT_EQ(Recorder::logs.size(), 1u);
    EXPECT_NE(Recorder::logs[0].second.find("2049"), std::string::npos);
    EXPECT_NE(Recorder::logs[0].second.find("2048"), std::string::npos);
}

// ---- address and move ----

TEST_F(RawTest, AddressAndMoveAcknowledgementTimeouts) {
    struct Case {
        bool move;
        uint64_t delay;
        UpgradeStatus result;
    };
    for (const Case& c :
         {Case{false, 900, 0}, Case{false, 1100, 8}, Case{true, 9900, 0}, Case{true, 10100, 8}}) {
        RawPeer peer;
        peer.onCommand = [&](const std::string&, uint64_t now, boxsim::Output& out) {
            out.Send(now + c.delay, Bytes{'O'});
        };
        Connect(peer, 0x20);
        EXPECT_EQ(c.move ? RawMove(50135552, 4096) : RawSetAddress(0), c.result);
        EXPECT_EQ(peer.commands[0], c.move ? "move 50135552 4096\r" : "address 0\r");
        TearDown();
    }
}

// ---- transfer ----

// Accepts or rejects each block by a script of answer bytes ('O' by default).
struct RawTransferBox {
    RawPeer peer;
    // The answer to the k-th block sent. Past the end of the string, every block is answered 'O'.
    std::string answers;  // answer to the k-th block sent
    uint32_t length = 0;
    uint32_t accepted = 0;
    std::vector<size_t> blockSizes;
    Bytes received;
    bool crcOk = true;

    RawTransferBox() {
        peer.onCommand = [this](const std::string& cmd, uint64_t now, boxsim::Output& out) {
            // Skips the 12 characters of "transferraw " to read the announced length.
            length = static_cast<uint32_t>(std::stoul(cmd.substr(12)));
            out.Send(now + 1, Bytes{'O'});
            // After the acknowledgement, everything the tool writes arrives raw through `onData`.
            peer.dataMode = true;
        };
        peer.onData = [this](Bytes& data, uint64_t now, boxsim::Output& out) {
            // The expected block size depends only on the bytes accepted so far. A rejected block
            // is therefore expected again at the same size.
            const size_t size = std::min<size_t>(1024, length - accepted);
            // Waits until the whole block and its 4-byte CRC are buffered.
            if (data.size() < size + 4) return;
            const Bytes block(data.begin(), data.begin() + size);
            // Once one block's trailing CRC is wrong, `crcOk` stays false.
            crcOk = crcOk && GetUint32BE(data.data() + size) == Crc(block);
            data.erase(data.begin(), data.begin() + size + 4);
            const size_t k = blockSizes.size();
            blockSizes.push_back(size);
            const uint8_t answer = k < answers.size() ? answers[k] : 'O';
            if (answer == 'O') {
                accepted += size;
                received.insert(received.end(), block.begin(), block.end());
            }
            out.Send(now + 1, &answer, 1);
        };
    }
};

TEST_F(RawTest, TransferOf2500BytesInThreeBlocks) {
    RawTransferBox box;
    Connect(box.peer, 0x20);
    const Bytes data = RandomBytes(2500);
    ASSERT_EQ(RawTransfer(data.data(), 2500, Recorder::Progress, Recorder::Cancel), 0);
    EXPECT_EQ(box.peer.commands, (std::vector<std::string>{"transferraw 2500\r"}));
    EXPECT_EQ(box.blockSizes, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_TRUE(box.crcOk);
    EXPECT_EQ(box.received, data);
    EXPECT_EQ(Recorder::progress, (std::vector<int>{40, 81, 100}));
}

TEST_F(RawTest, TransferAnswers) {
    struct Case {
        std::string answers;
        UpgradeStatus result;
        size_t blocksSent;
    };
    // "EEEEE" gives five rejections of block 1, which makes 12. In "EEEEOEEEE", block 1 passes on
    // its fifth try and block 2 passes on its fifth try through the default 'O', so the count
    // restarts per block over 10 sends. "OEEEEE" fails block 2 after 6 sends. An unknown answer
    // 'X' ends the transfer with 11.
    for (const Case& c : {Case{"EEEEE", 12, 5}, Case{"EEEEOEEEE", 0, 10}, Case{"OEEEEE", 12, 6},
                          Case{"OX", 11, 2}}) {
        RawTransferBox box;
        box.answers = c.answers;
        Connect(box.peer, 0x20);
        const Bytes data = RandomBytes(2048);
        EXPECT_EQ(RawTransfer(data.data(), 2048, Recorder::Progress, Recorder::Cancel), c.result)
            << c.answers;
        EXPECT_EQ(box.blockSizes.size(), c.blocksSent) << c.answers;
        if (c.result == 0) {
            EXPECT_EQ(box.received, data);
        }
        TearDown();
    }
}

TEST_F(RawTest, TransferOfNothingSendsNoBlock) {
    RawTransferBox box;
    Connect(box.peer, 0x20);
    // A null pointer with a length of 0 is accepted, because no block is read.
    EXPECT_EQ(RawTransfer(nullptr, 0, Recorder::Progress, Recorder::Cancel), 0);
    EXPECT_EQ(box.peer.commands, (std::vector<std::string>{"transferraw 0\r"}));
    EXPECT_TRUE(box.blockSizes.empty());
}

TEST_F(RawTest, TransferCancelStopsBeforeTheNextBlock) {
    RawTransferBox box;
    Connect(box.peer, 0x20);
    const Bytes data = RandomBytes(3000);
    // The cancel on the second callback call stops the transfer after the first 1024-byte block.
    Recorder::cancelOnCall = 2;
    EXPECT_EQ(RawTransfer(data.data(), 3000, Recorder::Progress, Recorder::Cancel), 6);
    EXPECT_EQ(box.blockSizes.size(), 1u);
}

// ---- burn ----

struct RawBurnCase : casetable::NamedCase {
    uint32_t total;
    Bytes stream;  // after the acknowledgement
    UpgradeStatus result;
    std::vector<int> progress;
};

class RawBurnTable : public LinkTest, public ::testing::WithParamInterface<RawBurnCase> {};

TEST_P(RawBurnTable, ResultAndProgress) {
    const RawBurnCase& c = GetParam();
    RawPeer peer;
    peer.onCommand = [&](const std::string&, uint64_t now, boxsim::Output& out) {
        // The acknowledgement and the whole stream arrive together, 1 ms after the command.
        out.Send(now + 1, Concat({'O'}, c.stream));
    };
    Connect(peer, 0x20);
    EXPECT_EQ(RawBurn(c.total, Recorder::Progress), c.result);
    EXPECT_EQ(peer.commands, (std::vector<std::string>{"burn\r"}));
    EXPECT_EQ(Recorder::progress, c.progress);
}

INSTANTIATE_TEST_SUITE_P(
    Raw, RawBurnTable,
    ::testing::Values(
        RawBurnCase{"HalfThenFinished", 1048576, Text("B0512xxF"), 0, {50, 100}},
        RawBurnCase{"MoreThanTotalIsClamped", 1048576, Text("B2000xxF"), 0, {100, 100}},
        RawBurnCase{"OtherBytesIgnored", 1048576, Text("..B0256..\r\nF"), 0, {25, 100}},
        RawBurnCase{"TotalZero", 0, Text("B0512xxF"), 0, {0, 100}},
        RawBurnCase{"Failure", 1048576, Text("B0001xxE12345678"), 13, {0}},
        RawBurnCase{"FailureTailMissing", 1048576, Text("E1234"), 8, {}},
        RawBurnCase{"SilenceEnds", 1048576, Text("B0001xx"), 8, {0}}),
    casetable::CaseName());

// ---- stream dump (below 0x20) ----

struct StreamCase : casetable::NamedCase {
    uint32_t total;
    size_t capacity;
    int crc;  // 0 none, 1 right, 2 wrong
    UpgradeStatus result;
};

class StreamDumpTable : public LinkTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamDumpTable, Result) {
    const StreamCase& c = GetParam();
    // Flash bytes are built only for small totals, so the negative-total case sends an empty
    // stream.
    const Bytes flash = RandomBytes(c.total < 100000 ? c.total : 0, 99);
    RawPeer peer;
    peer.onCommand = [&](const std::string&, uint64_t now, boxsim::Output& out) {
        // The box announces the total as a big-endian word right after the command, then streams
        // only after it reads an 'O'.
        out.Send(now + 1, BE(c.total));
        peer.dataMode = true;
    };
    peer.onData = [&](Bytes& data, uint64_t now, boxsim::Output& out) {
        if (data.empty() || data[0] != 'O') return;
        data.clear();
        out.Send(now + 1, flash);
        // The optional trailing CRC of the whole stream, off by one in the wrong-CRC case.
        if (c.crc) out.Send(now + 1, BE(Crc(flash) + (c.crc == 2 ? 1 : 0)));
    };
    // Version 0x10 is below 0x20, which selects the stream form of the dump.
    Connect(peer, 0x10);
    std::vector<uint8_t> buffer(c.capacity);
    int32_t total = 0;
    EXPECT_EQ(RawDump(buffer.data(), buffer.size(), total, Recorder::Progress, Recorder::Cancel,
                      100, 200),
              c.result);
    // Start and length are not sent in this form.
    EXPECT_EQ(peer.commands, (std::vector<std::string>{"dump\r"}));
    EXPECT_EQ(total, static_cast<int32_t>(c.total));
    // Beyond the 5 bytes of "dump\r", any further byte written is the 'O' that starts the stream.
    const Bytes sent = link_->Sent();
    const bool startSent = sent.size() > 5;
    EXPECT_EQ(startSent, c.result != 21 && c.result != 14) << "the \"O\" must follow the checks";
    if (c.result == 0) {
        EXPECT_TRUE(std::equal(flash.begin(), flash.end(), buffer.begin()));
        // 0 before any data, then 1024 and 2048 of 3000 give 34 and 68, and 100 comes at the end.
        EXPECT_EQ(Recorder::progress, (std::vector<int>{0, 34, 68, 100}));
    }
}

INSTANTIATE_TEST_SUITE_P(Raw, StreamDumpTable,
                         ::testing::Values(StreamCase{"WithoutTrailingCrc", 3000, 3000, 0, 0},
                                           StreamCase{"RightCrc", 3000, 3000, 1, 0},
                                           StreamCase{"WrongCrc", 3000, 3000, 2, 23},
                                           StreamCase{"TotalPastBuffer", 3000, 2999, 0, 21},
                                           StreamCase{"NegativeTotal", 0xFFFFFFF0, 3000, 0, 14}),
                         casetable::CaseName());

// ---- block dump (0x20 and up) ----

struct RawBlock {
    // How the box plays each block: plain data, a blank marker, a blank marker with a bad CRC the
    // first time, data whose CRC is always wrong, or a header whose check is wrong the first time.
    enum Kind { kData, kBlank, kBlankBadCrcOnce, kBadCrcAlways, kBadHeaderOnce } kind;
    uint32_t index;
    uint32_t size;
};

// The seed depends on the index, so the test can rebuild each block's bytes without the box.
Bytes BlockContent(uint32_t index, uint32_t size) {
    return RandomBytes(size, 1000 + index);
}

// CRC of the value's four bytes in little-endian order. This is the check word sent after each
// header field when headers are checked.
uint32_t ReversedCrc(uint32_t v) {
    const Bytes le = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Crc(le);
}

// Plays the box's side of the "H"/"G"/answer-record exchange.
struct BlockDumpBox {
    RawPeer peer;
    bool checked = false;  // 0x21 header checks
    bool sendTotal = true;
    uint32_t total = 0;
    std::vector<RawBlock> blocks;
    // Index into `blocks` of the block being served. It advances only when the tool answers a
    // record with 'O'.
    size_t next = 0;
    std::string control;  // every "H", "G" and answer byte the tool sent
    std::vector<Bytes> records;
    // The box's position in the exchange: waiting for "H", for "G" (checked headers only), or for
    // a 9-byte answer record.
    enum { kWaitH, kWaitG, kWaitRecord } state = kWaitH;
    std::set<size_t> spoiled;  // blocks whose one-time fault was played

    BlockDumpBox() {
        peer.onCommand = [this](const std::string&, uint64_t now, boxsim::Output& out) {
            if (sendTotal) out.Send(now + 1, BE(total));
            peer.dataMode = true;
        };
        peer.onData = [this](Bytes& data, uint64_t now, boxsim::Output& out) {
            // Control bytes are consumed one at a time, and an answer record is taken as a unit of
            // 9 bytes.
            while (!data.empty()) {
                if (state == kWaitRecord) {
                    // A partial record stays buffered until more bytes arrive.
                    if (data.size() < 9) return;
                    records.emplace_back(data.begin(), data.begin() + 9);
                    control.push_back(static_cast<char>(data[0]));
                    if (data[0] == 'O') ++next;
                    data.erase(data.begin(), data.begin() + 9);
                    state = kWaitH;
                    continue;
                }
                const uint8_t b = data.front();
                data.erase(data.begin());
                control.push_back(static_cast<char>(b));
                // Once every block has been accepted, further bytes are logged in `control` but
                // not answered.
                if (next >= blocks.size()) continue;
                if (state == kWaitH && b == 'H') {
                    SendHeader(now, out);
                    // A checked header waits for "G" before the body. An unchecked header is
                    // followed by the body at once.
                    if (checked) {
                        state = kWaitG;
                    } else {
                        SendBody(now, out);
                        state = kWaitRecord;
                    }
                } else if (state == kWaitG && b == 'G') {
                    SendBody(now, out);
                    state = kWaitRecord;
                } else if (state == kWaitG && b == 'H') {
                    state = kWaitH;  // header refused; the next "H" asks again
                }
            }
        };
    }

    // True only on the first call for the current block with this kind, so each one-time fault is
    // played once per block.
    bool FirstTime(RawBlock::Kind kind) {
        return blocks[next].kind == kind && spoiled.insert(next).second;
    }

    void SendHeader(uint64_t now, boxsim::Output& out) {
        const RawBlock& b = blocks[next];
        // The header is the index and size as big-endian words. Checked headers add their check
        // words, and the index check is spoiled by xor 1 on the first try.
        Bytes h = Concat(BE(b.index), BE(b.size));
        if (checked) {
            const uint32_t spoil = FirstTime(RawBlock::kBadHeaderOnce) ? 1 : 0;
            h = Concat(Concat(h, BE(ReversedCrc(b.index) ^ spoil)), BE(ReversedCrc(b.size)));
        }
        out.Send(now + 1, h);
    }

    void SendBody(uint64_t now, boxsim::Output& out) {
        const RawBlock& b = blocks[next];
        const Bytes marker = Text("BLANKPCK");
        // A blank block sends the "BLANKPCK" marker with its CRC in place of data. The tool is
        // expected to fill that block with 0xFF.
        if (b.kind == RawBlock::kBlank) {
            out.Send(now + 1, WithCrc(marker));
        } else if (b.kind == RawBlock::kBlankBadCrcOnce) {
            out.Send(now + 1,
                     FirstTime(b.kind) ? Concat(marker, BE(Crc(marker) ^ 1)) : WithCrc(marker));
        } else {
            Bytes body = WithCrc(BlockContent(b.index, b.size));
            // Flipping the last byte spoils the trailing CRC on every send.
            if (b.kind == RawBlock::kBadCrcAlways) body.back() ^= 1;
            out.Send(now + 1, body);
        }
    }
};

struct BlockCase : casetable::NamedCase {
    uint32_t version;
    uint32_t length;  // requested
    bool sendTotal;
    uint32_t total;
    std::vector<RawBlock> blocks;
    size_t capacity;
    UpgradeStatus result;
    std::string control;
};

class BlockDumpTable : public LinkTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockDumpTable, ExchangeAndBuffer) {
    const BlockCase& c = GetParam();
    BlockDumpBox box;
    // Versions 0x21 and up use checked headers and the "G" step.
    box.checked = c.version >= 0x21;
    box.sendTotal = c.sendTotal;
    box.total = c.total;
    box.blocks = c.blocks;
    Connect(box.peer, c.version);
    std::vector<uint8_t> buffer(c.capacity, 0x11);
    int32_t total = 0;
    const UpgradeStatus result = RawDump(buffer.data(), buffer.size(), total, Recorder::Progress,
                                         Recorder::Cancel, 4096, c.length);
    EXPECT_EQ(result, c.result);
    // The start is always 4096, and the length is the case's own, both in the command text.
    EXPECT_EQ(box.peer.commands[0], "dump 4096 " + std::to_string(c.length) + "\r");
    EXPECT_EQ(box.control, c.control);
    EXPECT_EQ(total, static_cast<int32_t>(c.total));
    // Every answer record names its block and carries the CRC of its first 5 bytes.
    for (const Bytes& r : box.records) {
        // Each record's last 4 bytes must be the CRC of its letter and index bytes.
        EXPECT_EQ(GetUint32BE(r.data() + 5), Crc32(kCrcStart, r.data(), 5));
    }
    if (result != 0 || c.result != 0) return;
    for (const RawBlock& b : c.blocks) {
        const Bytes want = (b.kind == RawBlock::kBlank || b.kind == RawBlock::kBlankBadCrcOnce)
                               ? Bytes(b.size, 0xFF)
                               : BlockContent(b.index, b.size);
        // Each block lands at index×1024 in the buffer, whatever the requested start.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin() + b.index * 1024))
            << "block " << b.index;
    }
    ASSERT_FALSE(Recorder::progress.empty());
    EXPECT_EQ(Recorder::progress.back(), 100);
}

// 1024 + 1024 + 952 = 3000 bytes, matching the totals of the cases that use these blocks.
const std::vector<RawBlock> kThreeBlocks = {
    {RawBlock::kData, 0, 1024}, {RawBlock::kData, 1, 1024}, {RawBlock::kData, 2, 952}};

INSTANTIATE_TEST_SUITE_P(
    Raw, BlockDumpTable,
    ::testing::Values(
        BlockCase{"V20AlwaysReadsTotal", 0x20, 3000, true, 3000, kThreeBlocks, 3000, 0, "HOHOHO"},
        BlockCase{"V21WithLengthHasNoTotal", 0x21, 3000, false, 3000, kThreeBlocks, 3000, 0,
                  "HGOHGOHGO"},
        BlockCase{"V21WholeFlashReadsTotal", 0x21, 0, true, 3000, kThreeBlocks, 3000, 0,
                  "HGOHGOHGO"},
        BlockCase{"BadHeaderCheckAsksTwice",
                  0x21,
                  2048,
                  false,
                  2048,
                  {{RawBlock::kData, 0, 1024}, {RawBlock::kBadHeaderOnce, 1, 1024}},
                  2048,
                  0,
                  "HGOHHHGO"},
        BlockCase{"BlankBlock",
                  0x21,
                  2048,
                  false,
                  2048,
                  {{RawBlock::kBlank, 0, 1024}, {RawBlock::kData, 1, 1024}},
                  2048,
                  0,
                  "HGOHGO"},
        BlockCase{"BlankWithWrongCrcIsRejected",
                  0x20,
                  1024,
                  true,
                  1024,
                  {{RawBlock::kBlankBadCrcOnce, 0, 1024}},
                  1024,
                  0,
                  "HEHO"},
        BlockCase{"FiveRejectionsInARow",
                  0x20,
                  1024,
                  true,
                  1024,
                  {{RawBlock::kBadCrcAlways, 0, 1024}},
                  1024,
                  12,
                  "HEHEHEHEHE"},
        BlockCase{"AnswerForBlockFive",
                  0x20,
                  1024,
                  true,
                  1024,
                  {{RawBlock::kData, 5, 1024}},
                  6 * 1024,
                  0,
                  "HO"},
        // Blocks that cannot be placed are refused before their data is asked for.
        BlockCase{"BlockLargerThan1024",
                  0x21,
                  2048,
                  false,
                  2048,
                  {{RawBlock::kData, 0, 1025}},
                  4096,
                  21,
                  "H"},
        BlockCase{
            "BlockShorterThan12", 0x20, 1024, true, 11, {{RawBlock::kData, 0, 11}}, 4096, 21, "H"},
        BlockCase{
            "BlockPastBuffer", 0x20, 2048, true, 2048, {{RawBlock::kData, 3, 1024}}, 3072, 21, "H"},
        BlockCase{"TotalPastBuffer", 0x20, 0, true, 4097, kThreeBlocks, 4096, 21, ""},
        BlockCase{"NegativeTotal", 0x20, 0, true, 0x80000000, kThreeBlocks, 4096, 14, ""}),
    casetable::CaseName());

TEST_F(RawTest, AnswerRecordOnTheWireForBlockFive) {
    BlockDumpBox box;
    box.total = 1024;
    box.blocks = {{RawBlock::kData, 5, 1024}};
    Connect(box.peer, 0x20);
    std::vector<uint8_t> buffer(6 * 1024);
    int32_t total = 0;
    ASSERT_EQ(
        RawDump(buffer.data(), buffer.size(), total, Recorder::Progress, Recorder::Cancel, 0, 0),
        0);
    ASSERT_EQ(box.records.size(), 1u);
    EXPECT_EQ(box.records[0], (Bytes{0x4F, 0, 0, 0, 5, 0xEC, 0x15, 0xFF, 0xBB}));
}

TEST_F(RawTest, BlockDumpCancelBeforeTheNextBlock) {
    BlockDumpBox box;
    box.total = 3000;
    box.blocks = kThreeBlocks;
    Connect(box.peer, 0x20);
    std::vector<uint8_t> buffer(3000);
    int32_t total = 0;
    // The cancel on the second callback call comes after block 0's "O", so no "H" is sent for
    // block 1.
    Recorder::cancelOnCall = 2;
    EXPECT_EQ(
        RawDump(buffer.data(), buffer.size(), total, Recorder::Progress, Recorder::Cancel, 0, 0),
        6);
    EXPECT_EQ(box.control, "HO");
}

// Reboot returns 0 within 100 ms and sends only its command, without waiting for an
// acknowledgement.
TEST_F(RawTest, RebootSkipsTheWaitAndReadsNoAnswer) {
    RawPeer peer;
    Connect(peer, 0x20);
    const uint64_t t0 = Now();
    EXPECT_EQ(RawReboot(), 0);
    EXPECT_LT(Now() - t0, 100u);
    EXPECT_EQ(peer.commands, (std::vector<std::string>{"reboot\r"}));
}

}  // namespace
}  // namespace cmdtest
