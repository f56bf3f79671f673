// What the parts of the simulated box share: its configuration, the fault
// plan as it fires, the flash, the line, the mode the boot code is in, and the
// record of what the tool sent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "box.h"
#include "faultplan.h"
#include "flashmodel.h"
#include "lineoutput.h"

namespace boxsim {

// What the tests read back: the tool's mistakes and the commands it sent.
struct Journal {
    std::vector<std::string> violations;
    std::vector<std::string> commands;
    int handshakeCount = 0;
    std::function<void(const std::string&)> commandListener;
};

struct BoxCore {
    BoxCore(const BoxConfig& config, std::vector<uint8_t> image);

    const BoxConfig cfg;
    FaultPlan faults;  // one-shot entries are removed as they fire
    FlashModel flash;
    LineOutput out;
    Journal journal;
    BoxMode mode = BoxMode::kIdle;
    // Set by "reboot": the boot code starts over at its command line.
    bool rebootPending = false;

    uint64_t Now() const { return out.Now(); }
    void Violation(std::string text) { journal.violations.push_back(std::move(text)); }
    void LogCommand(const std::string& text);
    // "move ID VALUE" on the flash; a VALUE other than 0 and the chunk's
    // offset is the tool's mistake. Returns the box's status code.
    uint32_t Move(uint32_t id, uint32_t value);
    // Called once data block `block` of a phase (counted from 1) has been
    // answered: the planned hang comes here.
    void BlockAnswered(uint32_t block);
    // Burns the staging image, with the planned inverted byte when the burn
    // reaches it; returns the burn length.
    uint32_t Burn();

    // One burn progress message per step (kilobytes burned so far, time after
    // the command); returns the time of the last one.
    template <typename Send>
    uint64_t ScheduleProgress(uint32_t total, uint64_t t, Send send) const {
        const uint32_t step = std::max<uint32_t>(cfg.burnBytesPerStep, 1024);
        for (uint64_t done = step; done < total; done += step) {
            t += cfg.burnStepMs;
            send(static_cast<uint32_t>(done / 1024), t);
        }
        t += cfg.burnStepMs;
        send(total / 1024, t);
        return t;
    }
};

}  // namespace boxsim
