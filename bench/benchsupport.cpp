/*
 * Support for the benchmarks: time conversions, seeded test data, file writes, child processes
 * limited to an hour, and Sim, which starts stbsim on a written flash file, keeps the device path
 * it prints and reads its byte counters on demand. Any setup failure goes through Die and exits
 * with status 1.
 */
#include "benchsupport.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "chunk.h"
#include "imagebuilder.h"

namespace bench {

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Converts a byte count into the seconds it takes on the line at kBytesPerSecond.
double WireSeconds(uint64_t bytes) {
    return static_cast<double>(bytes) / kBytesPerSecond;
}

[[noreturn]] void Die(const std::string& text) {
    std::fprintf(stderr, "stbbench: %s\n", text.c_str());
    std::exit(1);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(n);
    // Each 64-bit draw fills eight bytes, low byte first; the inner bound trims the last draw, so
    // n = 10 takes two draws and uses two bytes of the second.
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return out;
}

// If /proc/loadavg cannot be read, the three fields stay empty and the result is just two spaces.
std::string LoadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    if (!imagebuilder::WriteFileBytes(path.string(), bytes, &error)) Die(error);
}

std::vector<uint8_t> ChainOfSize(uint32_t size) {
    imagebuilder::ChunkDesc c;
    c.id = kBootLoaderId;
    c.name = "bootloader";
    c.version = "BL1.0.3";
    c.time = "20240514 093012";
    // The chunk header is subtracted so that header plus data come to size bytes; size must be at
    // least kChunkHeaderSize.
    c.data = imagebuilder::MachineCodeBytes(size - kChunkHeaderSize, 7);
    return imagebuilder::BuildImage({c});
}

namespace {

// Programs run here never take this long; a hang ends the run.
constexpr double kChildLimitSeconds = 3600;

}  // namespace

childprocess::Child Spawn(const std::vector<std::string>& args, bool captureStdout,
                          const fs::path& stderrFile) {
    childprocess::Streams streams;
    // stdout is piped only when the caller reads it, as Sim does for the device line; otherwise it
    // is discarded. stderr always goes to the file.
    streams.out = captureStdout ? childprocess::Stream::kPipe : childprocess::Stream::kNull;
    streams.err = childprocess::Stream::kFile;
    streams.errFile = stderrFile.string();
    childprocess::Child child;
    std::string error;
    if (!childprocess::Start(args, streams, &child, &error)) Die(error);
    return child;
}

Finished RunChild(const std::vector<std::string>& args, const fs::path& stderrFile) {
    childprocess::Child c = Spawn(args, false, stderrFile);
    const childprocess::Outcome o = childprocess::Finish(c, kChildLimitSeconds);
    // A child killed at the limit ends the whole benchmark instead of giving a row with a
    // meaningless time.
    if (o.killed) Die(args[0] + " did not end within " + std::to_string(kChildLimitSeconds) + " s");
    return {o.exitCode, o.seconds, o.cpuSeconds};
}

Sim::Sim(const fs::path& stbsim, const fs::path& dir, const std::string& name,
         const std::vector<uint8_t>& flash, std::vector<std::string> extra)
    : stats_(dir / (name + ".stats")), log_(dir / (name + ".log")) {
    const fs::path flashPath = dir / (name + ".flash");
    WriteFile(flashPath, flash);
    std::vector<std::string> args = {stbsim.string(),  "--flash", flashPath.string(),
                                     "--pace",         "--baud",  std::to_string(kBaud),
                                     "--burn-step-ms", "1",       "--stats",
                                     stats_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = Spawn(args, true, log_);
    // The first stdout line must be a /dev/ path, kept as tty_; if it is not, the log file holds
    // stbsim's own account.
    const std::string line = childprocess::ReadLine(child_.out, 5000);
    if (line.rfind("/dev/", 0) != 0) Die("stbsim did not start; see " + log_.string());
    tty_ = line;
}

Sim::~Sim() {
    childprocess::Stop(child_, SIGTERM);
}

Counts Sim::Snapshot() {
    ::kill(child_.pid, SIGUSR1);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        Counts c;
        std::ifstream f(stats_);
        std::string key;
        uint64_t value = 0;
        // Unknown keys are ignored, and a key that is missing leaves its count at zero.
        while (f >> key >> value) {
            if (key == "in") c.in = value;
            if (key == "out") c.out = value;
            if (key == "seq") c.seq = value;
        }
        if (c.seq > lastSeq_) {
            lastSeq_ = c.seq;
            return c;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Die("stbsim wrote no stats to " + stats_.string());
}

}  // namespace bench
