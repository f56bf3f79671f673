// Millisecond time source. Production uses the steady clock; tests install a
// virtual clock so that long protocol time-outs run instantly and deterministically.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Millisecond tick that wraps at 2^32; elapsed times are unsigned differences.
    virtual uint32_t TickMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};

// The process-wide clock used by the library.
Clock& GetClock();
// Installs a clock (nullptr restores the steady clock). Not thread-safe: call
// only while no worker runs.
void SetClock(Clock* clock);

}  // namespace platform
