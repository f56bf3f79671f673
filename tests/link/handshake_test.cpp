// Handshake: plain vs complemented banner, failed attempts, cancel, progress,
// target family; plus the library front's small operations.
#include <gtest/gtest.h>

#include <cstring>

#include "link_fixture.h"

namespace {

using linktest::Bytes;
using linktest::ToBytes;

// kPlain sends the banner as is and kComplement sends every byte as 0xFF minus the byte. kMixed
// complements only bytes 9 to 17, kShort drops the last byte and kNone sends nothing.
enum class Reply { kPlain, kComplement, kMixed, kShort, kNone };

// Boot code model just detailed enough for the handshake: echoes command
// characters, answers the banner after its own family's command.
class HandshakeBox : public boxsim::Peer {
  public:
    // The command line without its CR. It is compared whole when the CR arrives and by prefix for
    // each character.
    std::string family = "signalx 18";
    Reply reply = Reply::kComplement;
    bool echo = true;
    int silentAttempts = 0;  // commands ignored completely before the box wakes up

    void OnReceive(const uint8_t* data, size_t n, uint64_t now, boxsim::Output& out) override {
        for (size_t i = 0; i < n; ++i) Byte(data[i], now, out);
    }

  private:
    // After its family's command and CR, the box reads the next 18 bytes as the banner. It replies
    // 5 time units after the last one and then goes back to reading command lines.
    void Byte(uint8_t b, uint64_t now, boxsim::Output& out) {
        if (inBanner_) {
            banner_.push_back(b);
            if (banner_.size() == 18) {
                inBanner_ = false;
                out.Send(now + 5, Answer());
                banner_.clear();
            }
            return;
        }
        if (b == '\r') {
            const bool known = line_ == family;
            // A sleeping box uses up one silent attempt on every CR, even one that ends its own
            // family's command, and answers nothing.
            if (silentAttempts > 0) {
                --silentAttempts;
            } else if (known) {
                inBanner_ = true;
                if (echo) out.Send(now + 1, &b, 1);
            }
            line_.clear();
            return;
        }
        // Only characters of its own family's command come back; a sleeping
        // box swallows everything.
        line_ += static_cast<char>(b);
        // True while line_ is still a prefix of family. For example, "sig" matches "signalx 18";
        // once a character differs, nothing more is echoed until the next CR.
        const bool prefix = family.compare(0, line_.size(), line_) == 0;
        if (echo && silentAttempts == 0 && prefix) out.Send(now + 1, &b, 1);
    }

    Bytes Answer() const {
        Bytes a(kHandshakeBanner, kHandshakeBanner + 18);
        for (size_t i = 0; i < a.size(); ++i) {
            const bool invert = reply == Reply::kComplement || (reply == Reply::kMixed && i >= 9);
            if (invert) a[i] = static_cast<uint8_t>(0xFF - a[i]);
        }
        // kShort keeps 17 bytes, so the tool's 18-byte read cannot complete.
        if (reply == Reply::kShort) a.resize(17);
        if (reply == Reply::kNone) a.clear();
        return a;
    }

    bool inBanner_ = false;
    std::string line_;
    Bytes banner_;
};

// A function-local static outlives each test, so SetUp clears it before the next test starts.
std::vector<int32_t>& Progress() {
    static std::vector<int32_t> calls;
    return calls;
}
void RecordProgress(int32_t value) {
    Progress().push_back(value);
}

int g_cancelCalls = 0;
int32_t g_cancelValue = 0;
// With g_cancelAfter set to 7, calls 0 to 6 return g_cancelValue and call 7 returns 1. That makes
// 8 calls in all.
int g_cancelAfter = -1;  // return 1 from this call on (counting from 0)
int32_t Cancel() {
    const int call = g_cancelCalls++;
    if (g_cancelAfter >= 0 && call >= g_cancelAfter) return 1;
    return g_cancelValue;
}

class HandshakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLibraryStateForTests();
        link_.Install();
        Progress().clear();
        g_cancelCalls = 0;
        g_cancelValue = 0;
        g_cancelAfter = -1;
    }
    void TearDown() override {
        ResetLibraryStateForTests();
        boxsim::MemoryLink::Uninstall();
    }
    UpgradeStatus Run(ProgressCallback progress = RecordProgress) {
        // -5 is a marker: if it is still there after the call, Handshake did not write the
        // version.
        version_ = -5;
        t0_ = clock_.Now();
        return Handshake(version_, progress, Cancel);
    }
    uint64_t Elapsed() const { return clock_.Now() - t0_; }

    boxsim::VirtualClock clock_;
    HandshakeBox box_;
    // Members are built in declaration order, so clock_ and box_ exist before link_ binds to them.
    boxsim::MemoryLink link_{box_, clock_};
    int version_ = -5;
    uint64_t t0_ = 0;
};

TEST_F(HandshakeTest, BannerFormTellsTheProtocolGeneration) {
    const struct {
        Reply reply;
        UpgradeStatus status;
        int version;
    } cases[] = {{Reply::kPlain, 0, 0x20},
                 {Reply::kComplement, 0, 0x30},
                 {Reply::kMixed, 7, -5},
                 {Reply::kShort, 7, -5},
                 {Reply::kNone, 7, -5}};
    for (const auto& c : cases) {
        box_.reply = c.reply;
        ASSERT_EQ(OpenPort(1, 115200, 2, 1), 0);
        EXPECT_EQ(Run(), c.status);
        // A plain banner gives version 0x20 and a complemented one gives 0x30. Every failing form
        // returns 7 and leaves the marker untouched.
        EXPECT_EQ(version_, c.version);
        EXPECT_TRUE(Lib().port.IsOpen());            // left open in every case
        EXPECT_EQ(GetLibraryProtocolVersion(), 0u);  // the caller decides what to store
        ClosePort();
    }
}

TEST_F(HandshakeTest, FirstAttemptSendsCommandThenBanner) {
    ASSERT_EQ(OpenPort(1, 115200, 2, 1), 0);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(link_.Sent(), ToBytes(std::string("signalx 18\r") + kHandshakeBanner));
    // A first attempt that succeeds reports progress once, with the value 0.
    EXPECT_EQ(Progress(), std::vector<int32_t>{0});
}

TEST_F(HandshakeTest, TargetFamilyChoosesTheCommand) {
    const struct {
        int32_t slave;
        const char* boxFamily;
        UpgradeStatus status;
    } cases[] = {{1, "comtest 18", 0},  {0, "signalx 18", 0}, {2, "signalx 18", 0},
                 {-1, "signalx 18", 0}, {1, "signalx 18", 7}, {0, "comtest 18", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slave);
        SetSlaveTarget(c.slave);
        box_.family = c.boxFamily;
        ASSERT_EQ(OpenPort(1, 115200, 2, 1), 0);
        link_.ClearSent();
        EXPECT_EQ(Run(), c.status);
        const Bytes sent = link_.Sent();
        std::string expected = c.slave == 1 ? "comtest 18\r" : "signalx 18\r";
        // A box of the other family does not echo: the first character fails
        // and a lone CR ends the line.
        if (c.status != 0) expected = expected.substr(0, 1) + "\r";
        ASSERT_GE(sent.size(), expected.size());
        EXPECT_EQ(std::string(sent.begin(), sent.begin() + static_cast<long>(expected.size())),
                  expected);
        ClosePort();
    }
}

TEST_F(HandshakeTest, SilentBoxFailsAfter200AttemptsWith40ProgressCalls) {
    box_.echo = false;
    ASSERT_EQ(OpenPort(1, 115200, 2, 1), 0);
    EXPECT_EQ(Run(), 7);
    EXPECT_EQ(version_, -5);
    ASSERT_EQ(Progress().size(), 40u);
    // 200 attempts give 40 progress values that step by 5: 0, 5, and so on up to 195.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Progress()[i], i * 5);
    EXPECT_EQ(g_cancelCalls, 200);
    // Each attempt: 100 ms sleep, 50 ms for the missing echo, then a lone CR.
    EXPECT_EQ(Elapsed(), 200u * 150u);
    Bytes expected;
    // Each attempt sends the first command character 's'. The missing echo then ends the line with
    // a lone CR.
    for (int i = 0; i < 200; ++i) expected.insert(expected.end(), {'s', '\r'});
    EXPECT_EQ(link_.Sent(), expected);
}

TEST_F(HandshakeTest, ClosedPortFailsEveryAttemptAtTheFirstCharacter) {
    // With no port open, only the 100 ms sleeps pass. A null progress callback is never recorded.
    EXPECT_EQ(Run(nullptr), 7);
    EXPECT_EQ(Elapsed(), 200u * 100u);  // only the sleeps
    EXPECT_TRUE(Progress().empty());
}

TEST_F(HandshakeTest, BoxThatWakesUpLateIsFound) {
    box_.silentAttempts = 3;  // three lone CRs end three swallowed lines
    ASSERT_EQ(OpenPort(1, 115200, 2, 1), 0);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(version_, 0x30);
    // Three swallowed attempts and one success make four attempts, and Cancel is asked once per
    // attempt.
    EXPECT_EQ(g_cancelCalls, 4);
}

TEST_F(HandshakeTest, CancelStopsBeforeTheNextAttempt) {
    ASSERT_EQ(OpenPort(1, 115200, 2, 1), 0);
    g_cancelAfter = 0;
    // Cancel is asked before anything is written, so the call returns 6 with nothing sent and no
    // progress.
    EXPECT_EQ(Run(), 6);
    EXPECT_TRUE(link_.Sent().empty());
    EXPECT_TRUE(Progress().empty());
    EXPECT_EQ(version_, -5);

    box_.echo = false;
    g_cancelCalls = 0;
    g_cancelAfter = 7;
    EXPECT_EQ(Run(), 6);
    EXPECT_EQ(g_cancelCalls, 8);
}

TEST_F(HandshakeTest, OnlyTheValueOneCancels) {
    // Values 2, -1 and 0x101 are each refused as a cancel, so the handshake runs to success.
    for (int32_t value : {2, -1, 0x101}) {
        SCOPED_TRACE(value);
        g_cancelValue = value;
        ASSERT_EQ(OpenPort(1, 115200, 2, 1), 0);
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(version_, 0x30);
        ClosePort();
    }
}

TEST_F(HandshakeTest, LibraryFrontKeepsItsStateAcrossClose) {
    EXPECT_STREQ(GetLibraryVersion(), "3.0.0e");
    // The protocol version set here survives OpenPort and ClosePort. Only
    // ResetLibraryStateForTests clears it, and that also sets the slave target back to 0.
    SetProtocolVersion(0x21);
    ASSERT_EQ(OpenPort(1, 115200, 2, 1), 0);
    EXPECT_STREQ(GetLibraryVersion(), "3.0.0e");
    ClosePort();
    EXPECT_EQ(GetLibraryProtocolVersion(), 0x21u);
    ResetLibraryStateForTests();
    EXPECT_EQ(GetLibraryProtocolVersion(), 0u);
    EXPECT_EQ(GetSlaveTarget(), 0);
}

}  // namespace
