// Packet-mode executor: acceptance rules, five attempts, status handling and
// the retry log lines; raw-mode command opening.
#include <gtest/gtest.h>

#include "casetable.h"
#include "comdeviceinterface.h"
#include "packet.h"
#include "testpeers.h"
#include "upgradecommand.h"

namespace cmdtest {
namespace {

// How the scripted box answers one command packet.
struct Answer {
    // kSilent sends nothing, kStatus sends a status reply, kShortStatus a type-3 frame with a
    // 4-byte payload, kOldSeq a status for the previous sequence number, and kData a type-1 frame
    // of dataLength random bytes.
    enum Kind { kSilent, kStatus, kShortStatus, kOldSeq, kData } kind;
    uint8_t status = 0;
    uint32_t value = 0;
    size_t dataLength = 0;
};
Answer Silent() {
    return {Answer::kSilent};
}
Answer Status(uint8_t s, uint32_t v = 0) {
    return {Answer::kStatus, s, v};
}
Answer ShortStatus() {
    return {Answer::kShortStatus};
}
Answer OldSeq() {
    return {Answer::kOldSeq};
}
Answer Data(size_t n) {
    return {Answer::kData, 0, 0, n};
}

// Plays the answers in order, one for each command packet received; once the list runs out it
// stays silent.
class ScriptedBox {
  public:
    explicit ScriptedBox(std::vector<Answer> answers) : answers_(std::move(answers)) {
        peer.onPacket = [this](const WirePacket& p, uint64_t now, boxsim::Output& out) {
            // Only type-0 packets count as commands.
            if (p.type != 0) return;
            // Resends are counted too, so every attempt uses up one scripted answer.
            const size_t i = commandCount++;
            const Answer a = i < answers_.size() ? answers_[i] : Silent();
            switch (a.kind) {
                case Answer::kSilent:
                    break;
                case Answer::kStatus:
                    out.Send(now + 2, StatusReply(p.seq, a.status, a.value));
                    break;
                case Answer::kShortStatus:
                    out.Send(now + 2, Frame(3, p.seq, 0, Concat({0}, {0, 0, 0})));
                    break;
                case Answer::kOldSeq:
                    // A status for the sequence number one below the command's, which the executor
                    // must not accept.
                    out.Send(now + 2, StatusReply(p.seq - 1, 0, 0));
                    break;
                case Answer::kData: {
                    Bytes d = RandomBytes(a.dataLength);
                    // RandomBytes with its default seed, so the query tests can regenerate the
                    // same payload to check the buffer.
                    out.Send(now + 2, Frame(1, p.seq, 0, d));
                    break;
                }
            }
        };
    }
    PacketPeer peer;
    size_t commandCount = 0;

  private:
    std::vector<Answer> answers_;
};

const char kCommand[] = "address 5\r";
// The level-0 line the executor logs after an attempt that got no reply; it quotes the command
// with its trailing carriage return.
const std::string kTimeoutLine =
    "\r\n->Error:No Packet receive!\r\n in execute command:address 5\r Retry.";

// One row: the scripted answers, the expected return code, how many packets the box should see,
// and the expected level-0 log lines.
struct ExecCase : casetable::NamedCase {
    std::vector<Answer> answers;
    UpgradeStatus result;
    size_t packets;
    std::vector<std::string> logs;
};

class ExecCommandTable : public LinkTest, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(ExecCommandTable, ResultPacketsAndLog) {
    const ExecCase& c = GetParam();
    ScriptedBox box(c.answers);
    Connect(box.peer, 0x30);
    uint8_t status = 0xEE;
    EXPECT_EQ(ExecCommand(kCommand, 1000, &status), c.result);
    ASSERT_EQ(box.peer.got.size(), c.packets);
    // First attempt is a new command, every later one a resend of it.
    for (size_t i = 0; i < box.peer.got.size(); ++i) {
        const WirePacket& p = box.peer.got[i];
        EXPECT_TRUE(p.crcOk);
        EXPECT_EQ(p.Text(), kCommand);
        EXPECT_EQ(p.seq, 1u);
        // The retry field equals the attempt index: 0 for the first send, then 1 to 4 for the
        // resends.
        EXPECT_EQ(p.retry, i) << "attempt " << i;
    }
    // After the first failed attempt the full error line is logged, then "." for each further
    // failure and "OK" when a later attempt succeeds.
    std::vector<std::string> level0 = Recorder::LogsAt(0);
    EXPECT_EQ(level0, c.logs);
}

// E.g. "ThirdAttemptLogsLineDotOk": two silent attempts log the timeout line and one ".", then the
// third succeeds and logs "OK". Status 0, 2 and 3 all count as success; a status-1 reply with code
// 65539 ends at once, code 8 is retried through all five attempts, and code 0 returns 1 rather
// than success.
INSTANTIATE_TEST_SUITE_P(
    Executor, ExecCommandTable,
    ::testing::Values(
        ExecCase{"FirstAttemptLogsNothing", {Status(0)}, 0, 1, {}},
        ExecCase{"WorkingIsSuccess", {Status(2)}, 0, 1, {}},
        ExecCase{"ExecutedIsSuccess", {Status(3)}, 0, 1, {}},
        ExecCase{"ThirdAttemptLogsLineDotOk",
                 {Silent(), Silent(), Status(0)},
                 0,
                 3,
                 {kTimeoutLine, ".", "OK"}},
        ExecCase{
            "OldSeqIsNotAccepted",
            {OldSeq(), Status(0)},
            0,
            2,
            {"\r\n->Error:Packet not recognize!\r\n in execute command:address 5\r Retry.", "OK"}},
        ExecCase{"StatusLengthNotFive",
                 {ShortStatus(), ShortStatus(), ShortStatus(), ShortStatus(), ShortStatus()},
                 32,
                 5,
                 {"\r\n->Error:Packet not recognize!\r\n in execute command:address 5\r Retry.",
                  ".", ".", ".", "."}},
        ExecCase{"FatalCodeEndsAtOnce", {Status(1, 65539)}, 65539, 1, {}},
        ExecCase{"CodeBelowFatalIsRetried",
                 {Status(1, 8), Status(1, 8), Status(1, 8), Status(1, 8), Status(1, 8)},
                 8,
                 5,
                 {"\r\n->Error:Time out when read data!\r\n in execute command:address 5\r "
                  "Retry.",
                  ".", ".", ".", "."}},
        ExecCase{"UnknownCodeLogsEmptyMessage",
                 {Status(1, 41), Status(0)},
                 0,
                 2,
                 {"\r\n->Error: in execute command:address 5\r Retry.", "OK"}},
        // A failure that carries code 0 must not end as success.
        ExecCase{"FailureWithCodeZeroIsNotSuccess",
                 {Status(1, 0), Status(1, 0), Status(1, 0), Status(1, 0), Status(1, 0)},
                 1,
                 5,
                 {"\r\n->Error:Generic error!\r\n in execute command:address 5\r Retry.", ".", ".",
                  ".", "."}}),
    casetable::CaseName());

using ExecutorTest = LinkTest;

// The status byte of the accepted reply is passed back through the pointer.
TEST_F(ExecutorTest, StatusByteIsReported) {
    ScriptedBox box({Status(2)});
    Connect(box.peer, 0x30);
    uint8_t status = 0;
    ASSERT_EQ(ExecCommand(kCommand, 1000, &status), 0);
    EXPECT_EQ(status, 2);
}

// The second command gets seq 2; its silent first attempt is resent with the same seq and retry 1.
TEST_F(ExecutorTest, ConsecutiveCommandsAdvanceTheSequence) {
    ScriptedBox box({Status(0), Silent(), Status(0)});
    Connect(box.peer, 0x30);
    ASSERT_EQ(ExecCommand(kCommand, 1000), 0);
    ASSERT_EQ(ExecCommand(kCommand, 1000), 0);
    ASSERT_EQ(box.peer.got.size(), 3u);
    EXPECT_EQ(box.peer.got[0].seq, 1u);
    EXPECT_EQ(box.peer.got[1].seq, 2u);
    EXPECT_EQ(box.peer.got[1].retry, 0);
    EXPECT_EQ(box.peer.got[2].seq, 2u);
    EXPECT_EQ(box.peer.got[2].retry, 1);
}

// The resend keeps seq 1 from the finished command and counts retries from 1 to 5; five silent
// attempts give 27 and write no log lines at all.
TEST_F(ExecutorTest, ResendNeverAdvancesSequenceAndLogsNothing) {
    ScriptedBox box({Status(0), Silent(), Silent(), Silent(), Silent(), Silent()});
    Connect(box.peer, 0x30);
    ASSERT_EQ(ExecCommand("burn\r", 2000), 0);
    EXPECT_EQ(ExecCommandResend("burn\r", 2000), 27);
    ASSERT_EQ(box.peer.got.size(), 6u);
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(box.peer.got[i].seq, 1u);
        EXPECT_EQ(box.peer.got[i].retry, i);
    }
    EXPECT_TRUE(Recorder::logs.empty());
}

// Status 3, the running command reporting it executed, is accepted as the answer to the resend.
TEST_F(ExecutorTest, ResendAcceptsStatusOfTheRunningCommand) {
    ScriptedBox box({Status(0), Silent(), Status(3)});
    Connect(box.peer, 0x30);
    ASSERT_EQ(ExecCommand("burn\r", 2000), 0);
    EXPECT_EQ(ExecCommandResend("burn\r", 2000), 0);
    EXPECT_TRUE(Recorder::logs.empty());
}

struct QueryCase : casetable::NamedCase {
    std::vector<Answer> answers;
    UpgradeStatus result;
    int32_t length;              // expected length output on success
    std::vector<uint32_t> seqs;  // seq of each command packet
    std::vector<std::string> logs;
};

class QueryCommandTable : public LinkTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryCommandTable, ResultSequenceAndLog) {
    const QueryCase& c = GetParam();
    ScriptedBox box(c.answers);
    Connect(box.peer, 0x30);
    uint8_t buffer[2048] = {};
    // Starts at -7 so that a length left untouched would be noticed.
    int32_t length = -7;
    EXPECT_EQ(QueryCommand("version\r", 1000, nullptr, length, buffer), c.result);
    if (c.result == 0) {
        EXPECT_EQ(length, c.length);
        // The scripted box built its data reply from the same RandomBytes call, so regenerating it
        // with the expected length reproduces the payload.
        const Bytes expected = RandomBytes(static_cast<size_t>(c.length));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer));
    }
    std::vector<uint32_t> seqs;
    for (const auto& p : box.peer.got) seqs.push_back(p.seq);
    EXPECT_EQ(seqs, c.seqs);
    EXPECT_EQ(Recorder::LogsAt(0), c.logs);
}

// A status-3 reply carries no data, so the next attempt is a new command with the next seq: five
// of them give seqs 1 to 5 and result 42. A status-0 reply is not data either, so the command is
// resent with the same seq.
INSTANTIATE_TEST_SUITE_P(
    Executor, QueryCommandTable,
    ::testing::Values(
        QueryCase{"DataOnFirstAttempt", {Data(12)}, 0, 12, {1}, {}},
        QueryCase{"EmptyDataPacket", {Data(0)}, 0, 0, {1}, {}},
        // Status 3: executed, no data; each next attempt is a new command.
        QueryCase{"FiveExecutedGive42",
                  {Status(3), Status(3), Status(3), Status(3), Status(3)},
                  42,
                  0,
                  {1, 2, 3, 4, 5},
                  {}},
        QueryCase{"ExecutedThenData", {Status(3), Data(8)}, 0, 8, {1, 2}, {"OK"}},
        // Even after a resend, "executed" makes the next attempt a new command.
        QueryCase{"ExecutedAfterResendStartsNewCommand",
                  {Silent(), Status(3), Data(8)},
                  0,
                  8,
                  {1, 1, 2},
                  {"\r\n->Error:No Packet receive!\r\n in execute command:version\r Retry.", "OK"}},
        QueryCase{"FatalFailureEndsAtOnce", {Status(1, 65536)}, 65536, 0, {1}, {}},
        QueryCase{
            "AcceptedStatusIsNotData",
            {Status(0), Data(4)},
            0,
            4,
            {1, 1},
            {"\r\n->Error:Packet not recognize!\r\n in execute command:version\r Retry.", "OK"}},
        QueryCase{
            "OldSeqDataIsRetried",
            {OldSeq(), Data(6)},
            0,
            6,
            {1, 1},
            {"\r\n->Error:Packet not recognize!\r\n in execute command:version\r Retry.", "OK"}}),
    casetable::CaseName());

// Raw commands: the echo must come back character by character.
TEST_F(ExecutorTest, RawCommandEchoFailureIsSendCommandError) {
    // Echoes every byte unchanged except 'd', which comes back as 'x'.
    struct WrongEcho : boxsim::Peer {
        void OnReceive(const uint8_t* d, size_t n, uint64_t now, boxsim::Output& out) override {
            for (size_t i = 0; i < n; ++i) {
                const uint8_t b = d[i] == 'd' ? 'x' : d[i];
                out.Send(now, &b, 1);
            }
        }
    } peer;
    Connect(peer, 0x20);
    // A mismatched echo returns 5.
    EXPECT_EQ(SendRawCommand("address 1\r"), 5);
    // Stopped at the first differing echo: nothing after the "d" went out.
    const Bytes sent = link_->Sent();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "ad");
}

// By default SendRawCommand waits at least 100 clock units before sending; passing false skips
// that wait.
TEST_F(ExecutorTest, RawCommandWaitsBeforeSendingExceptWhenAskedNot) {
    RawPeer peer;
    Connect(peer, 0x20);
    uint64_t t0 = Now();
    ASSERT_EQ(SendRawCommand("burn\r"), 0);
    EXPECT_GE(Now() - t0, 100u);
    t0 = Now();
    ASSERT_EQ(SendRawCommand("reboot\r", false), 0);
    EXPECT_LT(Now() - t0, 100u);
    EXPECT_EQ(peer.commands, (std::vector<std::string>{"burn\r", "reboot\r"}));
}

TEST_F(ExecutorTest, RawAcknowledgement) {
    struct Case {
        std::vector<uint8_t> reply;
        UpgradeStatus result;
    };
    // An 'O' reply gives 0, an 'E' gives 10, and no reply at all gives 8 once ReadRawAck times
    // out.
    for (const Case& c : {Case{{'O'}, 0}, Case{{'E'}, 10}, Case{{}, 8}}) {
        RawPeer peer;
        peer.onCommand = [&](const std::string&, uint64_t now, boxsim::Output& out) {
            // Replies 5 clock units after each command.
            out.Send(now + 5, c.reply);
        };
        Connect(peer, 0x20);
        ASSERT_EQ(SendRawCommand("address 1\r"), 0);
        EXPECT_EQ(ReadRawAck(1000), c.result);
        TearDown();
    }
}

}  // namespace
}  // namespace cmdtest
