// SerialPort, OpenPort/ClosePort and the device primitives over the in-memory link.
#include <gtest/gtest.h>

#include "comdeviceinterface.h"
#include "link_fixture.h"

namespace {

using linktest::Bytes;
using linktest::ToBytes;

class SerialPortTest : public linktest::LinkTest {};

// FailOpen with a message makes the next OpenPort return 2 and leave the port closed;
// LastOpenPortError then repeats that message word for word.
TEST_F(SerialPortTest, OpenPassesLineSettingsAndFailedOpenLeavesPortClosed) {
    link_.FailOpen("cannot open serial device /dev/ttyS9: no such device.");
    EXPECT_EQ(OpenPort(10, 115200, 2, 1), 2);
    EXPECT_FALSE(Lib().port.IsOpen());
    EXPECT_EQ(LastOpenPortError(), "cannot open serial device /dev/ttyS9: no such device.");

    // An empty message lets opens succeed again, and the arguments after the port number reach the
    // link as baud, parity and stop bits: here 9600, 4 and 2.
    link_.FailOpen("");
    EXPECT_EQ(OpenPort(1, 9600, 4, 2), 0);
    EXPECT_TRUE(Lib().port.IsOpen());
    EXPECT_EQ(link_.Settings().baud, 9600u);
    EXPECT_EQ(link_.Settings().parity, 4);
    EXPECT_EQ(link_.Settings().stopBits, 2);
    EXPECT_EQ(ClosePort(), 0);
    EXPECT_FALSE(Lib().port.IsOpen());
    EXPECT_EQ(ClosePort(), 0);  // closing a closed port is harmless
}

// Port numbers count from one: port 3 opens /dev/ttyS2. Opening again while a port is open closes
// the old handle first, so the log shows one close between the two opens.
TEST_F(SerialPortTest, PortNumbersMapToTtySAndReopenClosesFirst) {
    linktest::BackendLog& log = backend_;
    linktest::InstallRecordingBackend(log);
    EXPECT_EQ(OpenPort(3, 115200, 0, 1), 0);
    EXPECT_EQ(OpenPort("/dev/ttyUSB1", 115200, 0, 1), 0);
    ASSERT_EQ(log.opened.size(), 2u);
    EXPECT_EQ(log.opened[0], "/dev/ttyS2");
    EXPECT_EQ(log.opened[1], "/dev/ttyUSB1");
    EXPECT_EQ(log.closes, 1);  // the first handle went before the second open
    EXPECT_EQ(Lib().port.Device(), "/dev/ttyUSB1");

    // Port 0 has no device. The call returns 2 with an error that names COM0, and it still closes
    // the port that was open, which makes two closes in all.
    EXPECT_EQ(OpenPort(0, 115200, 0, 1), 2);
    EXPECT_NE(LastOpenPortError().find("COM0"), std::string::npos);
    EXPECT_FALSE(Lib().port.IsOpen());
    EXPECT_EQ(log.closes, 2);
}

// The time-out handed to the backend is the byte count plus 100: 1024 + 100 = 1124. A write that
// gets out only 1000 of its 1024 bytes reports 0, not 1000.
TEST_F(SerialPortTest, WriteIsBoundedByCountPlus100AndShortWritesReportNothing) {
    linktest::BackendLog& log = backend_;
    linktest::InstallRecordingBackend(log);
    ASSERT_EQ(OpenPort(1, 115200, 0, 1), 0);
    uint8_t block[1024] = {};
    log.writeBudget = 1000;
    EXPECT_EQ(Lib().port.Write(block, sizeof block), 0u);
    ASSERT_FALSE(log.writeTimeouts.empty());
    EXPECT_EQ(log.writeTimeouts.back(), 1124u);
    // Lifting the budget lets whole writes through, so they report their full count.
    log.writeBudget = SIZE_MAX;
    EXPECT_EQ(ComDevWrite(block, 5), 5u);
    EXPECT_EQ(ComDevWriteChar('x'), 1u);
}

// With no port open, purges return 1 where an open port returns 0. ComDevReadExact returns 1 only
// after Now() has moved by the full 30 ms.
TEST_F(SerialPortTest, ClosedPortReadsAndWritesNothing) {
    uint8_t buffer[4] = {};
    EXPECT_EQ(ComDevWrite(buffer, 4), 0u);
    EXPECT_EQ(ComDevRead(buffer, 4), 0u);
    EXPECT_EQ(Lib().port.BytesAvailable(), 0u);
    EXPECT_EQ(ComDevPurge(), 1);
    EXPECT_EQ(ComDevPurgeTx(), 1);
    const uint64_t t0 = Now();
    EXPECT_EQ(ComDevReadExact(buffer, 1, 30), 1);
    EXPECT_EQ(Now() - t0, 30u);  // the time-out still elapses
}

// Each case queues arriving bytes at delayMs and then asks ReadExact for wanted bytes within
// timeoutMs.
struct ReadExactCase {
    const char* name;
    size_t arriving;   // bytes the peer sends
    uint64_t delayMs;  // when they arrive
    size_t wanted;
    uint32_t timeoutMs;
    bool ok;
    size_t leftQueued;  // bytes still queued afterwards
};

// A zero-byte read succeeds even with a zero time-out. A short read takes nothing and leaves what
// came queued. Bytes that arrive after the time-out are not yet queued when the count is checked.
constexpr ReadExactCase kReadExactCases[] = {
    {"zero bytes, positive time-out", 0, 0, 0, 10, true, 0},
    {"zero bytes, zero time-out", 0, 0, 0, 0, true, 0},
    {"one byte, zero time-out, byte queued", 1, 0, 1, 0, false, 1},
    {"all arrive within the time-out", 4, 40, 4, 50, true, 0},
    {"three of four arrive: nothing taken", 3, 0, 4, 50, false, 3},
    {"arrive after the time-out", 4, 60, 4, 50, false, 0},
    {"more than asked stays queued", 6, 5, 4, 50, true, 2},
};

// Each failure must use exactly its time-out. On success only the last wanted byte is checked to
// show the whole count was copied.
TEST_F(SerialPortTest, ReadExactTakesAllOrNothingWithinTheTimeOut) {
    for (const ReadExactCase& c : kReadExactCases) {
        SCOPED_TRACE(c.name);
        OpenLink();
        peer_.Queue(Bytes(c.arriving, 0x5A), c.delayMs);
        Deliver();
        uint8_t buffer[16] = {};
        const uint64_t t0 = Now();
        EXPECT_EQ(Lib().port.ReadExact(buffer, c.wanted, c.timeoutMs), c.ok);
        if (!c.ok) {
            EXPECT_EQ(Now() - t0, c.timeoutMs);
        } else if (c.wanted > 0) {
            EXPECT_EQ(buffer[c.wanted - 1], 0x5A);
        }
        EXPECT_EQ(Lib().port.BytesAvailable(), c.leftQueued);
        ClosePort();
    }
}

// The expected values fit 11 bit times per character, rounded up to whole milliseconds: 3 × 11 /
// 1200 = 27.5 → 28, and 1024 × 11 / 115200 ≈ 97.8 → 98.
TEST_F(SerialPortTest, CharTimeFollowsTheLineRate) {
    struct {
        uint32_t baud, chars, ms;
    } cases[] = {{115200, 3, 1}, {9600, 3, 4}, {1200, 3, 28}, {110, 3, 300}, {115200, 1024, 98}};
    for (const auto& c : cases) {
        OpenLink(c.baud);
        EXPECT_EQ(Lib().port.CharTimeMs(c.chars), c.ms) << c.baud << " baud";
        ClosePort();
    }
}

// On an open port the purge returns 0 and empties all five queued bytes.
TEST_F(SerialPortTest, PurgeDropsQueuedBytes) {
    OpenLink();
    peer_.Queue(ToBytes("stale"));
    Deliver();
    EXPECT_EQ(Lib().port.BytesAvailable(), 5u);
    EXPECT_EQ(ComDevPurge(), 0);
    EXPECT_EQ(Lib().port.BytesAvailable(), 0u);
}

// Echo primitive: each byte goes out alone and must come back unchanged.
class EchoTest : public linktest::LinkTest {
  protected:
    // The peer answers each byte on its own, 2 ms later, with reply(byte); a negative reply sends
    // nothing back for that byte.
    void EchoWith(std::function<int(uint8_t)> reply) {
        peer_.SetHandler([reply](const uint8_t* d, size_t n, uint64_t now, boxsim::Output& out) {
            for (size_t i = 0; i < n; ++i) {
                int r = reply(d[i]);
                if (r >= 0) {
                    uint8_t b = static_cast<uint8_t>(r);
                    out.Send(now + 2, &b, 1);
                }
            }
        });
    }
};

// The codes are 0 when every echo matches, 4 for a wrong echo, 23 when an echo never comes within
// the time-out, and 3 on a closed port. Sending stops at the first bad byte, so the bytes that
// went out end at 'b' or at 'c'.
TEST_F(EchoTest, OutcomesOfTheEchoCheck) {
    const Bytes text = ToBytes("abcd");
    OpenLink();
    EchoWith([](uint8_t b) { return b; });
    EXPECT_EQ(ComDevWriteEcho(text.data(), text.size(), 50), 0);
    EXPECT_EQ(link_.Sent(), text);

    // The sent log is cleared between scenarios, so each check sees only its own bytes.
    link_.ClearSent();
    EchoWith([](uint8_t b) { return b == 'b' ? 'X' : b; });
    EXPECT_EQ(ComDevWriteEcho(text.data(), text.size(), 50), 4);
    EXPECT_EQ(link_.Sent(), ToBytes("ab"));  // nothing after the differing echo

    link_.ClearSent();
    EchoWith([](uint8_t b) { return b == 'c' ? -1 : b; });
    const uint64_t t0 = Now();
    EXPECT_EQ(ComDevWriteEcho(text.data(), text.size(), 50), 23);
    EXPECT_EQ(link_.Sent(), ToBytes("abc"));
    EXPECT_GE(Now() - t0, 50u);

    ClosePort();
    EXPECT_EQ(ComDevWriteEcho(text.data(), text.size(), 50), 3);
}

}  // namespace
