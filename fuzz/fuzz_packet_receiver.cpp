// The packet receiver on an arbitrary byte stream from the line. Input: one
// pacing byte (low 2 bits: ms between bytes, 0 = all at once), a pause length
// (x16 ms) and its position (x8 bytes), then the stream. Every packet the
// receiver accepts must be in the stream as sent, fit its record, and carry
// a data CRC that matches.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crc32.h"
#include "libstate.h"
#include "memorylink.h"
#include "packet.h"

namespace {

[[noreturn]] void Violation(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

class StreamPeer : public boxsim::Peer {
  public:
    StreamPeer(const uint8_t* stream, size_t n, uint32_t gapMs, uint32_t pauseMs, size_t pauseAt)
        : stream_(stream), n_(n), gapMs_(gapMs), pauseMs_(pauseMs), pauseAt_(pauseAt) {}

    void OnReceive(const uint8_t*, size_t, uint64_t now, boxsim::Output& out) override {
        if (sent_) return;
        sent_ = true;
        uint64_t at = now;
        for (size_t i = 0; i < n_; ++i) {
            if (i == pauseAt_) at += pauseMs_;
            out.Send(at, stream_ + i, 1);
            at += gapMs_;
        }
    }

  private:
    const uint8_t* stream_;
    size_t n_;
    uint32_t gapMs_, pauseMs_;
    size_t pauseAt_;
    bool sent_ = false;
};

int32_t Log(int32_t, const char*, ...) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t* stream = data + 3;
    const size_t n = size - 3;
    StreamPeer peer(stream, n, data[0] & 3, data[1] * 16u, data[2] * 8u);
    boxsim::VirtualClock clock;
    boxsim::MemoryLink link(peer, clock);
    ResetLibraryStateForTests();
    SetLogCallback(&Log);
    link.Install();
    if (OpenPort(std::string("fuzz"), 115200, 2, 1) == 0) {
        const uint8_t poke = 0;
        Lib().port.Write(&poke, 1);  // the peer answers the first byte with the stream
        Packet packet;
        // Each receive consumes at least one byte or ends the stream with a time-out.
        for (size_t round = 0; round <= n + 1; ++round) {
            std::memset(&packet, 0xA5, sizeof packet);
            const UpgradeStatus r = ReceivePacket(packet, 1000);
            if (r == 27) break;
            if (r != 0) {
                if (r < 28 || r > 31) Violation("receive result outside 27..31");
                continue;
            }
            if (packet.length < 0 || packet.length > kPacketMaxLength) Violation("length");
            const bool blank = packet.blank != 0 && packet.type == PKT_DATA;
            const uint32_t travelled = blank ? 4 : static_cast<uint32_t>(packet.length);
            uint8_t header[kPacketHeaderSize];
            EncodePacketHeader(packet, header);
            // The header and the bytes that travelled must appear in the stream. A
            // blank block's CRC is overwritten by its 0xFF fill, so only the index is compared.
            std::vector<uint8_t> wire(header, header + kPacketHeaderSize);
            wire.insert(wire.end(), packet.data, packet.data + (blank ? 4 : travelled + 4));
            if (!memmem(stream, n, wire.data(), wire.size())) Violation("packet not in stream");
            if (!blank &&
                Crc32(kCrcStart, packet.data, travelled) != GetUint32BE(packet.data + travelled)) {
                Violation("data CRC");
            }
            if (blank) {
                for (int32_t i = 4; i < packet.length; ++i) {
                    if (packet.data[i] != 0xFF) Violation("blank block not 0xFF");
                }
            }
        }
    }
    ClosePort();
    boxsim::MemoryLink::Uninstall();
    return 0;
}
