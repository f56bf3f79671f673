// stbsim's two directions of the line, timed in microseconds: each byte is
// due one character time after the one before it, and the box's output can
// pass a USB serial adapter on its way to the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "memorylink.h"

namespace boxsim {

// The box model keeps milliseconds.
inline uint64_t ToMs(uint64_t us) {
    return us / 1000;
}

// Bytes on one direction of the line (gapUs 0: no line rate, due at once).
// With adapterLatencyUs > 0 they then wait in an FTDI-like adapter: it hands
// its 62-byte packet buffer to the host when the buffer fills, and otherwise
// when its latency timer fires, every adapterLatencyUs.
class LineQueue {
  public:
    explicit LineQueue(double gapUs, uint64_t adapterLatencyUs = 0)
        : gapUs_(gapUs), latencyUs_(adapterLatencyUs) {}

    void Push(uint64_t at, const uint8_t* data, size_t n);
    void Clear(uint64_t now);
    bool Empty() const { return queue_.empty(); }
    // When the bytes due so far should be handed on.
    uint64_t WakeAt() const;
    // Takes the bytes due at now off the queue.
    size_t TakeDue(uint64_t now, std::vector<uint8_t>* out);
    // Puts back bytes that a short write left over.
    void Unget(const uint8_t* data, size_t n, uint64_t at);

  private:
    struct Item {
        uint64_t at;
        uint8_t byte;
    };
    // When a byte off the line at `wire` reaches the host through the adapter.
    void Adapt(uint64_t wire, uint8_t byte);

    double gapUs_;
    uint64_t latencyUs_;
    double freeAt_ = 0;
    std::deque<Item> queue_;
    // The adapter: bytes in its buffer, and when its timer next fires.
    size_t buffered_ = 0;
    uint64_t tickAt_ = 0;
};

// Bytes the box has scheduled, released to the pty when their time comes.
class PtyOutput : public Output {
  public:
    explicit PtyOutput(double gapUs, uint64_t adapterLatencyUs = 0)
        : line_(gapUs, adapterLatencyUs) {}

    // The box schedules in ms after the `now` it was given; keep the
    // microseconds of that moment.
    void SetNow(uint64_t nowUs) { nowUs_ = nowUs; }
    void Send(uint64_t at, const uint8_t* data, size_t n) override;
    void Clear(uint64_t now) { line_.Clear(now); }
    bool Empty() const { return line_.Empty(); }
    uint64_t WakeAt() const { return line_.WakeAt(); }
    uint64_t Written() const { return written_; }

    // Writes what is due; false when the pty would block with bytes still due.
    bool Flush(int fd, uint64_t now, std::string* error);

  private:
    LineQueue line_;
    uint64_t nowUs_ = 0;
    uint64_t written_ = 0;
    std::vector<uint8_t> due_;
};

}  // namespace boxsim
