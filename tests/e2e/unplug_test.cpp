// The serial device disappears under stbupgrade: during the handshake, a
// transfer, a dump and the burn wait. The tool must end soon with one clear
// message naming the device, without a crash, and connect again once a device
// is back under the same name (a symlink, as /dev/serial/by-id works).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "imagebuilder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const std::string kTool = STB_BINARY_DIR "/cli/stbupgrade";

// The simulated box behind a pseudo-terminal, served by a thread of the test.
// Pulling the plug closes the master side (the tool's descriptor hangs up)
// and removes the name.
class PtyBox : private boxsim::Output {
  public:
    PtyBox(const boxsim::BoxConfig& config, Bytes flash, std::string name)
        : box_(config, std::move(flash)), name_(std::move(name)) {
        box_.SetCommandListener([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!armed_ && !trigger_.empty() && line.rfind(trigger_, 0) == 0) {
                armed_ = true;
                armedAt_ = NowMs();
                armedBytes_ = bytesIn_;
            }
        });
    }
    ~PtyBox() { Unplug(); }

    // A new device under the name; the box's boot code starts over.
    void Plug() {
        Unplug();
        termios raw{};
        cfmakeraw(&raw);
        int slave = -1;
        char path[256] = {};
        ASSERT_EQ(openpty(&master_, &slave, path, &raw, nullptr), 0);
        close(slave);
        // A tool started later must not hold the master too, or the line never hangs up.
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fs::remove(name_);
        fs::create_symlink(path, name_);
        box_.OnOpen(NowMs());
        running_ = true;
        pump_ = std::thread([this] { Pump(); });
    }

    // Pull the plug once a command starting with `prefix` has arrived and then
    // `bytes` more bytes from the tool and `ms` milliseconds have passed.
    void UnplugAfter(const std::string& prefix, uint64_t bytes, uint64_t ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        trigger_ = prefix;
        triggerBytes_ = bytes;
        triggerMs_ = ms;
        armed_ = false;
    }
    bool Unplugged() const { return unplugged_; }

    void Unplug() {
        running_ = false;
        if (pump_.joinable()) pump_.join();
        if (master_ >= 0) close(master_);
        master_ = -1;
        std::error_code ec;
        fs::remove(name_, ec);
    }

    const std::string& Name() const { return name_; }
    boxsim::Box& Box() { return box_; }

  private:
    uint64_t NowMs() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

    void Send(uint64_t at, const uint8_t* data, size_t n) override {
        for (size_t i = 0; i < n; ++i) out_.push_back({at, data[i]});
    }

    bool DueToUnplug() {
        std::lock_guard<std::mutex> lock(mutex_);
        return armed_ && bytesIn_ >= armedBytes_ + triggerBytes_ &&
               NowMs() >= armedAt_ + triggerMs_;
    }

    void Pump() {
        uint8_t buf[4096];
        while (running_) {
            if (DueToUnplug()) {
                close(master_);
                master_ = -1;
                fs::remove(name_);
                unplugged_ = true;
                std::lock_guard<std::mutex> lock(mutex_);
                trigger_.clear();
                armed_ = false;
                return;
            }
            // Bytes whose time has come go out in one write.
            Bytes due;
            while (!out_.empty() && out_.front().at <= NowMs()) {
                due.push_back(out_.front().byte);
                out_.pop_front();
            }
            if (!due.empty() && write(master_, due.data(), due.size()) < 0) {
                // No one has the device open yet: keep the bytes for later.
                for (auto it = due.rbegin(); it != due.rend(); ++it) out_.push_front({0, *it});
            }
            pollfd f = {master_, POLLIN, 0};
            const int rc = poll(&f, 1, 2);
            if (rc > 0 && (f.revents & POLLIN)) {
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        bytesIn_ += static_cast<uint64_t>(n);
                    }
                    box_.OnReceive(buf, static_cast<size_t>(n), NowMs(), *this);
                    continue;
                }
            }
            if (rc > 0 && !(f.revents & POLLIN)) {
                // The tool has not opened the device (or closed it): nothing to read.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    struct Timed {
        uint64_t at;
        uint8_t byte;
    };

    boxsim::Box box_;
    std::string name_;
    int master_ = -1;
    std::thread pump_;
    std::atomic<bool> running_{false};
    std::atomic<bool> unplugged_{false};
    std::deque<Timed> out_;
    const Clock::time_point start_ = Clock::now();

    std::mutex mutex_;
    std::string trigger_;
    uint64_t triggerBytes_ = 0, triggerMs_ = 0;
    bool armed_ = false;
    uint64_t armedAt_ = 0, armedBytes_ = 0, bytesIn_ = 0;
};

struct Result {
    int exitCode = -1;
    std::string out, err;
    double seconds = 0;
};

// Runs the tool to its end (killed after limitSeconds), collecting both streams.
Result RunTool(const std::vector<std::string>& args, int limitSeconds) {
    int out[2], err[2];
    Result r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    const auto t0 = Clock::now();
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
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::seconds(limitSeconds) - (Clock::now() - t0);
        if (left <= Clock::duration::zero()) {
            kill(pid, SIGKILL);
            break;
        }
        const int ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (poll(fds, 2, ms) <= 0) continue;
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
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

class UnplugE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kTool)) GTEST_SKIP() << "stbupgrade is not built";
        dir_ = fs::temp_directory_path() /
               ("stb-unplug-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        imagebuilder::SampleOptions o;
        o.size = 64 * 1024;
        flash_ = imagebuilder::BuildSampleFlash(o);
        o.seed = 2;
        ASSERT_TRUE(
            imagebuilder::WriteFileBytes(Path("new.bin"), imagebuilder::BuildSampleFlash(o)));
    }
    void TearDown() override {
        box_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    PtyBox& StartBox(boxsim::BoxConfig config) {
        box_ = std::make_unique<PtyBox>(config, flash_, Path("ttyBOX"));
        box_->Plug();
        return *box_;
    }

    // The tool with a private settings file, on the box's device name.
    Result Tool(std::vector<std::string> args, int limitSeconds = 30) {
        args.insert(args.begin(), kTool);
        for (const char* a : {"--port", "", "--config", ""}) args.push_back(a);
        args[args.size() - 3] = box_->Name();
        args[args.size() - 1] = Path("Upgrade.ini");
        return RunTool(args, limitSeconds);
    }

    // The device was named, the failure was reported, and it came in time.
    // status: the acceptable code texts (which one depends on where the I/O broke).
    void ExpectDeviceGone(const Result& r, const std::vector<std::string>& status,
                          double limitSeconds) {
        EXPECT_TRUE(box_->Unplugged());
        EXPECT_NE(r.exitCode, 0);
        EXPECT_LT(r.exitCode, 128) << "killed by a signal or the time limit";
        EXPECT_NE(r.err.find("device " + box_->Name() + " disappeared"), std::string::npos)
            << r.err;
        bool named = false;
        for (const std::string& s : status)
            named = named || r.err.find(s + " (code") != std::string::npos;
        EXPECT_TRUE(named) << r.err;
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, limitSeconds) << r.err;
    }

    // The device comes back under the same name: a new connect works.
    void ExpectReconnect() {
        box_->Plug();
        const Result r = Tool({"info"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    fs::path dir_;
    Bytes flash_;
    std::unique_ptr<PtyBox> box_;
};

TEST_F(UnplugE2E, DuringHandshake) {
    for (auto generation : {boxsim::Generation::k30, boxsim::Generation::k20}) {
        boxsim::BoxConfig config;
        config.generation = generation;
        PtyBox& box = StartBox(config);
        box.UnplugAfter("signalx", 0, 0);  // before the banner is answered
        const Result r = Tool({"info"});
        // The spec's 200 attempts would take 20 s on a dead device.
        ExpectDeviceGone(r, {"Target not connect or target is error status!"}, 8.0);
        ExpectReconnect();
    }
}

TEST_F(UnplugE2E, DuringTransfer) {
    const struct {
        boxsim::Generation generation;
        const char* command;
        std::vector<std::string> status;
    } cases[] = {
        {boxsim::Generation::k30,
         "transfer",
         {"Send Packet Error!Please Check serial port device"}},
        {boxsim::Generation::k20, "transferraw", {"Send data error!", "Time out when read data!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        boxsim::BoxConfig config;
        config.generation = c.generation;
        PtyBox& box = StartBox(config);
        box.UnplugAfter(c.command, 3000, 0);
        const Result r = Tool({"upgrade", Path("new.bin")});
        ExpectDeviceGone(r, c.status, 10.0);
        EXPECT_EQ(box.Box().BurnCount(), 0);
        EXPECT_EQ(box.Box().Flash(), flash_);
        ExpectReconnect();
    }
}

TEST_F(UnplugE2E, DuringDump) {
    for (auto generation : {boxsim::Generation::k30, boxsim::Generation::k20}) {
        boxsim::BoxConfig config;
        config.generation = generation;
        PtyBox& box = StartBox(config);
        box.UnplugAfter("dump", 100, 0);
        const Result r = Tool({"dump", Path("flash.dump")});
        ExpectDeviceGone(r,
                         {"Send Packet Error!Please Check serial port device", "Send data error!",
                          "Time out when read data!"},
                         10.0);
        EXPECT_FALSE(fs::exists(Path("flash.dump"))) << "a partial dump was written";
        ExpectReconnect();
    }
}

TEST_F(UnplugE2E, DuringBurnWait) {
    for (auto generation : {boxsim::Generation::k30, boxsim::Generation::k20}) {
        boxsim::BoxConfig config;
        config.generation = generation;
        config.burnStepMs = 500;  // a burn of several seconds
        config.burnBytesPerStep = 8 * 1024;
        PtyBox& box = StartBox(config);
        box.UnplugAfter("burn", 0, 300);
        const Result r = Tool({"upgrade", Path("new.bin")});
        // The burn wait has no cancel; a dead line must still end it quickly.
        ExpectDeviceGone(
            r, {"Send packet head error!", "No Packet receive!", "Time out when read data!"}, 10.0);
        ExpectReconnect();
    }
}

}  // namespace
