// The 3.0 boot code's packet receiver: hunts for "HEAD", checks the header and
// data CRCs, and hands on whole packets. Everything it has to refuse is a
// mistake of the tool and is recorded as such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "boxcore.h"
#include "wireformat.h"

namespace boxsim {

class PacketReceiver {
  public:
    explicit PacketReceiver(BoxCore& core) : core_(core) {}

    enum class Result {
        kPending,      // the byte was taken; no packet yet
        kPacket,       // *packet holds a whole, checked packet
        kCommandLine,  // the tool is back at the command line: the byte is typed there
    };
    // A byte that arrived `gap` ms after the one before.
    Result Take(uint8_t b, uint64_t gap, Packet* packet);
    // Drops a packet begun.
    void Clear() { pkt_.clear(); }

  private:
    void Refuse();
    Result HeaderComplete();
    Result DataComplete(Packet* packet);

    BoxCore& core_;
    std::vector<uint8_t> pkt_;
    size_t want_ = 0;
    bool discarding_ = false;  // skipping the rest of a refused packet
};

}  // namespace boxsim
