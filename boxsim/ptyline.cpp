#include "ptyline.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace boxsim {

namespace {

// A UART hands bytes on in small groups (FIFO trigger level), not one by one:
// bytes in the middle of a burst may wait this long; the last one never waits.
constexpr uint64_t kFifoDelayUs = 1000;
// Data bytes in one USB packet of an FTDI adapter (64 less 2 status bytes).
constexpr size_t kAdapterPacket = 62;

}  // namespace

void LineQueue::Push(uint64_t at, const uint8_t* data, size_t n) {
    double t = std::max(static_cast<double>(at), freeAt_);
    if (latencyUs_ == 0 && !queue_.empty()) t = std::max(t, static_cast<double>(queue_.back().at));
    for (size_t i = 0; i < n; ++i) {
        t += gapUs_;
        const uint64_t wire = static_cast<uint64_t>(std::ceil(t));
        if (latencyUs_ > 0) {
            Adapt(wire, data[i]);
        } else {
            queue_.push_back({wire, data[i]});
        }
    }
    freeAt_ = t;
}

void LineQueue::Adapt(uint64_t wire, uint8_t byte) {
    if (wire >= tickAt_) {
        // The timer has handed the buffer on; it fires again on its own beat.
        buffered_ = 0;
        tickAt_ = (wire / latencyUs_ + 1) * latencyUs_;
    }
    queue_.push_back({tickAt_, byte});
    if (++buffered_ == kAdapterPacket) {
        // A full packet leaves at once.
        for (size_t i = 0; i < kAdapterPacket; ++i) queue_[queue_.size() - 1 - i].at = wire;
        buffered_ = 0;
    }
}

void LineQueue::Clear(uint64_t now) {
    queue_.clear();
    freeAt_ = static_cast<double>(now);
    buffered_ = 0;
}

uint64_t LineQueue::WakeAt() const {
    if (latencyUs_ > 0) return queue_.front().at;  // the adapter groups the bytes itself
    return std::min(queue_.back().at, queue_.front().at + (gapUs_ > 0 ? kFifoDelayUs : 0));
}

size_t LineQueue::TakeDue(uint64_t now, std::vector<uint8_t>* out) {
    out->clear();
    while (!queue_.empty() && queue_.front().at <= now) {
        out->push_back(queue_.front().byte);
        queue_.pop_front();
    }
    return out->size();
}

void LineQueue::Unget(const uint8_t* data, size_t n, uint64_t at) {
    for (size_t i = n; i > 0; --i) queue_.push_front({at, data[i - 1]});
}

void PtyOutput::Send(uint64_t at, const uint8_t* data, size_t n) {
    const uint64_t nowMs = ToMs(nowUs_);
    const uint64_t delayUs = at > nowMs ? (at - nowMs) * 1000 : 0;
    line_.Push(nowUs_ + delayUs, data, n);
}

bool PtyOutput::Flush(int fd, uint64_t now, std::string* error) {
    if (line_.TakeDue(now, &due_) == 0) return true;
    ssize_t w = ::write(fd, due_.data(), due_.size());
    if (w < 0) {
        line_.Unget(due_.data(), due_.size(), now);
        if (errno == EAGAIN || errno == EINTR) return false;
        *error = std::string("writing to the pseudo-terminal failed: ") + std::strerror(errno);
        return false;
    }
    written_ += static_cast<uint64_t>(w);
    line_.Unget(due_.data() + w, due_.size() - static_cast<size_t>(w), now);
    return static_cast<size_t>(w) == due_.size();
}

}  // namespace boxsim
