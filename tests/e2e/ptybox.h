// The simulated box behind a pseudo-terminal served by a thread of the test,
// and a runner for the command-line tool, for e2e suites that need to pull
// the plug or shape the box themselves.
#pragma once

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
#include "e2etools.h"

namespace e2etest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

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
                // Marked first: the tool may see the hang-up and end before
                // this thread runs again.
                unplugged_ = true;
                close(master_);
                master_ = -1;
                fs::remove(name_);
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

}  // namespace e2etest
