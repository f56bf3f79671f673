// Packet framing, the receiver's hunt for "HEAD", and the process-wide counters.
#include "packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "comdeviceinterface.h"
#include "link_fixture.h"
#include "wirebytes.h"

namespace {

using linktest::Bytes;
using linktest::LogLines;
using linktest::ToBytes;

// Wire bytes of a packet as the box would send it.
// length < 0: the size of data.
Bytes Frame(uint8_t type, const Bytes& data, uint32_t seq = 7, uint8_t retry = 0, uint8_t blank = 0,
            int64_t length = -1) {
    // Puts the payload before the counters so most tests pass only a type and data; seq defaults
    // to 7, retry to 0 and blank to 0, and the arguments are handed on in the order
    // wirebytes::Frame takes them.
    return wirebytes::Frame(type, seq, retry, data, blank, length);
}

// Joins the parts in order, so several packets, or stray bytes and a packet, can be queued as one
// burst that arrives back to back.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each test starts with the in-memory link open at the fixture's defaults (115200 baud, parity 2,
// one stop bit).
class PacketTest : public linktest::LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        OpenLink();
    }
    // Queues the bytes on the scripted peer and delivers them at once through an empty write; with
    // both delays zero the whole buffer is waiting in the port before ReceivePacket runs.
    void Arrive(const Bytes& bytes, uint64_t delayMs = 0, uint64_t spacingMs = 0) {
        peer_.Queue(bytes, delayMs, spacingMs);
        Deliver();
    }
    // Shared by every ReceivePacket call in a test, so each check reads what the latest call
    // wrote.
    Packet packet_{};
};

// The expected bytes fix the whole layout of a first command after a state reset: the magic, the
// counters, the length, both CRCs and the text.
TEST_F(PacketTest, FirstCommandMatchesTheWorkedExampleByteForByte) {
    const Bytes expected = {0x48, 0x45, 0x41, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                            0x00, 0x00, 0x00, 0x08, 0xF5, 0x52, 0xFE, 0xE9, 0x76, 0x65, 0x72,
                            0x73, 0x69, 0x6F, 0x6E, 0x0D, 0xD0, 0xA9, 0x6B, 0xC1};
    // Retry 0 starts a new command, and after the fixture's reset this is the first one.
    EXPECT_EQ(SendCommandPacket("version\r", 0), 0);
    EXPECT_EQ(link_.Sent(), expected);
}

// A second argument of 0 starts a new command: the sequence goes up by one and the resend counter
// goes back to 0. A second argument of 1 resends the command and bumps only the resend counter,
// which is 8 bits wide. So 255 resends reach 255, the 256th wraps to 0, and the sequence stays at
// 1 throughout.
TEST_F(PacketTest, CountersMoveOnlyWithCommandsAndTheResendCounterWraps) {
    ASSERT_EQ(SendCommandPacket("chunk\r", 0), 0);
    EXPECT_EQ(CurrentCommandSeq(), 1u);
    EXPECT_EQ(CurrentResendCounter(), 0u);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(SendCommandPacket("chunk\r", 1), 0);
    EXPECT_EQ(CurrentResendCounter(), 255u);
    ASSERT_EQ(SendCommandPacket("chunk\r", 1), 0);
    EXPECT_EQ(CurrentResendCounter(), 0u);
    EXPECT_EQ(CurrentCommandSeq(), 1u);

    // One more resend leaves the resend counter at 1, so the packets below can be checked for seq
    // 1 and retry 1.
    ASSERT_EQ(SendCommandPacket("chunk\r", 1), 0);  // retry 1
    // Clears the capture so Sent() holds only the three packets that follow.
    link_.ClearSent();
    // Data, request and status packets carry the command's counters unchanged.
    const uint8_t block[3] = {1, 2, 3};
    ASSERT_EQ(SendDataPacket(9, block, 3), 0);
    ASSERT_EQ(SendRequestPacket(0x01020304), 0);
    ASSERT_EQ(SendStatusPacket(4, 0), 0);
    const Bytes sent = link_.Sent();
    // The data packet carries its block index as 4 big-endian bytes before the block. The request
    // packet carries its value big-endian. The status packet carries the one-byte code followed by
    // a 4-byte value, here {4, 0, 0, 0, 0}.
    const Bytes expected =
        Concat({Frame(PKT_DATA, {0, 0, 0, 9, 1, 2, 3}, 1, 1),
                Frame(PKT_REQUEST, {1, 2, 3, 4}, 1, 1), Frame(PKT_STATUS, {4, 0, 0, 0, 0}, 1, 1)});
    EXPECT_EQ(sent, expected);

    // A new command moves the sequence from 1 to 2 and resets the resend counter from 1 to 0.
    ASSERT_EQ(SendCommandPacket("burn\r", 0), 0);
    EXPECT_EQ(CurrentCommandSeq(), 2u);
    EXPECT_EQ(CurrentResendCounter(), 0u);
}

// Each budget lets the backend accept only that many bytes, so the write stops in a chosen stage.
// 10 bytes cut the 19-byte header, 21 stop after 2 of the 4 request bytes, and 25 stop after 2
// bytes of the data CRC. Each stage gives its own status and exactly one level-0 log line.
TEST_F(PacketTest, ShortWritesGiveTheirOwnCodeAndLogLine) {
    struct {
        size_t budget;
        UpgradeStatus status;
        const char* line;
    } cases[] = {{10, 24, "\r\n->Error:Send Packet Header Error!"},
                 {19 + 2, 25, "\r\n->Error:Send Packet Data Error!"},
                 {19 + 4 + 2, 26, "\r\n->Error:Send Packet Data CRC Error!"}};
    linktest::BackendLog& log = backend_;
    // Ports opened from here on get a RecordingBackend that writes its record into backend_
    // through the reference.
    linktest::InstallRecordingBackend(log);
    for (const auto& c : cases) {
        // Each case reopens the port on the recording backend before setting its budget.
        ASSERT_EQ(OpenPort(1, 115200, 0, 1), 0);
        LogLines().clear();
        log.writeBudget = c.budget;
        EXPECT_EQ(SendRequestPacket(1), c.status);
        ASSERT_EQ(LogLines().size(), 1u);
        EXPECT_EQ(LogLines()[0].first, 0);
        EXPECT_EQ(LogLines()[0].second, c.line);
    }
}

// Both packets come in one burst, so the first ReceivePacket must stop exactly at the end of the
// command packet for the second call to find the status packet whole.
TEST_F(PacketTest, ReceiveRoundTripsEveryPacketType) {
    const Bytes cmd = Frame(PKT_COMMAND, ToBytes("version\r"), 5, 3);
    const Bytes status = Frame(PKT_STATUS, {0, 0, 0, 0, 0x30}, 5, 3);
    Arrive(Concat({cmd, status}));
    ASSERT_EQ(ReceivePacket(packet_, 500), 0);
    EXPECT_EQ(packet_.type, PKT_COMMAND);
    EXPECT_EQ(packet_.seq, 5u);
    EXPECT_EQ(packet_.retry, 3u);
    EXPECT_EQ(packet_.length, 8);
    EXPECT_EQ(std::memcmp(packet_.data, "version\r", 8), 0);
    ASSERT_EQ(ReceivePacket(packet_, 500), 0);
    EXPECT_EQ(packet_.type, PKT_STATUS);
    // The status payload is a one-byte code followed by a big-endian value, so the value starts at
    // offset 1.
    EXPECT_EQ(GetUint32BE(packet_.data + 1), 0x30u);
    EXPECT_TRUE(LogLines().empty());
}

// A good packet follows each prefix. The 'H', 'HE' and 'HEA' prefixes put a partial magic right
// before the real one, so the hunt must start over at the second 'H' rather than drop it. The last
// case breaks a partial magic with 'x'.
TEST_F(PacketTest, HuntSkipsStrayBytesAndRestartsOnH) {
    const Bytes good = Frame(PKT_REQUEST, {0, 0, 0, 42});
    const struct {
        const char* name;
        Bytes prefix;
    } cases[] = {
        {"stray bytes", {0x00, 0xFF, 'x', 'E', 'A', 'D', '\r'}},
        {"H H E A D", ToBytes("H")},
        {"H E H E A D", ToBytes("HE")},
        {"H E A H E A D", ToBytes("HEA")},
        {"H E A x then packet", ToBytes("HEAx")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arrive(Concat({c.prefix, good}));
        ASSERT_EQ(ReceivePacket(packet_, 500), 0);
        EXPECT_EQ(packet_.type, PKT_REQUEST);
        EXPECT_EQ(GetUint32BE(packet_.data), 42u);
        // Nothing left queued shows the receiver consumed exactly the prefix and the packet, no
        // more and no less.
        EXPECT_EQ(Lib().port.BytesAvailable(), 0u);
    }
}

// Offset 17 lies inside the 19-byte header and offset 19 is the first data byte. So one packet
// fails the header check (29) and the other the data check (31). The good packet after each must
// still be received with value 1.
TEST_F(PacketTest, CorruptHeaderOrDataFailsOnceThenTheNextPacketIsFound) {
    const Bytes good = Frame(PKT_REQUEST, {0, 0, 0, 1});
    Bytes badHeader = Frame(PKT_REQUEST, {0, 0, 0, 2});
    badHeader[17] ^= 0x01;
    Bytes badData = Frame(PKT_REQUEST, {0, 0, 0, 3});
    badData[19] ^= 0x80;
    const struct {
        Bytes bad;
        UpgradeStatus status;
        const char* line;
    } cases[] = {{badHeader, 29, "\r\n->Error:Check packet head CRC error!"},
                 {badData, 31, "\r\n->Error:Check packet data CRC error!"}};
    for (const auto& c : cases) {
        LogLines().clear();
        Arrive(Concat({c.bad, good}));
        EXPECT_EQ(ReceivePacket(packet_, 500), c.status);
        ASSERT_EQ(LogLines().size(), 1u);
        EXPECT_EQ(LogLines()[0].second, c.line);
        ASSERT_EQ(ReceivePacket(packet_, 500), 0);
        EXPECT_EQ(GetUint32BE(packet_.data), 1u);
    }
}

// Keeping 10 bytes leaves the header incomplete, giving 28 after at least 300 ms. Keeping 69 bytes
// (the 19-byte header plus 50 of the 104 data bytes) gives 30 after at least 208 ms, that is 104
// for the length plus 104.
TEST_F(PacketTest, TruncatedHeaderOrDataTimesOutWithItsCode) {
    const Bytes whole = Frame(PKT_DATA, Bytes(104, 0xAB));
    struct {
        size_t keep;
        UpgradeStatus status;
        uint64_t waitedAtLeast;
        const char* line;
    } cases[] = {{10, 28, 300, "\r\n->Error:Receive packet head error!"},
                 {19 + 50, 30, 104 + 104, "\r\n->Error:Receive packet data error!"}};
    for (const auto& c : cases) {
        LogLines().clear();
        // Only the first `keep` bytes of the frame arrive; the rest never come.
        Arrive(Bytes(whole.begin(), whole.begin() + static_cast<long>(c.keep)));
        const uint64_t t0 = Now();
        EXPECT_EQ(ReceivePacket(packet_, 1000), c.status);
        EXPECT_GE(Now() - t0, c.waitedAtLeast);
        ASSERT_EQ(LogLines().size(), 1u);
        EXPECT_EQ(LogLines()[0].second, c.line);
        // Drops the leftover partial packet so the next case starts with an empty receive queue.
        ComDevPurge();
    }
}

// With the blank flag set and a declared length of 1028, the wire holds only the 4-byte index and
// a 4-byte CRC. The receiver must fill the other 1024 bytes with 0xFF.
TEST_F(PacketTest, BlankDataPacketExpandsToBlockOfFF) {
    Bytes index = {0, 0, 0, 17};
    const Bytes wire = Frame(PKT_DATA, index, 1, 0, 1, 1028);
    ASSERT_EQ(wire.size(), 19u + 4 + 4);
    // Pre-filling with 0x11 shows that every one of the 1024 bytes was written, not left from
    // before.
    std::memset(packet_.data, 0x11, sizeof packet_.data);
    Arrive(wire);
    ASSERT_EQ(ReceivePacket(packet_, 500), 0);
    EXPECT_EQ(packet_.length, 1028);
    EXPECT_NE(packet_.blank, 0);
    EXPECT_EQ(GetUint32BE(packet_.data), 17u);
    for (int i = 4; i < 1028; ++i) ASSERT_EQ(packet_.data[i], 0xFF) << i;
}

// Bytes without the magic are dropped while hunting. On the virtual clock exactly the 250 ms
// time-out passes before 27 comes back.
TEST_F(PacketTest, NothingWithinTheTimeOutGives27WithoutALogLine) {
    Arrive(ToBytes("noise without magic"));
    uint64_t t0 = Now();
    EXPECT_EQ(ReceivePacket(packet_, 250), 27);
    EXPECT_EQ(Now() - t0, 250u);

    // A whole packet is already waiting, yet the zero time-out below still returns 27 and the
    // virtual clock does not move.
    Arrive(Frame(PKT_REQUEST, {0, 0, 0, 1}));
    t0 = Now();
    EXPECT_EQ(ReceivePacket(packet_, 0), 27);  // T = 0 gives up at once
    EXPECT_EQ(Now(), t0);
    EXPECT_TRUE(LogLines().empty());
}

// Declared lengths of 2045, 3000 and 0xFFFFFFFF are all over the limit. Each must give 30 and one
// log line that starts with the error prefix and holds the length in unsigned decimal. The good
// packet right after must then still be received.
TEST_F(PacketTest, OversizeLengthIsRefusedWithoutTouchingWhatFollows) {
    const Bytes good = Frame(PKT_REQUEST, {0, 0, 0, 5});
    for (int64_t length : {2045ll, 3000ll, 0xFFFFFFFFll}) {
        SCOPED_TRACE(length);
        LogLines().clear();
        // Only a header: a receiver that trusted the length would swallow `good`.
        Bytes bad = Frame(PKT_DATA, {}, 1, 0, 0, length);
        // Cuts the frame to its header, so the good packet follows the oversize length directly.
        bad.resize(kPacketHeaderSize);
        Arrive(Concat({bad, good}));
        EXPECT_EQ(ReceivePacket(packet_, 500), 30);
        ASSERT_EQ(LogLines().size(), 1u);
        EXPECT_EQ(LogLines()[0].second.rfind("\r\n->Error:", 0), 0u);
        EXPECT_NE(LogLines()[0].second.find(std::to_string(static_cast<uint32_t>(length))),
                  std::string::npos);
        ASSERT_EQ(ReceivePacket(packet_, 500), 0);
        EXPECT_EQ(GetUint32BE(packet_.data), 5u);
    }
    // 2044 is the largest length that fits with its CRC.
    Arrive(Frame(PKT_DATA, Bytes(2044, 0x42)));
    ASSERT_EQ(ReceivePacket(packet_, 3000), 0);
    EXPECT_EQ(packet_.length, 2044);
}

TEST_F(PacketTest, MagicIsFoundAtLowLineRates) {
    // 1200 baud: one character every ~9 ms, far more than 1 ms apart.
    ClosePort();
    // The fixture already opened the port at 115200, so it is closed above and reopened at 1200
    // baud.
    OpenLink(1200);
    Arrive(Frame(PKT_REQUEST, {0, 0, 0, 8}), 0, 9);
    ASSERT_EQ(ReceivePacket(packet_, 1000), 0);
    EXPECT_EQ(GetUint32BE(packet_.data), 8u);
}

// A 2041-byte block plus its 4-byte index would need 2045 data bytes, one more than the 2044 the
// receiver accepts. That and a negative size both give 25 and put nothing on the line, while 2040
// (2044 with the index) is sent.
TEST_F(PacketTest, OversizeSendIsRefused) {
    Bytes big(2041, 0);
    EXPECT_EQ(SendDataPacket(0, big.data(), 2041), 25);
    EXPECT_EQ(SendDataPacket(0, big.data(), -1), 25);
    EXPECT_TRUE(link_.Sent().empty());
    EXPECT_EQ(SendDataPacket(0, big.data(), 2040), 0);
}

// The 5000-character text must reach the sink unsplit at level 2. Once the callback is set to
// nullptr, further lines are not recorded.
TEST_F(PacketTest, LongLogLinesReachTheSinkWhole) {
    const std::string text(5000, 'z');
    LibLog(2, "<%s>", text.c_str());
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_EQ(LogLines()[0].first, 2);
    EXPECT_EQ(LogLines()[0].second, "<" + text + ">");
    SetLogCallback(nullptr);
    LibLog(0, "dropped");
    EXPECT_EQ(LogLines().size(), 1u);
}

}  // namespace
