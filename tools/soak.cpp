// Fault soak: runs many upgrades and dumps per protocol generation through the
// real session driver against the simulated box, in-process over the memory
// link and the virtual clock, each with a fault plan drawn from its seed.
// Every run must either succeed with exactly the expected flash or dump file,
// or fail with a status text, leave the flash as it was (or fully written),
// write no partial dump file, and let a new connect succeed. Anything else
// (wrong data reported as success, a hang, a box left unusable, a protocol
// violation seen by the box) is a violation and makes the exit status 1.
//
//   soak [--runs N] [--pty N] [--seed S] [--generation 2|3|both] [--verbose]
// --pty N adds N runs per generation of stbupgrade against stbsim on a
// pseudo-terminal (real time, so far fewer).
// A failing run prints its seed; `soak --runs 1 --seed S --generation G`
// repeats it exactly.
#include "soak.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Options {
    int runs = 1000;
    int ptyRuns = 0;
    uint64_t firstSeed = 1;
    bool gen2 = true, gen3 = true, verbose = false;
};

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            o->runs = std::atoi(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            o->firstSeed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--generation" && i + 1 < argc) {
            const std::string g = argv[++i];
            o->gen2 = g == "2" || g == "both";
            o->gen3 = g == "3" || g == "both";
        } else if (a == "--pty" && i + 1 < argc) {
            o->ptyRuns = std::atoi(argv[++i]);
        } else if (a == "--verbose") {
            o->verbose = true;
        } else {
            std::fprintf(stderr,
                         "usage: soak [--runs N] [--pty N] [--seed S] [--generation 2|3|both] "
                         "[--verbose]\n");
            return false;
        }
    }
    return true;
}

void PrintTotals(const char* name, const soak::Totals& t, double secs) {
    std::printf("%-10s %6d %7d %9d %14d %10d %8.1f\n", name, t.runs, t.faults, t.successes,
                t.cleanFailures, t.violations, secs);
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The in-process runs of one generation; returns the violations.
int MemoryRuns(const Options& o, const fs::path& dir, bool packet) {
    soak::MemorySoak memory(dir, o.verbose);
    soak::Totals t;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < o.runs; ++r) {
        const std::string v = memory.Run(o.firstSeed + static_cast<uint64_t>(r), packet, t);
        if (!v.empty()) std::printf("VIOLATION %s\n", v.c_str());
    }
    PrintTotals(packet ? "3.0" : "2.0", t, SecondsSince(t0));
    std::string codes;
    for (const auto& [code, n] : t.failureCodes) {
        codes += " " + std::to_string(code) + ":" + std::to_string(n);
    }
    std::printf("%-10s clean failures by code:%s\n", "", codes.c_str());
    std::fflush(stdout);
    return t.violations;
}

// The same kind of runs with the real programs over a pseudo-terminal.
int PtyRuns(const Options& o, const fs::path& dir, const fs::path& bin, bool packet) {
    soak::Totals t;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < o.ptyRuns; ++r) {
        const std::string v =
            soak::PtyRun(dir, bin, o.firstSeed + static_cast<uint64_t>(r), packet, t);
        if (!v.empty()) std::printf("VIOLATION %s\n", v.c_str());
    }
    PrintTotals(packet ? "3.0 pty" : "2.0 pty", t, SecondsSince(t0));
    std::fflush(stdout);
    return t.violations;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) return 2;
    const fs::path dir = fs::temp_directory_path() / ("stb-soak-" + std::to_string(getpid()));
    int violations = 0;
    std::printf("%-10s %6s %7s %9s %14s %10s %8s\n", "generation", "runs", "faults", "successes",
                "clean-failures", "violations", "seconds");
    if (o.gen2) violations += MemoryRuns(o, dir, false);
    if (o.gen3) violations += MemoryRuns(o, dir, true);
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path();
    if (o.ptyRuns > 0 && (o.gen2 || o.gen3)) {
        if (!fs::exists(bin / "boxsim/stbsim") || !fs::exists(bin / "cli/stbupgrade")) {
            std::printf("pty runs skipped: stbsim or stbupgrade is not built beside soak\n");
        } else {
            if (o.gen2) violations += PtyRuns(o, dir, bin, false);
            if (o.gen3) violations += PtyRuns(o, dir, bin, true);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return violations == 0 ? 0 : 1;
}
