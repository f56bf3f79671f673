// stbsim on a real pseudo-terminal: path on the first line, link, a raw burn
// written back to the flash file, a new session after reopening, clean stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boxwire.h"
#include "childprocess.h"
#include "tools/imagebuilder.h"

namespace boxtest {
namespace {

// Reads exactly n bytes or what arrived until the deadline.
Bytes ReadFor(int fd, size_t n, int timeoutMs) {
    Bytes out;
    // The deadline is fixed once, so several partial reads together never wait longer than
    // timeoutMs. When n is 0 the loop does not run and the result is empty at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        // Once the deadline passes, the loop returns whatever arrived. Callers compare the
        // returned bytes, so a short read shows up as a mismatch.
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error retries the loop; the deadline check above ends it.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buf[4096];
        // The read never asks for more than is still wanted, so any later bytes stay in the
        // terminal for the next call.
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Each test gets its own temporary directory holding a 32 KiB sample flash file and starts stbsim
// as a child whose stdout is piped. Its first line names the pseudo-terminal to open.
class Stbsim : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so tmpl holds the created directory afterwards.
        char tmpl[] = "/tmp/stbsim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        flashPath_ = dir_ + "/flash.bin";
        linkPath_ = dir_ + "/tty";
        imagebuilder::SampleOptions o;
        o.size = 32 * 1024;
        flash_ = imagebuilder::BuildSampleFlash(o);
        ASSERT_TRUE(imagebuilder::WriteFileBytes(flashPath_, flash_));
    }

    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        // The child gets SIGKILL whatever the test did. The directory, including the flash file
        // and the link, is then removed through the shell.
        childprocess::Stop(sim_, SIGKILL);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    void Start(std::vector<std::string> args) {
        // STB_BINARY_DIR comes from the build, so the stbsim target must be built before this test
        // runs.
        const std::string exe = STB_BINARY_DIR "/boxsim/stbsim";
        ASSERT_EQ(::access(exe.c_str(), X_OK), 0) << exe << " is missing: build the stbsim target";
        args.insert(args.begin(), exe);
        childprocess::Streams streams;
        streams.out = childprocess::Stream::kPipe;
        std::string error;
        ASSERT_TRUE(childprocess::Start(args, streams, &sim_, &error)) << error;
        // The test waits up to 5000 ms for the first output line. The rfind call with position 0
        // is a prefix test for "/dev/pts/".
        ttyPath_ = childprocess::ReadLine(sim_.out, 5000);
        ASSERT_EQ(ttyPath_.rfind("/dev/pts/", 0), 0u) << "first line: " << ttyPath_;
    }

    void OpenTty(const std::string& path) {
        // O_NOCTTY keeps the opened terminal from becoming the test's controlling terminal.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0) << path << ": " << std::strerror(errno);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd_, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &t), 0);
    }

    void Send(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), ssize_t(b.size())); }

    // Raw command with its echo; returns the n bytes that follow.
    Bytes Raw(const std::string& line, size_t n, int timeoutMs = 2000) {
        // Each character is sent alone and its echo is awaited before the next one is sent. A
        // wrong echo fails the check but the command is still completed.
        for (char c : line) {
            Send(Bytes{static_cast<uint8_t>(c)});
            EXPECT_EQ(ReadFor(fd_, 1, 1000), Bytes{static_cast<uint8_t>(c)}) << line;
        }
        return ReadFor(fd_, n, timeoutMs);
    }

    Bytes Handshake() {
        // The command expects no reply bytes of its own. The banner is sent next, and the 18 bytes
        // read back are what the tests compare with the banner.
        Raw("signalx 18\r", 0);
        Send(Text(boxsim::kHandshakeBanner));
        return ReadFor(fd_, 18, 2000);
    }

    std::string dir_, flashPath_, linkPath_, ttyPath_;
    Bytes flash_;
    childprocess::Child sim_;
    int fd_ = -1;
};

TEST_F(Stbsim, BurnIsWrittenBackAndReopenStartsANewSession) {
    // --burn-step-ms 5 shortens the simulated burn so its answer arrives within the 5000 ms Raw
    // allows.
    Start({"--proto", "2.0", "--flash", flashPath_, "--link", linkPath_, "--burn-step-ms", "5"});
    char target[256] = {};
    // --link makes a symlink to the pseudo-terminal. target is zero-filled and sizeof minus one
    // leaves room, so the result stays terminated for the comparison.
    ASSERT_GT(::readlink(linkPath_.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(ttyPath_, target);

    OpenTty(linkPath_);
    ASSERT_EQ(Handshake(), Text(boxsim::kHandshakeBanner));
    EXPECT_EQ(Raw("address 0\r", 1), Text("O"));
    EXPECT_EQ(Raw("transferraw 1024\r", 1), Text("O"));
    Bytes block(1024, 0xA5);
    // A raw block is 1024 data bytes followed by their CRC32, computed from kCrcStart and appended
    // big-endian.
    AppendBE(block, Crc32(kCrcStart, block.data(), 1024));
    Send(block);
    EXPECT_EQ(ReadFor(fd_, 1, 2000), Text("O"));
    const Bytes burn = Raw("burn\r", 9, 5000);
    EXPECT_EQ(burn, Text("OB0001\r\nF"));

    // Only the first 1024 bytes may differ from the original file, which shows the burn at address
    // 0 was written back to the flash file.
    Bytes expected = flash_;
    std::fill(expected.begin(), expected.begin() + 1024, 0xA5);
    Bytes written;
    ASSERT_TRUE(imagebuilder::ReadFileBytes(flashPath_, written));
    EXPECT_EQ(written, expected);

    // The tool dies inside a data phase; its next run must still connect.
    EXPECT_EQ(Raw("address 0\r", 1), Text("O"));
    EXPECT_EQ(Raw("transferraw 4096\r", 1), Text("O"));
    // Only 10 of the 4096 announced bytes are sent before the terminal is closed, leaving the box
    // inside a data phase.
    Send(Bytes(10, 0x11));
    ::usleep(100 * 1000);  // the tool's next run starts a while later
    ::close(fd_);
    // Reopening through the terminal path rather than the link, the handshake must succeed. So the
    // simulator starts a new session instead of waiting for the rest of the transfer.
    OpenTty(ttyPath_);
    ASSERT_EQ(Handshake(), Text(boxsim::kHandshakeBanner));

    ::close(fd_);
    fd_ = -1;
    // After SIGTERM the child must exit with 0 and remove its link. lstat checks the link itself
    // rather than its target.
    ASSERT_EQ(::kill(sim_.pid, SIGTERM), 0);
    const childprocess::Outcome end = childprocess::Finish(sim_, 10);
    EXPECT_EQ(end.exitCode, 0);
    struct stat st {};
    EXPECT_NE(::lstat(linkPath_.c_str(), &st), 0) << "the link is removed on exit";
}

TEST_F(Stbsim, FaultsFromTheCommandLineFlipABurnedByteAndHangTheBox) {
    // The fault items reach the box through --fault as the same text form Parse accepts.
    Start({"--proto", "2.0", "--flash", flashPath_, "--burn-step-ms", "5", "--fault",
           "burn-flip=5,mute-after=3"});
    OpenTty(ttyPath_);
    ASSERT_EQ(Handshake(), Text(boxsim::kHandshakeBanner));
    // This counts the blocks answered with "O" within a second each, so a silent box costs a full
    // second per unanswered block.
    auto sendBlocks = [&](int n) {
        int answered = 0;
        for (int k = 0; k < n; ++k) {
            Bytes block(1024, 0x3C);
            AppendBE(block, Crc32(kCrcStart, block.data(), 1024));
            Send(block);
            if (ReadFor(fd_, 1, 1000) == Text("O")) ++answered;
        }
        return answered;
    };
    EXPECT_EQ(Raw("address 0\r", 1), Text("O"));
    EXPECT_EQ(Raw("transferraw 1024\r", 1), Text("O"));
    EXPECT_EQ(sendBlocks(1), 1);
    EXPECT_EQ(Raw("burn\r", 9, 5000), Text("OB0001\r\nF")) << "reported as a success";
    Bytes expected = flash_;
    std::fill(expected.begin(), expected.begin() + 1024, 0x3C);
    // burn-flip=5 leaves the byte at offset 5 inverted in the written file, even though the burn
    // answer above looks like a success.
    expected[5] = static_cast<uint8_t>(~expected[5]);
    Bytes written;
    ASSERT_TRUE(imagebuilder::ReadFileBytes(flashPath_, written));
    EXPECT_EQ(written, expected);

    EXPECT_EQ(Raw("address 0\r", 1), Text("O"));
    EXPECT_EQ(Raw("transferraw 4096\r", 1), Text("O"));
    // With mute-after set, the fourth of these blocks goes unanswered. After that, even the echo
    // of "reboot" never comes.
    EXPECT_EQ(sendBlocks(4), 3) << "three blocks answered, then silence";
    Send(Text("reboot\r"));
    EXPECT_TRUE(ReadFor(fd_, 1, 500).empty()) << "no echo from a hung box";
}

TEST_F(Stbsim, PacedOutputTakesLineTime) {
    // 1100 baud: 100 bytes per second, so the 18-byte answer takes about 180 ms.
    Start({"--proto", "3.0", "--flash", flashPath_, "--pace", "--baud", "1100"});
    OpenTty(ttyPath_);
    // A zero timeout skips waiting for a reply after the echoes, which Raw still waits for one by
    // one.
    Raw("signalx 18\r", 0, 0);  // echoes are paced too; Raw waits for each
    Send(Text(boxsim::kHandshakeBanner));
    // Timing starts once the banner is sent, so it measures the 18-byte reply's line time. The 150
    // ms lower bound leaves slack below the estimated 180 ms.
    const auto t0 = std::chrono::steady_clock::now();
    const Bytes reply = ReadFor(fd_, 18, 3000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ASSERT_EQ(reply.size(), 18u);
    EXPECT_EQ(reply[0], 0xFF - '@');
    EXPECT_GE(ms, 150);
}

TEST_F(Stbsim, UsbLatencyHoldsTheOutputForTheAdapterTimer) {
    // With a 200 ms adapter timer, each echo of "x" must arrive within one tick plus a 60 ms
    // margin.
    Start({"--proto", "2.0", "--flash", flashPath_, "--usb-latency", "200"});
    OpenTty(ttyPath_);
    long longest = 0;
    // The 37 ms pause between the eight probes moves each send to a different phase of the
    // free-running timer, so the waits vary.
    for (int i = 0; i < 8; ++i) {
        Send(Text("x"));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ReadFor(fd_, 1, 1000), Text("x"));
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count());
        EXPECT_LE(ms, 260) << "one tick of the timer at most";
        longest = std::max(longest, ms);
        ::usleep(37 * 1000);
    }
    // Eight echoes all within 50 ms of a tick would happen once in 65000 runs.
    EXPECT_GT(longest, 50) << "echoes wait for the timer";
}

}  // namespace
}  // namespace boxtest
