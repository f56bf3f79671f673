/*
 * Connects the library's serial backend to an in-memory Peer. LinkBackend forwards each call to
 * MemoryLink. MemoryLink logs what the tool writes, hands those bytes straight to the peer, and
 * queues the peer's answers in pending_ as timestamped bytes. Reads move queued bytes into rx_
 * only once the virtual clock has reached their time. WaitReadable advances the clock itself, so a
 * time-out costs no real time.
 */
#include "memorylink.h"

#include <algorithm>

namespace boxsim {

namespace {

class LinkBackend : public platform::SerialBackend {
  public:
    // Holds a reference, so the link must outlive every backend made from it.
    explicit LinkBackend(MemoryLink& link) : link_(link) {}
    bool Open(const std::string& device, const platform::LineSettings& settings,
              std::string* error) override {
        return link_.Open(device, settings, error);
    }
    void Close() override { link_.Close(); }
    size_t Write(const uint8_t* data, size_t n, uint32_t timeoutMs) override {
        return link_.Write(data, n, timeoutMs);
    }
    size_t BytesQueued() override { return link_.BytesQueued(); }
    size_t Read(uint8_t* buffer, size_t n) override { return link_.Read(buffer, n); }
    bool PurgeRx() override { return link_.PurgeRx(); }
    bool PurgeTx() override { return link_.PurgeTx(); }
    bool WaitReadable(size_t minBytes, uint32_t timeoutMs) override {
        return link_.WaitReadable(minBytes, timeoutMs);
    }
    void Abort() override { link_.Abort(); }

  private:
    MemoryLink& link_;
};

}  // namespace

std::unique_ptr<platform::SerialBackend> MemoryLink::MakeBackend() {
    return std::make_unique<LinkBackend>(*this);
}

void MemoryLink::Install() {
    platform::SetClock(&clock_);
    // The factory captures `this`, so the link must stay alive until Uninstall.
    platform::SetSerialBackendFactory([this] { return MakeBackend(); });
}

void MemoryLink::Uninstall() {
    platform::SetSerialBackendFactory(nullptr);
    platform::SetClock(nullptr);
}

std::vector<uint8_t> MemoryLink::Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void MemoryLink::ClearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

bool MemoryLink::Open(const std::string& device, const platform::LineSettings& settings,
                      std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // failOpen_ is not cleared here, so opens keep failing until FailOpen is given an empty
        // reason.
        if (!failOpen_.empty()) {
            if (error) *error = failOpen_;
            return false;
        }
        (void)device;
        settings_ = settings;
        open_ = true;
        aborted_ = false;
        ++openCount_;
        // Reopening drops answers still scheduled or unread from the previous session.
        pending_.clear();
        rx_.clear();
    }
    // The peer is called after the lock is released, like OnReceive in Write.
    peer_.OnOpen(clock_.Now());
    return true;
}

void MemoryLink::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
}

void MemoryLink::Send(uint64_t at, const uint8_t* data, size_t n) {
    // Called by the peer from inside Write (mutex not held there).
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes are never scheduled before those already queued. With the last pending byte at 1080, a
    // byte asked for at 1050 goes out at 1080. This keeps pending_ ordered by time, which
    // WaitReadable relies on.
    uint64_t t = std::max(at, pending_.empty() ? at : pending_.back().at);
    for (size_t i = 0; i < n; ++i) pending_.push_back({t, data[i]});
}

size_t MemoryLink::Write(const uint8_t* data, size_t n, uint32_t /*timeoutMs*/) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_ || aborted_) return 0;
        sent_.insert(sent_.end(), data, data + n);
    }
    // The lock is not held here because the peer answers through Send, which takes mutex_ again.
    peer_.OnReceive(data, n, clock_.Now(), *this);
    return n;
}

// The caller must hold mutex_.
void MemoryLink::ReleaseDue() {
    const uint64_t now = clock_.Now();
    while (!pending_.empty() && pending_.front().at <= now) {
        rx_.push_back(pending_.front().byte);
        pending_.pop_front();
    }
}

size_t MemoryLink::BytesQueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || aborted_) return 0;
    ReleaseDue();
    return rx_.size();
}

size_t MemoryLink::Read(uint8_t* buffer, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || aborted_) return 0;
    ReleaseDue();
    size_t k = std::min(n, rx_.size());
    for (size_t i = 0; i < k; ++i) {
        buffer[i] = rx_.front();
        rx_.pop_front();
    }
    return k;
}

bool MemoryLink::PurgeRx() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return false;
    ReleaseDue();
    rx_.clear();
    return true;
}

// Writes reach the peer at once, so there is never anything to purge.
bool MemoryLink::PurgeTx() {
    return open_;
}

bool MemoryLink::WaitReadable(size_t minBytes, uint32_t timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || aborted_) return false;
    ReleaseDue();
    if (rx_.size() >= minBytes) return true;
    // Jumps only as far as needed. Say the tool needs 3 bytes, has 1, and bytes are pending at
    // 1010, 1020 and 1030, with now 1000 and a 50 ms time-out. Then missing is 2, pending_[1] is
    // due at 1020, which is before 1050, so the clock moves to 1020 and the call succeeds.
    const uint64_t deadline = clock_.Now() + timeoutMs;
    const size_t missing = minBytes - rx_.size();
    if (pending_.size() >= missing && pending_[missing - 1].at <= deadline) {
        clock_.AdvanceTo(pending_[missing - 1].at);
        ReleaseDue();
        return true;
    }
    // Nothing arrives in time: the whole time-out elapses.
    clock_.AdvanceTo(deadline);
    ReleaseDue();
    return rx_.size() >= minBytes;
}

void MemoryLink::Abort() {
    // Sets the atomic flag without the mutex. Write, Read, BytesQueued and WaitReadable then
    // return nothing until the next Open clears it.
    aborted_ = true;
}

}  // namespace boxsim
