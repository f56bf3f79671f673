// What every benchmark needs: the line's figures, scratch files, stbsim on a
// pty with its byte counters, and the rows of the results table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "childprocess.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr uint32_t kBaud = 115200;
constexpr double kBytesPerSecond = kBaud / 11.0;
constexpr double kEfficiencyTarget = 0.98;
constexpr double kCpuTarget = 0.005;
constexpr double kConnectMarginS = 0.050;
constexpr size_t kDumpCapacity = 8u << 20;
constexpr char kReferenceEncoder[] = "/usr/bin/lzma_alone";

// Pauses the protocol prescribes (the tool may not shorten them).
constexpr double kHandshakeSleepS = 0.100;      // before each handshake attempt
constexpr double kQuerySleepS = 0.100;          // connect worker, before the query
constexpr double kRawCommandSleepS = 0.100;     // before every raw command but reboot
constexpr double kChunkSleepS = 0.100 + 0.500;  // around each chunk's transfer
constexpr double kWholeImageSleepS = 1.000;     // after a whole-image transfer

double Seconds(Clock::duration d);
double WireSeconds(uint64_t bytes);
[[noreturn]] void Die(const std::string& text);
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);
std::string LoadAverage();
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes);
// A flash whose chunk chain covers exactly `size` bytes: one boot loader chunk.
std::vector<uint8_t> ChainOfSize(uint32_t size);

struct Finished {
    int status = -1;
    double wall = 0;
    double cpu = 0;  // user + system seconds of the child
};
// Starts a program, its stdout on a pipe (captureStdout) or dropped, its
// stderr appended to stderrFile.
childprocess::Child Spawn(const std::vector<std::string>& args, bool captureStdout,
                          const fs::path& stderrFile);
// Runs a program to its end, its stderr appended to stderrFile.
Finished RunChild(const std::vector<std::string>& args, const fs::path& stderrFile);

struct Counts {
    uint64_t in = 0, out = 0, seq = 0;
};

// stbsim on a pty with the line paced; counts come from its stats file.
class Sim {
  public:
    Sim(const fs::path& stbsim, const fs::path& dir, const std::string& name,
        const std::vector<uint8_t>& flash, std::vector<std::string> extra);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    const std::string& Tty() const { return tty_; }
    // Asks for a fresh report and waits until it is written.
    Counts Snapshot();

  private:
    fs::path stats_, log_;
    childprocess::Child child_;
    std::string tty_;
    uint64_t lastSeq_ = 0;
};

struct Row {
    std::string group, name;
    double value = 0;
    std::string shown, target;
    bool hasTarget = true;
    bool pass = true;
    json detail;
};

}  // namespace bench
