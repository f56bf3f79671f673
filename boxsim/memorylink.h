// In-memory serial link with a virtual clock: the library talks to a Peer (the
// simulated box or a scripted test peer) without a device, and every time-out
// elapses instantly and deterministically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serialbackend.h"

namespace boxsim {

// Time advances only when the library sleeps or waits.
class VirtualClock : public platform::Clock {
  public:
    uint32_t TickMs() override { return static_cast<uint32_t>(now_.load()); }
    void SleepMs(uint32_t ms) override { now_ += ms; }
    uint64_t Now() const { return now_.load(); }
    void AdvanceTo(uint64_t t) {
        if (t > now_.load()) now_ = t;
    }

  private:
    std::atomic<uint64_t> now_{1000};
};

// Where a peer puts its answers: bytes are released to the tool at `at` (ms of
// the virtual clock) and never before bytes scheduled earlier (a line keeps order).
class Output {
  public:
    virtual ~Output() = default;
    virtual void Send(uint64_t at, const uint8_t* data, size_t n) = 0;
    void Send(uint64_t at, const std::vector<uint8_t>& bytes) {
        Send(at, bytes.data(), bytes.size());
    }
};

class Peer {
  public:
    virtual ~Peer() = default;
    // Bytes written by the tool arrive at `now`.
    virtual void OnReceive(const uint8_t* data, size_t n, uint64_t now, Output& out) = 0;
    // The tool opened the port (a new session begins on the line).
    virtual void OnOpen(uint64_t /*now*/) {}
};

class MemoryLink : private Output {
  public:
    MemoryLink(Peer& peer, VirtualClock& clock) : peer_(peer), clock_(clock) {}

    // A backend that forwards to this link; install it with SetSerialBackendFactory.
    std::unique_ptr<platform::SerialBackend> MakeBackend();
    // Installs this link and its clock as the library's port and clock.
    void Install();
    // Restores the POSIX backend and the steady clock.
    static void Uninstall();

    // Makes the next Open fail with this reason (empty: opens succeed).
    void FailOpen(const std::string& reason) { failOpen_ = reason; }
    // Every byte the tool wrote, in order.
    std::vector<uint8_t> Sent() const;
    void ClearSent();
    size_t OpenCount() const { return openCount_; }
    const platform::LineSettings& Settings() const { return settings_; }
    VirtualClock& Clock() { return clock_; }

    // SerialBackend operations (used through MakeBackend()).
    bool Open(const std::string& device, const platform::LineSettings& settings,
              std::string* error);
    void Close();
    size_t Write(const uint8_t* data, size_t n, uint32_t timeoutMs);
    size_t BytesQueued();
    size_t Read(uint8_t* buffer, size_t n);
    bool PurgeRx();
    bool PurgeTx();
    bool WaitReadable(size_t minBytes, uint32_t timeoutMs);
    void Abort();

  private:
    void Send(uint64_t at, const uint8_t* data, size_t n) override;
    void ReleaseDue();  // moves bytes whose time has come into rx_

    struct TimedByte {
        uint64_t at;
        uint8_t byte;
    };

    Peer& peer_;
    VirtualClock& clock_;
    mutable std::mutex mutex_;
    std::deque<TimedByte> pending_;
    std::deque<uint8_t> rx_;
    std::vector<uint8_t> sent_;
    std::string failOpen_;
    platform::LineSettings settings_;
    bool open_ = false;
    size_t openCount_ = 0;
    std::atomic<bool> aborted_{false};
};

}  // namespace boxsim
