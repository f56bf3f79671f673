// Shared pieces of the link-layer suites: a scripted peer on the in-memory
// link, a log recorder, and a fixture that resets the process-wide state.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "boxsim/memorylink.h"
#include "libstate.h"
#include "platform/clock.h"
#include "platform/serialbackend.h"
#include "textformat.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Replies scheduled by the test go out the next time the tool touches the
// line (any write, even an empty one); an optional handler reacts to writes.
class ScriptedPeer : public boxsim::Peer {
  public:
    using Handler = std::function<void(const uint8_t*, size_t, uint64_t, boxsim::Output&)>;

    // Bytes to deliver `delayMs` after the next contact, `spacingMs` apart.
    void Queue(const Bytes& bytes, uint64_t delayMs = 0, uint64_t spacingMs = 0) {
        script_.push_back({bytes, delayMs, spacingMs});
    }
    void SetHandler(Handler handler) { handler_ = std::move(handler); }

    void OnReceive(const uint8_t* data, size_t n, uint64_t now, boxsim::Output& out) override {
        while (!script_.empty()) {
            const Item& item = script_.front();
            if (item.spacingMs == 0) {
                out.Send(now + item.delayMs, item.bytes);
            } else {
                for (size_t i = 0; i < item.bytes.size(); ++i) {
                    out.Send(now + item.delayMs + i * item.spacingMs, &item.bytes[i], 1);
                }
            }
            script_.pop_front();
        }
        if (handler_ && n > 0) handler_(data, n, now, out);
    }

  private:
    struct Item {
        Bytes bytes;
        uint64_t delayMs;
        uint64_t spacingMs;
    };
    std::deque<Item> script_;
    Handler handler_;
};

// Collects library log lines (the sink is a plain function pointer).
inline std::vector<std::pair<int32_t, std::string>>& LogLines() {
    static std::vector<std::pair<int32_t, std::string>> lines;
    return lines;
}

inline int32_t RecordLog(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogLines().emplace_back(level, FormatTextV(format, args));
    va_end(args);
    return 0;
}

// A backend that records what the port asks of it and accepts only a budget
// of written bytes (to provoke short writes).
struct BackendLog {
    std::vector<std::string> opened;
    int closes = 0;
    size_t writeBudget = SIZE_MAX;
    std::vector<uint32_t> writeTimeouts;
};

class RecordingBackend : public platform::SerialBackend {
  public:
    explicit RecordingBackend(BackendLog& log) : log_(log) {}
    bool Open(const std::string& device, const platform::LineSettings&, std::string*) override {
        log_.opened.push_back(device);
        return true;
    }
    void Close() override { ++log_.closes; }
    size_t Write(const uint8_t*, size_t n, uint32_t timeoutMs) override {
        log_.writeTimeouts.push_back(timeoutMs);
        const size_t k = n < log_.writeBudget ? n : log_.writeBudget;
        log_.writeBudget -= k;
        return k;
    }
    size_t BytesQueued() override { return 0; }
    size_t Read(uint8_t*, size_t) override { return 0; }
    bool PurgeRx() override { return true; }
    bool PurgeTx() override { return true; }
    bool WaitReadable(size_t, uint32_t timeoutMs) override {
        platform::GetClock().SleepMs(timeoutMs);
        return false;
    }
    void Abort() override {}

  private:
    BackendLog& log_;
};

inline void InstallRecordingBackend(BackendLog& log) {
    platform::SetSerialBackendFactory([&log] { return std::make_unique<RecordingBackend>(log); });
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLibraryStateForTests();
        LogLines().clear();
        SetLogCallback(RecordLog);
        link_.Install();
    }
    void TearDown() override {
        ResetLibraryStateForTests();
        boxsim::MemoryLink::Uninstall();
    }

    void OpenLink(uint32_t baud = 115200, int parity = 2, int stopBits = 1) {
        ASSERT_EQ(OpenPort(1, baud, parity, stopBits), 0);
    }
    // Lets the peer flush what the test queued without writing a byte.
    void Deliver() {
        uint8_t none = 0;
        Lib().port.Write(&none, 0);
    }
    uint64_t Now() const { return clock_.Now(); }

    boxsim::VirtualClock clock_;
    ScriptedPeer peer_;
    boxsim::MemoryLink link_{peer_, clock_};
    BackendLog backend_;  // outlives the port, which TearDown closes
};

}  // namespace linktest
