// Packet command set: commands, transfer/dump/burn data phases, failure
// counting, cancel notices and buffer bounds.
#include "packetcommands.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <map>

#include "casetable.h"
#include "chunk.h"
#include "testpeers.h"
#include "upgradecommand.h"

namespace cmdtest {
namespace {

// What the box does with one packet of a data phase.
enum class Act { kAck, kAckPrevious, kSilent, kFail35, kFailValue, kFatal, kFinished };

// A box for the transfer phase: acknowledges blocks by default; `script`
// overrides the answer to the k-th data-phase packet (0-based).
struct TransferBox {
    PacketPeer peer;
    std::map<size_t, Act> script;
    std::string command;
    Bytes received;                 // data bytes of accepted blocks, in order
    std::vector<WirePacket> phase;  // data-phase packets in order
    uint32_t held = 0;              // highest block the box holds
    uint32_t failValue = 0;         // the value of Act::kFailValue

    // Installs the box's packet handler. Type 0 is the command, type 3 is a cancel notice, and
    // every other type belongs to the data phase and is logged in `phase` before it is answered.
    TransferBox() {
        peer.onPacket = [this](const WirePacket& p, uint64_t now, boxsim::Output& out) {
            // The command is answered with status 0 under the command's own sequence number, which
            // opens the data phase.
            if (p.type == 0) {
                command = p.Text();
                out.Send(now + 1, StatusReply(p.seq, 0, 0));
                return;
            }
            if (p.type == 3) return;  // cancel notice: no answer
            // `k` counts every data-phase packet, block requests included. Script indices
            // therefore count resends and requests too, not only blocks.
            const size_t k = phase.size();
            phase.push_back(p);
            const auto it = script.find(k);
            const Act act = it == script.end() ? Act::kAck : it->second;
            // A silent box still took the block: only its answer is lost.
            if (p.type == 1 && p.Word() == held + 1) {
                // The first 4 data bytes hold the block number and the rest is payload, so only
                // the bytes after the word are appended.
                received.insert(received.end(), p.data.begin() + 4, p.data.end());
                held = p.Word();
            }
            switch (act) {
                case Act::kAck:
                    out.Send(now + 1, StatusReply(p.seq, 0, held));
                    break;
                // Reports the block before the one just taken and trims this packet's payload from
                // `received`. The tool then sees block held−1 as the last good one and resends
                // this block.
                case Act::kAckPrevious:
                    out.Send(now + 1, StatusReply(p.seq, 0, held - 1));
                    held -= 1;
                    received.resize(received.size() - (p.data.size() - 4));
                    break;
                case Act::kSilent:
                    break;
                // Status 1 with value 35, a value below 65536, which the tool retries.
                case Act::kFail35:
                    out.Send(now + 1, StatusReply(p.seq, 1, 35));
                    break;
                case Act::kFailValue:
                    out.Send(now + 1, StatusReply(p.seq, 1, failValue));
                    break;
                // Status 1 with 65539, which is 65536 or more, so the tool gives up and returns
                // that value as its result.
                case Act::kFatal:
                    out.Send(now + 1, StatusReply(p.seq, 1, 65539));
                    break;
                // Status 3 tells the tool the box has finished. The transfer then ends with 0 and
                // no further blocks are sent.
                case Act::kFinished:
                    out.Send(now + 1, StatusReply(p.seq, 3, 0));
                    break;
            }
        };
    }

    // "D1" for data block 1, "R5" for a request of block 5.
    std::vector<std::string> Trace() const {
        std::vector<std::string> out;
        for (const auto& p : phase)
            out.push_back((p.type == 1 ? "D" : p.type == 2 ? "R" : "?") + std::to_string(p.Word()));
        return out;
    }
};

using PacketTransferTest = LinkTest;

// 2500 random bytes do not shrink, so they go out uncompressed as 1024 + 1024 + 452. Progress is
// the truncated share sent: 1024×100/2500 = 40.96 → 40, then 2048×100/2500 = 81.92 → 81, then 100.
TEST_F(PacketTransferTest, IncompressibleDataGoesOutInThreeBlocks) {
    TransferBox box;
    Connect(box.peer, 0x30);
    Bytes data = RandomBytes(2500);
    // A copy is kept for the comparison because the data is handed over through a non-const
    // pointer.
    const Bytes original = data;
    ASSERT_EQ(PacketTransfer(data.data(), 2500, Recorder::Progress, Recorder::Cancel), 0);
    // The uncompressed form of the command names only the length.
    EXPECT_EQ(box.command, "transfer 2500\r");
    EXPECT_EQ(box.Trace(), (std::vector<std::string>{"D1", "D2", "D3"}));
    ASSERT_EQ(box.phase.size(), 3u);
    // Each data packet is the 4-byte block number followed by its payload.
    EXPECT_EQ(box.phase[0].data.size(), 4u + 1024);
    EXPECT_EQ(box.phase[1].data.size(), 4u + 1024);
    EXPECT_EQ(box.phase[2].data.size(), 4u + 452);
    EXPECT_EQ(box.received, original);
    EXPECT_EQ(Recorder::progress, (std::vector<int>{40, 81, 100}));
    // Every packet of the phase belongs to the transfer command.
    for (const auto& p : box.phase) {
        EXPECT_EQ(p.seq, 1u);
        EXPECT_TRUE(p.crcOk);
    }
    // A run with no failures writes no log lines at any level.
    EXPECT_TRUE(Recorder::logs.empty());
}

// Repetitive text compresses. The command then carries "-z", the original length and the
// compressed length, and the compressed bytes travel as the blocks.
TEST_F(PacketTransferTest, CompressibleDataIsSentCompressedAndDecodes) {
    TransferBox box;
    Connect(box.peer, 0x30);
    Bytes data;
    while (data.size() < 2500) {
        const std::string line = "chunk line " + std::to_string(data.size() % 97) + "\n";
        data.insert(data.end(), line.begin(), line.end());
    }
    data.resize(2500);
    const Bytes original = data;
    ASSERT_EQ(PacketTransfer(data.data(), 2500, Recorder::Progress, Recorder::Cancel), 0);
    // The box received fewer bytes than the original, which shows the compressed form was chosen.
    ASSERT_LT(box.received.size(), 2500u);
    EXPECT_EQ(box.command, "transfer -z 2500 " + std::to_string(box.received.size()) + "\r");
    ASSERT_FALSE(Recorder::progress.empty());
    EXPECT_EQ(Recorder::progress.back(), 100);

    // What the box got decodes to the original bytes.
    Bytes decoded(2500);
    // The received bytes are decoded with liblzma's .lzma (alone) format decoder with no memory
    // limit. This checks that the tool sends a stream in that format.
    lzma_stream strm = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_alone_decoder(&strm, UINT64_MAX), LZMA_OK);
    strm.next_in = box.received.data();
    strm.avail_in = box.received.size();
    strm.next_out = decoded.data();
    strm.avail_out = decoded.size();
    // A single call with LZMA_FINISH must reach LZMA_STREAM_END, so the whole stream fits in the
    // 2500-byte output.
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    lzma_end(&strm);
    EXPECT_EQ(ret, LZMA_STREAM_END);
    EXPECT_EQ(decoded, original);
}

// A length of zero still sends the command but opens no data phase. A valid pointer is passed even
// though it is not read.
TEST_F(PacketTransferTest, LengthZeroSendsCommandOnly) {
    TransferBox box;
    Connect(box.peer, 0x30);
    uint8_t dummy = 0;
    EXPECT_EQ(PacketTransfer(&dummy, 0, Recorder::Progress, Recorder::Cancel), 0);
    EXPECT_EQ(box.command, "transfer 0\r");
    EXPECT_TRUE(box.phase.empty());
}

// A negative length is rejected before the command goes out, so the box receives no packet at all.
TEST_F(PacketTransferTest, NegativeLengthIsRefusedBeforeAnythingIsSent) {
    TransferBox box;
    Connect(box.peer, 0x30);
    uint8_t dummy = 0;
    EXPECT_NE(PacketTransfer(&dummy, -1, Recorder::Progress, Recorder::Cancel), 0);
    EXPECT_TRUE(box.peer.got.empty());
}

// Failure counting and the level-2 log, one scenario per row.
struct PhaseCase : casetable::NamedCase {
    size_t blocks;
    std::map<size_t, Act> script;
    UpgradeStatus result;
    std::vector<std::string> trace;
    std::vector<std::string> level2;
};

class TransferPhaseTable : public LinkTest, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(TransferPhaseTable, TraceResultAndWarnings) {
    const PhaseCase& c = GetParam();
    TransferBox box;
    box.script = c.script;
    Connect(box.peer, 0x30);
    Bytes data = RandomBytes(c.blocks * 1024);
    const Bytes original = data;
    // The data is exactly `blocks`×1024 bytes, so every block is a full one.
    EXPECT_EQ(PacketTransfer(data.data(), static_cast<int32_t>(data.size()), Recorder::Progress,
                             Recorder::Cancel),
              c.result);
    EXPECT_EQ(box.Trace(), c.trace);
    EXPECT_EQ(Recorder::LogsAt(2), c.level2);
    // The received bytes are compared only when the box holds every block. A fatal code or an
    // early end leaves the data short.
    if (box.held == c.blocks) {
        EXPECT_EQ(box.received, original);
    }
}

const char kWarn1[] = "\r\n->Warning:download packet:1 Error! Retry.";
const char kWarn2[] = "\r\n->Warning:download packet:2 Error! Retry.";

INSTANTIATE_TEST_SUITE_P(
    PacketTransfer, TransferPhaseTable,
    ::testing::Values(
        // Third failure warns, the fourth logs a dot, the good reply "OK".
        PhaseCase{"WarningDotOk",
                  2,
                  {{0, Act::kSilent}, {1, Act::kSilent}, {2, Act::kSilent}, {3, Act::kSilent}},
                  0,
                  {"D1", "R1", "R1", "R1", "R1", "D2"},
                  {kWarn1, ".", "OK"}},
        // A good reply below three failures does not clear the count.
        PhaseCase{"TwoFailuresGoodReplyOneMore",
                  2,
                  {{0, Act::kSilent}, {1, Act::kSilent}, {3, Act::kSilent}},
                  0,
                  {"D1", "R1", "R1", "D2", "R2"},
                  {kWarn2, "OK"}},
        // An acknowledgement of the previous block resends the block, no failure.
        PhaseCase{"AckOfPreviousBlockResendsIt",
                  3,
                  {{1, Act::kAckPrevious}},
                  0,
                  {"D1", "D2", "D2", "D3"},
                  {}},
        PhaseCase{"TimeoutOnBlockFiveRequestsFive",
                  7,
                  {{4, Act::kSilent}},
                  0,
                  {"D1", "D2", "D3", "D4", "D5", "R5", "D6", "D7"},
                  {}},
        PhaseCase{"CodeBelowFatalIsRetried", 2, {{1, Act::kFail35}}, 0, {"D1", "D2", "R2"}, {}},
        PhaseCase{"FatalCodeEndsTransfer", 3, {{1, Act::kFatal}}, 65539, {"D1", "D2"}, {}},
        PhaseCase{"BoxReportsEndEarly", 3, {{1, Act::kFinished}}, 0, {"D1", "D2"}, {}}),
    casetable::CaseName());

// A status-1 reply carries a signed 32-bit status: the executor and the
// transfer phase apply the same rule to it. 65536 and up end at once; any
// other value, including those of 0x80000000 and up (negative), is retried.
TEST_F(PacketTransferTest, StatusOneValueFollowsOneSignedRuleInCommandAndTransfer) {
    const struct {
        uint32_t value;
        bool fatal;
    } cases[] = {{35, false},        {65535, false},      {65536, true},
                 {0x7FFFFFFF, true}, {0x80000000, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A fatal case expects the command and the transfer to return the raw status value itself.
        const UpgradeStatus ended = static_cast<UpgradeStatus>(c.value);

        // The command: one failure reply, then acceptance of the resend.
        PacketPeer commandBox;
        size_t commands = 0;
        // The first reply to the command is a failure carrying the case's value, and every later
        // reply accepts it.
        commandBox.onPacket = [&](const WirePacket& p, uint64_t now, boxsim::Output& out) {
            out.Send(now + 1, StatusReply(p.seq, commands++ == 0 ? 1 : 0, c.value));
        };
        Connect(commandBox, 0x30);
        // With a 1000 ms timeout, a fatal value ends after one attempt. Any other value leads to a
        // second attempt, which the box accepts.
        EXPECT_EQ(ExecCommand("address 0\r", 1000), c.fatal ? ended : 0);
        EXPECT_EQ(commands, c.fatal ? 1u : 2u);

        // The transfer: block 2 answered with the failure, then acknowledged.
        TransferBox box;
        // Packet index 1 is D2, so the failure value lands on the second block.
        box.script = {{1, Act::kFailValue}};
        box.failValue = c.value;
        Connect(box.peer, 0x30);
        Bytes data = RandomBytes(2 * 1024);
        EXPECT_EQ(PacketTransfer(data.data(), 2048, Recorder::Progress, Recorder::Cancel),
                  c.fatal ? ended : 0);
        EXPECT_EQ(box.Trace(), c.fatal ? (std::vector<std::string>{"D1", "D2"})
                                       : (std::vector<std::string>{"D1", "D2", "R2"}));
        TearDown();  // the peers of this case end here
    }
}

// The cancel callback is set to report a cancel on its second call. The box then sees the command,
// one data block and a type 3 notice carrying the transfer's sequence number, and the call returns
// 6.
TEST_F(PacketTransferTest, CancelSendsNoticeAndDoesNotWait) {
    TransferBox box;
    Connect(box.peer, 0x30);
    Bytes data = RandomBytes(3000);
    Recorder::cancelOnCall = 2;
    const uint64_t t0 = Now();
    EXPECT_EQ(PacketTransfer(data.data(), 3000, Recorder::Progress, Recorder::Cancel), 6);
    ASSERT_EQ(box.peer.got.size(), 3u);
    const WirePacket& notice = box.peer.got.back();
    EXPECT_EQ(notice.type, 3);
    EXPECT_EQ(notice.data, (Bytes{4, 0, 0, 0, 0}));
    EXPECT_EQ(notice.seq, 1u);
    // The box never answers a notice, so finishing well under 1500 ms shows the tool does not wait
    // for an answer.
    EXPECT_LT(Now() - t0, 1500u);
}

using DumpReply = std::function<Bytes(uint32_t seq, uint32_t block, size_t requestNumber)>;

// A box for dumps: answers requests from a table of replies by block index.
struct DumpBox {
    PacketPeer peer;
    DumpReply reply;
    // The block index of each request, in the order the requests arrived.
    std::vector<uint32_t> requests;
    std::string command;

    // Every request goes to `reply` with its sequence number, block index and 0-based request
    // count. An empty result means the box stays silent for that request.
    explicit DumpBox(DumpReply replies) : reply(std::move(replies)) {
        peer.onPacket = [this](const WirePacket& p, uint64_t now, boxsim::Output& out) {
            if (p.type == 0) {
                command = p.Text();
                out.Send(now + 1, StatusReply(p.seq, 0, 0));
            } else if (p.type == 2) {
                requests.push_back(p.Word());
                const Bytes r = reply(p.seq, p.Word(), requests.size() - 1);
                if (!r.empty()) out.Send(now + 1, r);
            }
        };
    }
};

// The fixed seed lets the box and the test build the same flash bytes independently.
Bytes FlashBytes(size_t n) {
    return RandomBytes(n, 777);
}

// Total 3000 in blocks of up to 2040 flash bytes.
Bytes FlashReply(uint32_t seq, uint32_t block) {
    if (block == 0) return DataReply(seq, 0, BE(3000));
    const Bytes flash = FlashBytes(4080);
    const size_t from = (block - 1) * 2040;
    return DataReply(seq, block, Bytes(flash.begin() + from, flash.begin() + from + 2040));
}

// Every block as FlashReply has it.
Bytes AnyFlashReply(uint32_t seq, uint32_t block, size_t) {
    return FlashReply(seq, block);
}

// A dump from the start of the flash of as much as the box announces.
UpgradeStatus DumpFromStart(std::vector<uint8_t>& buffer, int32_t& total) {
    return PacketDump(buffer.data(), buffer.size(), total, Recorder::Progress, Recorder::Cancel, 0,
                      0);
}

using PacketDumpTest = LinkTest;

// After block 0 gives a total of 3000, blocks 1 and 2 are requested. Progress 2040×100/3000 = 68
// comes first, then 100 for the second block, which covers 4080 bytes.
TEST_F(PacketDumpTest, BlockZeroAnnouncesTotalThenBlocksFollow) {
    DumpBox box(AnyFlashReply);
    Connect(box.peer, 0x30);
    Bytes buffer(4096);
    int32_t total = -1;
    ASSERT_EQ(DumpFromStart(buffer, total), 0);
    EXPECT_EQ(box.command, "dump 0 0\r");
    EXPECT_EQ(total, 3000);
    EXPECT_EQ(box.requests, (std::vector<uint32_t>{0, 1, 2}));
    const Bytes flash = FlashBytes(4080);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), buffer.begin()));
    EXPECT_EQ(Recorder::progress, (std::vector<int>{68, 100}));
}

// The second request, for block 1, is answered with block 2. The tool asks for block 1 again
// before moving on to block 2.
TEST_F(PacketDumpTest, WrongIndexIsRequestedAgain) {
    DumpBox box([](uint32_t seq, uint32_t block, size_t n) {
        return n == 1 ? FlashReply(seq, 2) : FlashReply(seq, block);
    });
    Connect(box.peer, 0x30);
    Bytes buffer(4096);
    int32_t total = 0;
    ASSERT_EQ(DumpFromStart(buffer, total), 0);
    EXPECT_EQ(box.requests, (std::vector<uint32_t>{0, 1, 1, 2}));
    const Bytes flash = FlashBytes(4080);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), buffer.begin()));
}

// The buffer is prefilled with 0x11, so the all-0xFF result shows the tool wrote the blank block
// itself. The start of 128 and length of 1024 appear in the command text.
TEST_F(PacketDumpTest, BlankBlockArrivesAsFF) {
    DumpBox box([](uint32_t seq, uint32_t block, size_t) {
        if (block == 0) return DataReply(seq, 0, BE(1024));
        return Frame(1, seq, 0, BE(block), 1, 1028);  // only the index travels
    });
    Connect(box.peer, 0x30);
    Bytes buffer(1024, 0x11);
    int32_t total = 0;
    ASSERT_EQ(PacketDump(buffer.data(), buffer.size(), total, Recorder::Progress, Recorder::Cancel,
                         128, 1024),
              0);
    EXPECT_EQ(box.command, "dump 128 1024\r");
    EXPECT_EQ(buffer, Bytes(1024, 0xFF));
}

struct DumpEndCase : casetable::NamedCase {
    std::function<Bytes(uint32_t, uint32_t, size_t)> reply;
    size_t capacity;
    UpgradeStatus result;
    size_t requests;  // a dump refused on its total asks for no block
};

class DumpEndTable : public LinkTest, public ::testing::WithParamInterface<DumpEndCase> {};

// For result 21, the last level-0 log line must name the buffer's capacity.
TEST_P(DumpEndTable, Result) {
    const DumpEndCase& c = GetParam();
    DumpBox box(c.reply);
    Connect(box.peer, 0x30);
    // Exactly the capacity: the sanitizer catches any write past it.
    std::vector<uint8_t> buffer(c.capacity);
    int32_t total = 0;
    EXPECT_EQ(DumpFromStart(buffer, total), c.result);
    EXPECT_EQ(box.requests.size(), c.requests);
    if (c.result == 21) {
        ASSERT_FALSE(Recorder::LogsAt(0).empty());
        const std::string line = Recorder::LogsAt(0).back();
        EXPECT_NE(line.find(std::to_string(c.capacity)), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    PacketDump, DumpEndTable,
    ::testing::Values(
        DumpEndCase{"TotalZeroIsGenericError",
                    [](uint32_t s, uint32_t, size_t) { return DataReply(s, 0, BE(0)); }, 4096, 1,
                    1},
        DumpEndCase{"ExecutedMeansNotAllData",
                    [](uint32_t s, uint32_t b, size_t) {
                        return b == 0 ? FlashReply(s, 0) : StatusReply(s, 3, 0);
                    },
                    4096, 65542, 2},
        DumpEndCase{"AnyFailureCodeEndsDump",
                    [](uint32_t s, uint32_t b, size_t) {
                        return b == 0 ? FlashReply(s, 0) : StatusReply(s, 1, 8);
                    },
                    4096, 8, 2},
        DumpEndCase{"TotalLargerThanBuffer",
                    [](uint32_t s, uint32_t b, size_t) { return FlashReply(s, b); }, 2999, 21, 1},
        DumpEndCase{"NegativeTotal",
                    [](uint32_t s, uint32_t, size_t) { return DataReply(s, 0, BE(0x80000000)); },
                    4096, 21, 1},
        // The total fits, but the second block would run past the buffer.
        DumpEndCase{"BlockPastBuffer",
                    [](uint32_t s, uint32_t b, size_t) { return FlashReply(s, b); }, 3000, 21, 3}),
    casetable::CaseName());

TEST_F(PacketDumpTest, CancelSendsNotice) {
    DumpBox box(AnyFlashReply);
    Connect(box.peer, 0x30);
    Bytes buffer(4096);
    int32_t total = 0;
    // The cancel comes on the third callback call, after block 1 is in, so block 2 is never
    // requested and a type 3 notice is the last packet.
    Recorder::cancelOnCall = 3;
    EXPECT_EQ(DumpFromStart(buffer, total), 6);
    EXPECT_EQ(box.requests, (std::vector<uint32_t>{0, 1}));
    ASSERT_FALSE(box.peer.got.empty());
    EXPECT_EQ(box.peer.got.back().type, 3);
    EXPECT_EQ(box.peer.got.back().data, (Bytes{4, 0, 0, 0, 0}));
}

// Requests 2 through 5 for block 2 go unanswered, and the fifth request succeeds. The log follows
// the transfer's rule: a warning with the block index on the third failure, a dot on the fourth
// and "OK" on the good reply.
TEST_F(PacketDumpTest, RepeatedFailuresWarnWithBlockIndex) {
    DumpBox box([](uint32_t seq, uint32_t block, size_t n) {
        return (n >= 2 && n <= 5) ? Bytes{} : FlashReply(seq, block);
    });
    Connect(box.peer, 0x30);
    Bytes buffer(4096);
    int32_t total = 0;
    ASSERT_EQ(DumpFromStart(buffer, total), 0);
    EXPECT_EQ(box.requests, (std::vector<uint32_t>{0, 1, 2, 2, 2, 2, 2}));
    EXPECT_EQ(Recorder::LogsAt(2),
              (std::vector<std::string>{"\r\n->Warning:dump packet:2 Error! Retry.", ".", "OK"}));
}

// Burn: the box answers "burn\r" with status 0 and then plays `events`
// (ms after the command, packet builder).
struct BurnBox {
    PacketPeer peer;
    // Replies scheduled after the first burn command, each at its offset in ms and built with that
    // command's sequence number.
    std::vector<std::pair<uint64_t, std::function<Bytes(uint32_t seq)>>> events;
    std::function<Bytes(uint32_t seq)> onResend;
    // Counts burn commands. Only the first one starts `events`, and later ones are answered once
    // by `onResend` if it is set.
    size_t commands = 0;

    BurnBox() {
        peer.onPacket = [this](const WirePacket& p, uint64_t now, boxsim::Output& out) {
            // Only command packets are handled, and anything else gets no answer.
            if (p.type != 0) return;
            if (commands++ == 0) {
                out.Send(now + 1, StatusReply(p.seq, 0, 0));
                for (const auto& [at, make] : events) out.Send(now + at, make(p.seq));
            } else if (onResend) {
                out.Send(now + 1, onResend(p.seq));
            }
        };
    }
};

// Builds a status reply under the given sequence number.
std::function<Bytes(uint32_t)> BurnStatus(uint8_t status, uint32_t value = 0) {
    return [=](uint32_t seq) { return StatusReply(seq, status, value); };
}
// Builds a data reply carrying a text message, such as "B0512", "F" or "E".
std::function<Bytes(uint32_t)> BurnMessage(const std::string& text) {
    return [=](uint32_t seq) { return DataReply(seq, 1, Text(text)); };
}

using PacketBurnTest = LinkTest;

// Twelve busy statuses (2), one every 9000 ms, keep the tool waiting without a resend. The status
// 3 at 117000 ms ends the burn with 0 and a single progress report of 100.
TEST_F(PacketBurnTest, BusyRoundsKeepTheWaitGoing) {
    BurnBox box;
    for (uint64_t k = 1; k <= 12; ++k) box.events.push_back({k * 9000, BurnStatus(2)});
    box.events.push_back({13 * 9000, BurnStatus(3)});
    Connect(box.peer, 0x30);
    EXPECT_EQ(PacketBurn(1000, Recorder::Progress), 0);
    EXPECT_EQ(box.commands, 1u);
    EXPECT_EQ(Recorder::progress, (std::vector<int>{100}));
}

// The box stays silent after acknowledging. After five waits, at least 50000 ms in all, the tool
// resends "burn" with the same sequence number and the retry field raised by one, and status 3
// then ends it.
TEST_F(PacketBurnTest, FiveSilentWaitsResendTheBurnCommand) {
    BurnBox box;
    box.onResend = BurnStatus(3);
    Connect(box.peer, 0x30);
    const uint64_t t0 = Now();
    EXPECT_EQ(PacketBurn(1000, Recorder::Progress), 0);
    EXPECT_GE(Now() - t0, 50000u);
    ASSERT_EQ(box.peer.got.size(), 2u);
    EXPECT_EQ(box.peer.got[1].Text(), "burn\r");
    EXPECT_EQ(box.peer.got[1].seq, box.peer.got[0].seq);
    EXPECT_EQ(box.peer.got[1].retry, box.peer.got[0].retry + 1);
    EXPECT_EQ(Recorder::progress, (std::vector<int>{100}));
}

TEST_F(PacketBurnTest, ProgressMessageRestartsTheWaitCount) {
    // A "B" counts as the first of five waits: four more silent ones resend.
    BurnBox box;
    box.events.push_back({5000, BurnMessage("B0001")});
    box.onResend = BurnStatus(1, 65540);
    Connect(box.peer, 0x30);
    const uint64_t t0 = Now();
    EXPECT_EQ(PacketBurn(1048576, Recorder::Progress), 65540);
    // B0001 arrives at 5000 ms, and four silent waits follow before the resend, so the resend
    // lands at 45000 ms or later but before 50000 ms. Its failure value becomes the result.
    EXPECT_GE(Now() - t0, 45000u);
    EXPECT_LT(Now() - t0, 50000u);
    EXPECT_EQ(box.commands, 2u);
}

struct BurnCase : casetable::NamedCase {
    uint32_t total;
    std::vector<std::pair<uint64_t, std::function<Bytes(uint32_t)>>> events;
    UpgradeStatus result;
    std::vector<int> progress;
};

class BurnTable : public LinkTest, public ::testing::WithParamInterface<BurnCase> {};

TEST_P(BurnTable, ResultAndProgress) {
    const BurnCase& c = GetParam();
    BurnBox box;
    box.events = c.events;
    Connect(box.peer, 0x30);
    EXPECT_EQ(PacketBurn(c.total, Recorder::Progress), c.result);
    EXPECT_EQ(Recorder::progress, c.progress);
    EXPECT_EQ(box.commands, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    PacketBurn, BurnTable,
    ::testing::Values(BurnCase{"HalfOfOneMebibyte",
                               1048576,
                               {{100, BurnMessage("B0512")}, {200, BurnMessage("F")}},
                               0,
                               {50, 100}},
                      BurnCase{"AboveTotalIsClamped",
                               1048576,
                               {{100, BurnMessage("B2048")}, {200, BurnStatus(3)}},
                               0,
                               {100, 100}},
                      BurnCase{"TotalZeroReportsZeroUntilTheEnd",
                               0,
                               {{100, BurnMessage("B0512")}, {200, BurnMessage("F")}},
                               0,
                               {0, 100}},
                      BurnCase{"ErrorMessage", 1000, {{100, BurnMessage("E")}}, 13, {}},
                      BurnCase{"FailureStatus", 1000, {{100, BurnStatus(1, 65540)}}, 65540, {}},
                      BurnCase{"OtherSeqIsIgnored",
                               1000,
                               {{100, [](uint32_t seq) { return StatusReply(seq + 1, 1, 65540); }},
                                {200, BurnStatus(3)}},
                               0,
                               {100}}),
    casetable::CaseName());

// The peer never answers, so each command is sent five times and the call returns 27. The elapsed
// time lies between five timeouts and five timeouts plus 100 ms, and move waits 10000 ms per
// attempt where the others wait 1000. 0x02FD0200 is 50135552 in decimal.
TEST_F(LinkTest, CommandTextsAndTimeouts) {
    struct Case {
        std::function<UpgradeStatus()> run;
        std::string text;
        uint64_t timeout;  // the wait per attempt when the box is silent
    };
    const std::vector<Case> cases = {
        {[] { return PacketSetAddress(4294967295u); }, "address 4294967295\r", 1000},
        {[] { return PacketMove(0x02FD0200, 65536); }, "move 50135552 65536\r", 10000},
        {[] { return PacketReboot(); }, "reboot\r", 1000},
    };
    for (const Case& c : cases) {
        PacketPeer peer;
        Connect(peer, 0x30);
        const uint64_t t0 = Now();
        EXPECT_EQ(c.run(), 27);
        ASSERT_EQ(peer.got.size(), 5u);
        EXPECT_EQ(peer.got[0].Text(), c.text);
        EXPECT_GE(Now() - t0, 5 * c.timeout);
        EXPECT_LT(Now() - t0, 5 * c.timeout + 100);
        TearDown();
    }
}

TEST_F(LinkTest, VersionAndChunkQueries) {
    PacketPeer peer;
    // The chunk reply is two header bytes followed by a single 128-byte record, filled field by
    // field below with a NUL-terminated name at offset 16.
    Bytes list = {5, 0x42};
    Bytes record(128, 0);
    PutUint32BE(record.data(), 0xE3000010);
    PutUint32BE(record.data() + 4, 1000);
    PutUint32BE(record.data() + 8, 0x10000);
    PutUint32BE(record.data() + 12, 0x12345678);
    std::memcpy(record.data() + 16, "boot", 5);
    list.insert(list.end(), record.begin(), record.end());
    peer.onPacket = [&](const WirePacket& p, uint64_t now, boxsim::Output& out) {
        // The version reply carries the version as a big-endian word in a block 0 data reply.
        if (p.Text() == "version\r") out.Send(now + 1, DataReply(p.seq, 0, BE(0x31)));
        if (p.Text() == "chunk\r") out.Send(now + 1, DataReply(p.seq, 0, list));
    };
    Connect(peer, 0x30);
    int version = 0;
    ASSERT_EQ(PacketGetVersion(version), 0);
    EXPECT_EQ(version, 0x31);
    ChunkTable table{};
    ASSERT_EQ(PacketGetChunks(table), 0);
    EXPECT_EQ(table.flashSize, 0x200000u);
    EXPECT_EQ(table.descriptor, 0x42);
    ASSERT_EQ(table.count, 1u);
    EXPECT_EQ(table.chunks[0].id, 0xE3000010u);
    EXPECT_EQ(table.chunks[0].crc, 0x4E435243u);
}

}  // namespace
}  // namespace cmdtest
