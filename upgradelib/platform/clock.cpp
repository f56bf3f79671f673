/*
 * Supplies the library's millisecond clock: a steady-clock implementation by default, or the one
 * installed by SetClock until nullptr restores it.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace platform {

namespace {

class SteadyClock : public Clock {
  public:
    uint32_t TickMs() override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        // The steady clock's epoch is unspecified, so only differences between ticks mean
        // anything.
        return static_cast<uint32_t>(ms.count());  // wraps at 2^32 like a tick counter
    }
    void SleepMs(uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

SteadyClock& Steady() {
    // Built on first use and kept for the whole process.
    static SteadyClock clock;
    return clock;
}

Clock* g_clock = nullptr;

}  // namespace

Clock& GetClock() {
    return g_clock != nullptr ? *g_clock : Steady();
}

void SetClock(Clock* clock) {
    g_clock = clock;
}

}  // namespace platform
