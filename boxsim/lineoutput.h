// The box's side of the line: when its bytes leave (answer latency, line rate,
// byte-by-byte delivery), packet framing with stray bytes in front, and a line
// that has gone dead or a box that has gone mute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memorylink.h"

namespace boxsim {

class LineOutput {
  public:
    // latencyMs before every answer; paceBytesPerMs 0 delivers at once;
    // bytewiseMs > 0 lets one byte leave every that many ms; strayBytes of
    // junk go before every packet.
    LineOutput(uint32_t latencyMs, double paceBytesPerMs, uint32_t bytewiseMs, uint32_t strayBytes);

    // The bytes being fed arrived at `now`; answers go to `out` until End().
    void Begin(Output* out, uint64_t now);
    void End() { out_ = nullptr; }
    uint64_t Now() const { return now_; }
    // A new session on the line: nothing is on its way any more.
    void Restart(uint64_t now) { lineFreeAt_ = static_cast<double>(now); }

    // How long the echo of a byte takes to reach the tool.
    double EchoMs() const;
    uint32_t LatencyMs() const { return latencyMs_; }

    void Emit(const std::vector<uint8_t>& bytes, uint64_t delayMs = 0);
    void EmitByte(uint8_t b, uint64_t delayMs = 0) { Emit(std::vector<uint8_t>{b}, delayMs); }
    // Frames one packet; a blank block announces the size of `data` but
    // carries only its 4-byte index.
    void EmitPacket(uint8_t type, const std::vector<uint8_t>& data, uint32_t seq, uint8_t retry,
                    bool blank = false, bool corrupt = false, uint64_t delayMs = 0);
    void EmitStatus(uint8_t status, uint32_t value, uint32_t seq, uint8_t retry,
                    bool corrupt = false, uint64_t delayMs = 0);

    // The line is dead for good: nothing goes out, nothing comes in.
    void Unplug() { unplugged_ = true; }
    bool Unplugged() const { return unplugged_; }
    // The box has hung with the line up: it says nothing until the line is
    // opened anew (the technician's power cycle).
    void Mute() { muted_ = true; }
    void Unmute() { muted_ = false; }
    bool Silent() const { return unplugged_ || muted_; }

  private:
    std::vector<uint8_t> Stray() const;

    const uint32_t latencyMs_;
    const double paceBytesPerMs_;
    const uint32_t bytewiseMs_;
    const uint32_t strayBytes_;
    Output* out_ = nullptr;
    uint64_t now_ = 0;
    double lineFreeAt_ = 0;
    bool unplugged_ = false;
    bool muted_ = false;
};

}  // namespace boxsim
