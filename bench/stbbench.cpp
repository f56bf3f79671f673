// stbbench: measures the tool against stbsim --pace on a pseudo-terminal at
// 115200 baud, 11 bits per byte: line efficiency of every data phase, CPU of
// the stbupgrade process while it transfers, compression against the
// reference encoder, time to connect, image validation, and a transfer behind
// a USB adapter's latency timer (16 ms against 1 ms), an upgrade with
// --skip-unchanged against a whole one, the cost of verify, and the
// production line: CPU per phase, eight boxes from one command, box after box
// with --repeat. Prints a table
// with PASS/FAIL per target and writes the figures as JSON.
//
// Line efficiency = (ideal wire time + the pauses the protocol itself
// prescribes) / measured wall time. Ideal wire time counts every byte that
// crossed the line in both directions (stbsim's counters) at baud/11 bytes per
// second with zero turnaround. The figure without the pauses is listed too.
#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "upgradelib.h"

namespace {

using namespace bench;

struct Options {
    std::string binDir = STB_BENCH_BINARY_DIR;
    std::string outPath = "results.json";
    std::string workDir;
    bool shortMode = false;
    std::vector<std::string> only;
    std::vector<uint32_t> sizes;
    std::string match;

    bool Wanted(const std::string& group) const {
        return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
    }
};

void AddOptions(CLI::App& app, Options& o) {
    app.add_option("--bin-dir", o.binDir,
                   "build directory holding boxsim/stbsim and cli/stbupgrade");
    app.add_option("--out", o.outPath, "JSON file for the results");
    app.add_option("--work-dir", o.workDir, "scratch directory (default: a fresh one under /tmp)");
    app.add_flag("--short", o.shortMode, "tiny sizes: only shows that everything runs");
    app.add_option("--size", o.sizes, "data phase sizes in bytes (default 262144 1048576)");
    app.add_option("--match", o.match, "data phases whose name contains this text only");
    app.add_option(
        "--only", o.only,
        "groups to run: phases, latency, cpu, phase-cpu, ports, repeat, connect, compression, "
        "validation, skip, verify; sweep (settings study)");
}

fs::path ScratchDir(const Options& o) {
    fs::path dir = o.workDir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/stbbench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) Die("cannot create a scratch directory under /tmp");
        dir = tmpl;
    }
    fs::create_directories(dir);
    return dir;
}

void RunGroups(Bench& bench, const Options& o) {
    if (o.Wanted("connect")) bench.Connect();
    if (o.Wanted("compression")) bench.Compression();
    if (o.Wanted("validation")) bench.Validation();
    if (o.Wanted("cpu")) bench.Cpu();
    if (o.Wanted("phases")) bench.DataPhases();
    if (o.Wanted("latency")) bench.UsbLatency();
    if (o.Wanted("skip")) bench.SkipUnchanged();
    if (o.Wanted("verify")) bench.VerifyCost();
    if (o.Wanted("phase-cpu")) bench.PhaseCpu();
    if (o.Wanted("ports")) bench.ManyPorts();
    if (o.Wanted("repeat")) bench.RepeatBoxes();
    // Not part of a normal run: it takes minutes and has no target.
    if (std::find(o.only.begin(), o.only.end(), "sweep") != o.only.end()) bench.Sweep();
}

// The rows and the conditions of the run; returns the targets missed.
int WriteResults(const Bench& bench, const Options& o, const std::string& loadBefore,
                 double seconds) {
    json rows = json::array();
    int failed = 0;
    for (const Row& r : bench.rows) {
        if (r.hasTarget && !r.pass) ++failed;
        rows.push_back({{"group", r.group},
                        {"name", r.name},
                        {"value", r.value},
                        {"shown", r.shown},
                        {"target", r.target},
                        {"pass", r.hasTarget ? json(r.pass) : json(nullptr)},
                        {"detail", r.detail}});
    }
    json doc = {{"baud", kBaud},
                {"bitsPerByte", 11},
                {"short", o.shortMode},
                {"seconds", seconds},
                {"failedTargets", failed},
                {"loadAverageBefore", loadBefore},
                {"loadAverageAfter", LoadAverage()},
                {"rows", rows}};
    std::ofstream(o.outPath) << doc.dump(2) << "\n";
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Benchmarks of stbupgrade against stbsim --pace"};
    Options o;
    AddOptions(app, o);
    CLI11_PARSE(app, argc, argv);

    const fs::path dir = ScratchDir(o);
    // stbupgrade keeps compressed streams in the user's cache: every run starts without them.
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
    CollectLibraryLog();

    Bench bench(o.binDir, dir, o.shortMode);
    bench.sizes = o.sizes;
    bench.match = o.match;
    // Other work on the machine delays the simulated box and the tool alike.
    const std::string loadBefore = LoadAverage();
    if (std::strtod(loadBefore.c_str(), nullptr) > 1.0)
        std::printf("note: load average %s; figures suffer on a busy machine\n",
                    loadBefore.c_str());
    const auto t0 = Clock::now();
    RunGroups(bench, o);
    const int failed = WriteResults(bench, o, loadBefore, Seconds(Clock::now() - t0));
    std::printf("%d target(s) missed; results in %s\n", failed, o.outPath.c_str());
    if (o.workDir.empty()) fs::remove_all(dir);
    // Times never fail the run; a phase that did not complete does.
    return bench.broken ? 1 : 0;
}
