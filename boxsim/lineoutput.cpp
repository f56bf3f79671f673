/*
 * Schedules the box's output on the Output sink. Each write is delayed by the line latency, then
 * sent whole or spread byte by byte by pace or bytewise timing. Packets get optional stray junk, a
 * header with its own CRC, the data, and a data CRC. Begin must set the sink and the current time
 * first; without a sink, Emit drops everything.
 */
#include "lineoutput.h"

#include <algorithm>
#include <cmath>

#include "wireformat.h"

namespace boxsim {

LineOutput::LineOutput(uint32_t latencyMs, double paceBytesPerMs, uint32_t bytewiseMs,
                       uint32_t strayBytes)
    : latencyMs_(latencyMs),
      paceBytesPerMs_(paceBytesPerMs),
      bytewiseMs_(bytewiseMs),
      strayBytes_(strayBytes) {}

void LineOutput::Begin(Output* out, uint64_t now) {
    out_ = out;
    now_ = now;
}

double LineOutput::EchoMs() const {
    return latencyMs_ + bytewiseMs_ + (paceBytesPerMs_ > 0 ? 1.0 / paceBytesPerMs_ : 0.0);
}

void LineOutput::Emit(const std::vector<uint8_t>& bytes, uint64_t delayMs) {
    if (Silent() || bytes.empty() || out_ == nullptr) return;
    const uint64_t at = now_ + latencyMs_ + delayMs;
    double gap = 0;
    if (bytewiseMs_) {
        gap = bytewiseMs_;
    } else if (paceBytesPerMs_ > 0) {
        gap = 1.0 / paceBytesPerMs_;
    }
    if (gap <= 0) {
        out_->Send(at, bytes);
        return;
    }
    // Paced bytes never start before the previous write ends. For example, with a gap of 2 ms,
    // bytes due at 100 go out at 102 and 104.
    double t = std::max(static_cast<double>(at), lineFreeAt_);
    for (uint8_t b : bytes) {
        t += gap;
        out_->Send(static_cast<uint64_t>(std::ceil(t)), &b, 1);
    }
    lineFreeAt_ = t;
}

std::vector<uint8_t> LineOutput::Stray() const {
    // Traps for the hunt: partial magics, never "HEAD" itself.
    static const uint8_t kJunk[] = {'x',  'H', 'H', 'E', 0x00, 'H', 'E', 'A',
                                    0xFF, 'E', 'A', 'D', 'H',  'E', 'H', 'E'};
    std::vector<uint8_t> s;
    for (uint32_t i = 0; i < strayBytes_; ++i) s.push_back(kJunk[i % sizeof kJunk]);
    return s;
}

void LineOutput::EmitPacket(uint8_t type, const std::vector<uint8_t>& data, uint32_t seq,
                            uint8_t retry, bool blank, bool corrupt, uint64_t delayMs) {
    std::vector<uint8_t> p = Stray();
    const uint32_t lengthField = static_cast<uint32_t>(data.size());
    const std::vector<uint8_t>& wire =
        blank ? std::vector<uint8_t>(data.begin(), data.begin() + 4) : data;
    const size_t h = p.size();
    p.insert(p.end(), {'H', 'E', 'A', 'D', type, static_cast<uint8_t>(blank ? 1 : 0)});
    AppendBE(p, seq);
    p.push_back(retry);
    AppendBE(p, lengthField);
    // The header CRC covers 11 bytes after "HEAD": type, blank flag, 4-byte seq, retry and 4-byte
    // length.
    AppendBE(p, Crc(p.data() + h + 4, 11));
    p.insert(p.end(), wire.begin(), wire.end());
    uint32_t crc = Crc(wire);
    // Only the data CRC is altered; the header still checks out.
    if (corrupt) crc ^= 0x00A5005A;
    AppendBE(p, crc);
    Emit(p, delayMs);
}

void LineOutput::EmitStatus(uint8_t status, uint32_t value, uint32_t seq, uint8_t retry,
                            bool corrupt, uint64_t delayMs) {
    std::vector<uint8_t> d{status};
    AppendBE(d, value);
    EmitPacket(PKT_STATUS, d, seq, retry, false, corrupt, delayMs);
}

}  // namespace boxsim
