// The POSIX backend on a real pseudo-terminal: line settings, exclusive open,
// abort and hang-up handling, open errors.
#include "platform/posixserial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "boxsim/memorylink.h"
#include "libstate.h"
#include "packet.h"
#include "parity.h"
#include "status.h"
#include "wirebytes.h"

namespace {

using platform::LineSettings;
using platform::PosixSerialBackend;

// Compared with c_cflag & CBAUD for rates that have no Bxxx constant, such as 14400 and 56000
// below.
constexpr tcflag_t kBother = 0010000;  // Linux: speed is in the termios2 fields

// Each test gets a fresh pseudo-terminal pair. The port or backend under test opens the slave by
// its path, and the test plays the box by writing to and reading from the master.
class PtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLibraryStateForTests();
        boxsim::MemoryLink::Uninstall();  // real clock and the POSIX backend
        char name[256] = {};
        // openpty writes the slave's device path into name, which the tests pass to OpenPort and
        // to the backend.
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
    }
    void TearDown() override {
        ResetLibraryStateForTests();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    // termios belongs to the slave device itself, so this reads what the backend set through its
    // own descriptor on the same path.
    termios SlaveTermios() {
        termios t{};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }
    // Closing the master hangs up the slave; setting -1 keeps TearDown from closing the descriptor
    // a second time.
    void CloseMaster() {
        close(master_);
        master_ = -1;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// The stored codes are the settings file's: a name moved in the table would
// change what an existing Upgrade.ini means.
TEST(Parity, NamesAndStoredCodes) {
    // Codes 0 to 4 map one to one to none, odd, even, mark and space. Names match
    // case-insensitively but only in full. A refused code or name leaves the output as it was
    // (still Mark), and a value outside the table names itself "unknown".
    const struct {
        int code;
        Parity parity;
        const char* name;
        const char* typed;  // as a user may type it
    } cases[] = {
        {0, Parity::None, "none", "NONE"},    {1, Parity::Odd, "odd", "Odd"},
        {2, Parity::Even, "even", "even"},    {3, Parity::Mark, "mark", "mArK"},
        {4, Parity::Space, "space", "Space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(c.parity), c.code);
        EXPECT_STREQ(ParityName(c.parity), c.name);
        Parity got = Parity::None;
        ASSERT_TRUE(ParityFromCode(c.code, &got));
        EXPECT_EQ(got, c.parity);
        got = Parity::None;
        ASSERT_TRUE(ParityFromName(c.typed, &got));
        EXPECT_EQ(got, c.parity);
    }
    Parity untouched = Parity::Mark;
    for (int code : {-1, 5, 1000}) EXPECT_FALSE(ParityFromCode(code, &untouched)) << code;
    for (const char* name : {"", "ev", "evens", " even", "n", "unknown"})
        EXPECT_FALSE(ParityFromName(name, &untouched)) << name;
    // The explicit length of 6 includes a NUL and an 'x' after "even", so the whole view must
    // match, not just the part before the NUL.
    EXPECT_FALSE(ParityFromName(std::string_view("even\0x", 6), &untouched));
    EXPECT_EQ(untouched, Parity::Mark);
    EXPECT_STREQ(ParityName(static_cast<Parity>(7)), "unknown");
}

TEST(LineSettings, TermiosForEveryParityAndStopBitChoice) {
    // Starts from a termios full of leftovers and checks that ApplyLineSettings clears them all,
    // leaving raw 8-bit mode with only the asked parity. Mark and space add CMSPAR to the odd and
    // even bits, and any parity turns on INPCK. Stop-bit values 0 and 2 both set CSTOPB.
    const struct {
        int parity;
        tcflag_t bits;
        bool inputCheck;
    } parities[] = {{0, 0, false},
                    {1, PARENB | PARODD, true},
                    {2, PARENB, true},
                    {3, PARENB | PARODD | CMSPAR, true},
                    {4, PARENB | CMSPAR, true}};
    for (const auto& p : parities) {
        for (int stopBits : {1, 2, 0}) {
            SCOPED_TRACE(testing::Message() << "parity " << p.parity << " stop " << stopBits);
            termios t{};
            t.c_cflag = CRTSCTS | PARENB | PARODD | CMSPAR | CSTOPB | CS5;  // leftovers to clear
            t.c_iflag = IXON | IXOFF | ICRNL;
            t.c_lflag = ICANON | ECHO | ISIG;
            t.c_cc[VMIN] = 1;
            platform::ApplyLineSettings(LineSettings{115200, p.parity, stopBits}, &t);
            EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), p.bits);
            EXPECT_EQ((t.c_iflag & INPCK) != 0, p.inputCheck);
            EXPECT_EQ((t.c_cflag & CSTOPB) != 0, stopBits != 1);  // anything but 1 means two
            EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
            EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
            EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
            EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
            EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
            // With VMIN and VTIME both 0, read returns at once with whatever is queued, so all
            // waiting is left to the backend.
            EXPECT_EQ(t.c_cc[VMIN], 0);
            EXPECT_EQ(t.c_cc[VTIME], 0);
            EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
        }
    }
}

// What a driver reads back after taking the settings: every part it dropped
// is named, a rate rounded within a UART's tolerance is not.
TEST(LineSettings, ReadBackDifferencesAreNamed) {
    // Each case states which rate and frame bits the driver reported back. Several differences
    // appear together in one comma-separated message. 57600 is 1600 (about 2.9%) above 56000 and
    // counts as taken, while 58000, 2000 (about 3.6%) above, is reported, so the allowed deviation
    // lies between the two.
    const struct {
        const char* name;
        LineSettings asked;
        tcflag_t gotFrame;  // CSIZE, parity and stop bits read back
        uint32_t gotBaud;
        std::string expected;
    } cases[] = {
        {"all taken", {115200, 3, 1}, CS8 | PARENB | PARODD | CMSPAR, 115200, ""},
        {"stick parity dropped",
         {115200, 3, 1},
         CS8 | PARENB | PARODD,
         115200,
         "parity odd instead of mark"},
        {"parity off", {115200, 4, 1}, CS8, 115200, "parity none instead of space"},
        {"second stop bit dropped", {115200, 0, 2}, CS8, 115200, "1 stop bit instead of 2"},
        {"seven data bits", {115200, 0, 1}, CS7, 115200, "7 data bits instead of 8"},
        {"rate replaced (ftdi_sio above 3 Mbaud)",
         {4000000, 2, 1},
         CS8 | PARENB,
         9600,
         "9600 baud instead of 4000000"},
        {"rate rounded within tolerance", {56000, 2, 1}, CS8 | PARENB, 57600, ""},
        {"rate rounded beyond tolerance",
         {56000, 2, 1},
         CS8 | PARENB,
         58000,
         "58000 baud instead of 56000"},
        {"several at once",
         {14400, 2, 2},
         CS8,
         9600,
         "9600 baud instead of 14400, parity none instead of even, 1 stop bit instead of 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        termios asked{};
        platform::ApplyLineSettings(c.asked, &asked);
        termios got = asked;
        // Clears the frame bits of the applied settings and puts in those of the case, keeping
        // every other flag as asked.
        got.c_cflag = (got.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)) | c.gotFrame;
        EXPECT_EQ(platform::LineSettingsDifference(asked, c.asked.baud, got, c.gotBaud),
                  c.expected);
    }
}

// A pty keeps everything but parity (the kernel forces 8 bits, no parity on it).
TEST_F(PtyTest, LineSettingsReachTheDevice) {
    // Mark parity (3) is asked for every time but not checked. Rates 14400 and 56000 have no Bxxx
    // constant, so they must show up as the arbitrary-rate marker in CBAUD.
    for (int stopBits : {1, 2}) {
        for (uint32_t baud : {115200u, 9600u, 14400u, 56000u}) {
            SCOPED_TRACE(testing::Message() << "stop " << stopBits << " baud " << baud);
            // The backend is closed at the end of each case, so the next Open is not refused as
            // busy, as the exclusive-open test shows it would be.
            PosixSerialBackend backend;
            std::string error;
            ASSERT_TRUE(backend.Open(path_, LineSettings{baud, 3, stopBits}, &error)) << error;
            const termios t = SlaveTermios();
            EXPECT_EQ((t.c_cflag & CSTOPB) != 0, stopBits == 2);
            EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
            EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
            EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
            EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
            EXPECT_EQ(t.c_cc[VMIN], 0);
            if (baud == 115200) {
                EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
            } else if (baud == 9600) {
                EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
            } else {
                EXPECT_EQ(t.c_cflag & CBAUD, kBother);
            }
            backend.Close();
        }
    }
}

TEST_F(PtyTest, BytesTravelBothWaysThroughThePort) {
    ASSERT_EQ(OpenPort(path_, 115200, 0, 1), 0) << LastOpenPortError();
    // The box writes 20 ms after ReadExact starts, so the read has to wait for late bytes instead
    // of returning with what is queued.
    std::thread box([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)!write(master_, "late", 4);
    });
    uint8_t got[4] = {};
    EXPECT_TRUE(Lib().port.ReadExact(got, 4, 2000));
    box.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "late");

    EXPECT_EQ(Lib().port.Write(reinterpret_cast<const uint8_t*>("\r\x00\xff"), 3), 3u);
    char echo[3] = {};
    // Polls the master up to 100 times, 5 ms apart, which is about half a second, until the
    // written bytes show up.
    for (int i = 0; i < 100 && read(master_, echo, 3) <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(std::string(echo, 3), std::string("\r\x00\xff", 3));  // raw: no CR/LF mapping

    // Purge drops what the box sent before it.
    (void)!write(master_, "stale", 5);
    // Gives the 5 bytes time to reach the slave's input queue before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Lib().port.BytesAvailable(), 5u);
    EXPECT_TRUE(Lib().port.Purge());
    EXPECT_EQ(Lib().port.BytesAvailable(), 0u);
}

// While the first backend holds the device, a second open fails with an error naming the path and
// "busy". After the first closes, the same second object opens the device.
TEST_F(PtyTest, SecondOpenIsRefusedUntilTheFirstCloses) {
    PosixSerialBackend first, second;
    std::string error;
    ASSERT_TRUE(first.Open(path_, LineSettings{}, &error)) << error;
    EXPECT_FALSE(second.Open(path_, LineSettings{}, &error));
    EXPECT_NE(error.find(path_), std::string::npos) << error;
    EXPECT_NE(error.find("busy"), std::string::npos) << error;
    first.Close();
    EXPECT_TRUE(second.Open(path_, LineSettings{}, &error)) << error;
}

// WaitReadable with a 60 s time-out runs on another thread, and Abort after 50 ms must make it
// return false within 10 s. After the abort, a byte written by the box is not reported as queued,
// and a write accepts 0 bytes.
TEST_F(PtyTest, AbortWakesAWaitingReadAndFailsFurtherIo) {
    PosixSerialBackend backend;
    std::string error;
    ASSERT_TRUE(backend.Open(path_, LineSettings{}, &error)) << error;
    auto waiting =
        std::async(std::launch::async, [&backend] { return backend.WaitReadable(1, 60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    backend.Abort();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    (void)!write(master_, "x", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(backend.BytesQueued(), 0u);
    EXPECT_EQ(backend.Write(reinterpret_cast<const uint8_t*>("y"), 1, 100), 0u);
}

// Waiting for bytes at the line rate (sleeping for the line time of what is
// missing) changes how often the tool wakes, never what a wait returns or how
// long it may take to fail.
TEST_F(PtyTest, WaitsAtTheLineRateKeepTheirTimeOuts) {
    using Ms = std::chrono::milliseconds;
    // Milliseconds passed since t0 on the steady clock.
    auto since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count();
    };
    ASSERT_EQ(OpenPort(path_, 115200, 2, 1), 0) << LastOpenPortError();
    std::string sent(1024, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    // Paced like a box: 64 bytes every 6 ms, about the line rate.
    auto paced = [this](const std::string& bytes) {
        // Each call starts a thread that writes 64-byte chunks with 6 ms pauses. At 115200 baud
        // with even parity a character is 11 bits, so 64 bytes take about 6.1 ms on the line.
        return std::thread([this, bytes] {
            for (size_t i = 0; i < bytes.size(); i += 64) {
                (void)!write(master_, bytes.data() + i, std::min<size_t>(64, bytes.size() - i));
                std::this_thread::sleep_for(Ms(6));
            }
        });
    };

    std::thread box = paced(sent);
    std::string got(1024, '\0');
    // The 1024 bytes come in 16 chunks over about 96 ms, well inside the 2000 ms time-out.
    EXPECT_TRUE(Lib().port.ReadExact(reinterpret_cast<uint8_t*>(got.data()), 1024, 2000));
    box.join();
    EXPECT_EQ(got, sent);

    // A short arrival fails at the time-out and stays queued for the next read.
    box = paced(sent.substr(0, 100));
    auto t0 = std::chrono::steady_clock::now();
    // Only 100 bytes come, in two chunks. ReadExact for 1024 must fail no sooner than about its
    // 300 ms time-out and well before 1000 ms.
    EXPECT_FALSE(Lib().port.ReadExact(reinterpret_cast<uint8_t*>(got.data()), 1024, 300));
    const auto failedAfter = since(t0);
    box.join();
    EXPECT_GE(failedAfter, 290);
    EXPECT_LT(failedAfter, 1000);
    EXPECT_EQ(Lib().port.BytesAvailable(), 100u);
    // The failed ReadExact left the 100 bytes queued, so Purge clears them before the next case.
    EXPECT_TRUE(Lib().port.Purge());

    // A stream that stops short of what was expected hands over what came, soon.
    box = paced(sent.substr(0, 10));
    t0 = std::chrono::steady_clock::now();
    // ReadSome returns the 10 bytes once the stream stops, long before its 5000 ms time-out.
    EXPECT_EQ(Lib().port.ReadSome(reinterpret_cast<uint8_t*>(got.data()), 1024, 5000), 10u);
    EXPECT_LT(since(t0), 1000);
    box.join();
    EXPECT_EQ(got.substr(0, 10), sent.substr(0, 10));
    // Nothing at all: nothing after the whole time-out.
    t0 = std::chrono::steady_clock::now();
    // With nothing sent, ReadSome returns 0 only after about its whole 200 ms.
    EXPECT_EQ(Lib().port.ReadSome(reinterpret_cast<uint8_t*>(got.data()), 1024, 200), 0u);
    EXPECT_GE(since(t0), 190);
}

// A reply read with the data length its caller expects (the whole reply in
// one sleep) comes in pieces like a paced box's and arrives whole; one shorter
// than the caller expected is handed over at once, not held to the time-out.
TEST_F(PtyTest, RepliesReadWithAnExpectedLengthArriveWholeAndSoon) {
    // The expected data length goes to ReceivePacket as its third argument: 0, the status data
    // length, and 200, which is longer than the status reply. Meanwhile the box writes 12 bytes
    // each millisecond.
    ASSERT_EQ(OpenPort(path_, 115200, 2, 1), 0) << LastOpenPortError();
    const uint32_t expectations[] = {0, kStatusDataLength, 200};
    for (uint32_t expect : expectations) {
        SCOPED_TRACE(expect);
        const auto wire = wirebytes::Frame(PKT_STATUS, 1, 0,
                                           wirebytes::Concat({0}, wirebytes::BE(1000 + expect)));
        std::thread box([this, wire] {
            for (size_t i = 0; i < wire.size(); i += 12) {
                (void)!write(master_, wire.data() + i, std::min<size_t>(12, wire.size() - i));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        Packet packet{};
        const UpgradeStatus got = ReceivePacket(packet, 2000, expect);
        const auto took = std::chrono::steady_clock::now() - t0;
        box.join();
        ASSERT_EQ(got, STATUS_SUCCESS);
        EXPECT_EQ(packet.type, PKT_STATUS);
        EXPECT_EQ(GetUint32BE(packet.data + 1), 1000 + expect);
        EXPECT_LT(took, std::chrono::milliseconds(1000));
        // Nothing left queued shows the receiver took exactly the one frame and no more.
        EXPECT_EQ(Lib().port.BytesAvailable(), 0u);
    }
}

TEST_F(PtyTest, AbortWakesASleepForMissingBytes) {
    PosixSerialBackend backend;
    std::string error;
    // At 1200 baud 2 KiB take 19 s on the line: the wait sleeps once bytes flow.
    ASSERT_TRUE(backend.Open(path_, LineSettings{1200, 2, 1}, &error)) << error;
    auto waiting = std::async(std::launch::async,
                              [&backend] { return backend.WaitForData(2048, 2048, 60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!write(master_, "first bytes", 11);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    backend.Abort();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// Before the hang-up the I/O error text is empty. Afterwards ReadExact fails well before its 30 s
// time-out and a write accepts nothing. The reason is still available after ClosePort and names
// the device as disappeared.
TEST_F(PtyTest, HangUpIsDetectedAndReportedAfterClose) {
    ASSERT_EQ(OpenPort(path_, 115200, 2, 1), 0) << LastOpenPortError();
    EXPECT_TRUE(LastPortIoError().empty());
    CloseMaster();
    uint8_t byte = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Lib().port.ReadExact(&byte, 1, 30000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::seconds(10));  // not the full wait
    EXPECT_EQ(Lib().port.Write(&byte, 1), 0u);
    ClosePort();
    const std::string reason = LastPortIoError();
    EXPECT_NE(reason.find("device " + path_ + " disappeared"), std::string::npos) << reason;
}

// A missing path and a device that is not a terminal both make OpenPort return 2 and leave the
// port closed. The error names the device, the cause and the "stbupgrade ports" command.
TEST_F(PtyTest, OpenErrorsNameTheDeviceAndTheRemedy) {
    const struct {
        std::string device;
        const char* cause;
        const char* remedy;
    } cases[] = {{"/dev/ttyDoesNotExist9", "no such device", "stbupgrade ports"},
                 {"/dev/null", "not a serial device", "stbupgrade ports"}};
    for (const auto& c : cases) {
        EXPECT_EQ(OpenPort(c.device, 115200, 2, 1), 2);
        const std::string& error = LastOpenPortError();
        EXPECT_NE(error.find(c.device), std::string::npos) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        EXPECT_NE(error.find(c.remedy), std::string::npos) << error;
        EXPECT_FALSE(Lib().port.IsOpen());
    }
}

TEST_F(PtyTest, PermissionDeniedSuggestsTheDialoutGroup) {
    // The pty is the test user's with mode 0600; root tries again as nobody.
    ASSERT_EQ(fchmod(slave_, 0600), 0);
    // The open runs in a forked child so the change of identity or mode cannot touch the test
    // process. The child exits 0 when the open failed with the permission hint naming the path, 1
    // otherwise, 2 if fchmod fails, and 77 if root cannot drop privileges, which the parent turns
    // into a skip. A non-root child instead clears every mode bit of its own slave.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        } else if (fchmod(slave_, 0) != 0) {
            _exit(2);
        }
        PosixSerialBackend backend;
        std::string error;
        const bool opened = backend.Open(path_, LineSettings{}, &error);
        const bool hint = error.find("permission denied") != std::string::npos &&
                          error.find("usermod -aG dialout") != std::string::npos &&
                          error.find(path_) != std::string::npos;
        // _exit leaves the forked copy without running the parent's exit handlers or gtest
        // teardown.
        _exit(!opened && hint ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
