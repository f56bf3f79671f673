// stbupgrade probe as a user runs it: against a pty where nothing answers, a
// missing device, and the simulated box of both generations and families.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "imagebuilder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kTool = STB_BINARY_DIR "/cli/stbupgrade";
const std::string kSim = STB_BINARY_DIR "/boxsim/stbsim";

struct Spawned {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Spawned Spawn(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

struct Result {
    int exitCode = -1;
    std::string out, err;
    double seconds = 0;
};

// Runs to completion (killed after limitSeconds) and collects both streams.
Result RunTool(const std::vector<std::string>& args, int limitSeconds) {
    const auto t0 = Clock::now();
    Spawned p = Spawn(args);
    Result r;
    if (p.pid < 0) return r;
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::seconds(limitSeconds) - (Clock::now() - t0);
        if (left <= Clock::duration::zero()) {
            kill(p.pid, SIGKILL);
            break;
        }
        if (poll(fds, 2,
                 static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(p.pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

TEST(ProbeE2E, MissingDeviceFailsAtOnceNamingItAndTheRemedy) {
    const Result r = RunTool({kTool, "probe", "--port", "/dev/ttyNoSuchPort7"}, 20);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("Can not connect serial port! (code 2)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/dev/ttyNoSuchPort7: no such device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stbupgrade ports"), std::string::npos) << r.err;
}

// 200 attempts of 150 ms each: about half a minute by design.
TEST(ProbeE2E, SilentLineGivesUpWithTheTargetStatus) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    const Result r =
        RunTool({kTool, "probe", "--port", name, "--baud", "9600", "--parity", "none"}, 90);
    close(master);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Target not connect or target is error status! (code 7)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    EXPECT_GT(r.seconds, 25.0);
    EXPECT_LT(r.seconds, 60.0);
}

class ProbeSimulatedBox : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kSim)) GTEST_SKIP() << "stbsim is not built";
        flash_ = fs::temp_directory_path() / ("stb-probe-" + std::to_string(getpid()) + ".bin");
        std::string error;
        ASSERT_TRUE(
            imagebuilder::WriteFileBytes(flash_.string(), imagebuilder::BuildSampleFlash(), &error))
            << error;
    }
    void TearDown() override {
        Stop();
        if (!flash_.empty()) fs::remove(flash_);
    }

    // Starts stbsim and returns the tty it prints on its first line.
    std::string Start(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {kSim};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("--flash");
        args.push_back(flash_.string());
        sim_ = Spawn(args);
        std::string line;
        const auto t0 = Clock::now();
        while (line.find('\n') == std::string::npos &&
               Clock::now() - t0 < std::chrono::seconds(10)) {
            pollfd f = {sim_.out, POLLIN, 0};
            if (poll(&f, 1, 500) <= 0) continue;
            char c[256];
            const ssize_t n = read(sim_.out, c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }
    void Stop() {
        if (sim_.pid <= 0) return;
        kill(sim_.pid, SIGTERM);
        waitpid(sim_.pid, nullptr, 0);
        close(sim_.out);
        close(sim_.err);
        sim_ = {};
    }

    fs::path flash_;
    Spawned sim_;
};

TEST_F(ProbeSimulatedBox, ProbeReportsEachGenerationForBothFamilies) {
    const struct {
        const char* proto;
        bool slave;
        bool json;
        const char* expected;
    } cases[] = {{"3.0", false, false, "protocol 3.0\n"},
                 {"2.0", false, false, "protocol 2.0\n"},
                 {"3.0", true, false, "protocol 3.0\n"},
                 {"2.0", true, true, "{\"protocol\":\"2.0\",\"version\":32}\n"},
                 {"3.0", false, true, "{\"protocol\":\"3.0\",\"version\":48}\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.proto << (c.slave ? " slave" : " master"));
        std::vector<std::string> simArgs = {"--proto", c.proto};
        if (c.slave) simArgs.push_back("--slave");
        const std::string tty = Start(simArgs);
        ASSERT_FALSE(tty.empty()) << "stbsim printed no tty";
        std::vector<std::string> args = {kTool, "probe", "--port", tty};
        if (c.slave) args.push_back("--slave");
        if (c.json) args.push_back("--json");
        const Result r = RunTool(args, 30);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
        EXPECT_LT(r.seconds, 10.0);
        Stop();
    }
}

}  // namespace
