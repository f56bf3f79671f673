// Fault soak: one run of the session against the simulated box, in-process
// or with the real programs on a pseudo-terminal. Each returns an empty string
// or the violation it found, and adds its figures to the totals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "faultplan.h"
#include "status.h"

namespace soak {

class SoakEvents;

struct Totals {
    int runs = 0, faults = 0, successes = 0, cleanFailures = 0, violations = 0;
    std::map<UpgradeStatus, int> failureCodes;
};

int CountFaults(const boxsim::FaultPlan& p);

// The draws of one run: the same seed gives the same run.
class Draws {
  public:
    explicit Draws(uint64_t seed) : rng_(seed) {}
    // From lo to hi, both included.
    uint32_t Pick(uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_);
    }

  private:
    std::mt19937_64 rng_;
};

// Runs of the session driver over the memory link and the virtual clock.
class MemorySoak {
  public:
    MemorySoak(std::filesystem::path dir, bool verbose);
    ~MemorySoak();
    MemorySoak(const MemorySoak&) = delete;
    MemorySoak& operator=(const MemorySoak&) = delete;

    std::string Run(uint64_t seed, bool packet, Totals& totals);

  private:
    std::filesystem::path dir_;
    bool verbose_;
    std::unique_ptr<SoakEvents> events_;
};

// One upgrade or dump by stbupgrade against stbsim with a fault plan; `bin`
// is the build directory that holds both programs.
std::string PtyRun(const std::filesystem::path& dir, const std::filesystem::path& bin,
                   uint64_t seed, bool packet, Totals& totals);

}  // namespace soak
