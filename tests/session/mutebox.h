// A simulated box that goes mute in the middle of a phase while the line
// stays up: after a command starting with a prefix and a number of further
// bytes from the tool, it hears nothing and says nothing more.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "box.h"

namespace sessiontest {

class MuteBox : public boxsim::Peer {
  public:
    explicit MuteBox(boxsim::Box& box) : box_(box) {
        box_.SetCommandListener([this](const std::string& line) {
            if (!armed_ && !prefix_.empty() && line.rfind(prefix_, 0) == 0) armed_ = true;
        });
    }
    // Mute once `bytes` bytes have followed the first command starting with prefix.
    void MuteAfter(const std::string& prefix, uint64_t bytes) {
        prefix_ = prefix;
        bytes_ = bytes;
    }
    bool Muted() const { return muted_; }

    void OnReceive(const uint8_t* data, size_t n, uint64_t now, boxsim::Output& out) override {
        if (muted_) return;
        if (armed_) {
            const uint64_t room = bytes_ - counted_;
            if (n >= room) {
                muted_ = true;
                if (room > 0) box_.OnReceive(data, static_cast<size_t>(room), now, out);
                return;
            }
            counted_ += n;
        }
        box_.OnReceive(data, n, now, out);
    }
    void OnOpen(uint64_t now) override {
        if (!muted_) box_.OnOpen(now);
    }

  private:
    boxsim::Box& box_;
    std::string prefix_;
    uint64_t bytes_ = 0;
    uint64_t counted_ = 0;
    bool armed_ = false;
    bool muted_ = false;
};

}  // namespace sessiontest
