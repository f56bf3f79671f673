#include "packetreceiver.h"

#include "textformat.h"
#include "types.h"

namespace boxsim {

namespace {

// A packet goes out in one write. A byte other than "H" after a pause is the
// tool typing at the command line again (a new handshake); without a pause it
// is the rest of a packet whose header was refused.
constexpr uint64_t kLineGapMs = 20;

}  // namespace

void PacketReceiver::Refuse() {
    pkt_.clear();
    discarding_ = true;
}

PacketReceiver::Result PacketReceiver::Take(uint8_t b, uint64_t gap, Packet* packet) {
    static const uint8_t kMagic[4] = {'H', 'E', 'A', 'D'};
    if (pkt_.empty()) {
        if (b == 'H') {
            pkt_.push_back(b);
            discarding_ = false;
        } else if (gap >= kLineGapMs) {
            // The tool is back at the command line (a new handshake after a
            // failed job).
            return Result::kCommandLine;
        } else if (!discarding_) {
            core_.Violation(FormatText("byte 0x%02X outside a packet", b));
            discarding_ = true;
        }
        return Result::kPending;
    }
    if (pkt_.size() < 4) {
        if (b == kMagic[pkt_.size()]) {
            pkt_.push_back(b);
            return Result::kPending;
        }
        core_.Violation(
            FormatText("%zu byte(s) of a packet magic not followed by \"HEAD\"", pkt_.size()));
        Refuse();
        if (b == 'H') pkt_.push_back(b);
        return Result::kPending;
    }
    pkt_.push_back(b);
    if (pkt_.size() == kHeaderSize) return HeaderComplete();
    if (pkt_.size() > kHeaderSize && pkt_.size() == want_) return DataComplete(packet);
    return Result::kPending;
}

PacketReceiver::Result PacketReceiver::HeaderComplete() {
    const uint32_t crc = GetUint32BE(pkt_.data() + 15);
    if (Crc(pkt_.data() + 4, 11) != crc) {
        core_.Violation("packet header CRC mismatch in what the tool sent");
        Refuse();
        return Result::kPending;
    }
    const uint32_t length = GetUint32BE(pkt_.data() + 11);
    if (length > kMaxPacketData) {
        core_.Violation(
            FormatText("packet announces %u data bytes, more than %u", length, kMaxPacketData));
        Refuse();
        return Result::kPending;
    }
    const bool blank = pkt_[5] != 0;
    if (blank) core_.Violation("the tool sent a packet with the blank flag set");
    const uint32_t n = blank && pkt_[4] == PKT_DATA ? 4 : length;
    want_ = kHeaderSize + n + 4;
    return Result::kPending;
}

PacketReceiver::Result PacketReceiver::DataComplete(Packet* packet) {
    const size_t n = want_ - kHeaderSize - 4;
    const uint8_t* d = pkt_.data() + kHeaderSize;
    if (Crc(d, n) != GetUint32BE(d + n)) {
        core_.Violation(
            FormatText("packet data CRC mismatch in a %s packet from the tool", TypeName(pkt_[4])));
        pkt_.clear();
        return Result::kPending;
    }
    packet->type = pkt_[4];
    packet->blank = pkt_[5];
    packet->seq = GetUint32BE(pkt_.data() + 6);
    packet->retry = pkt_[10];
    packet->length = GetUint32BE(pkt_.data() + 11);
    packet->data.assign(d, d + n);
    pkt_.clear();
    return Result::kPacket;
}

}  // namespace boxsim
