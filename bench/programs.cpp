// The programs as a user runs them: time to connect and query, and the CPU
// that stbupgrade takes while it transfers.
#include <algorithm>
#include <cstdio>

#include "bench.h"

namespace bench {

// CPU of stbupgrade over a transfer without compression (protocol 2.0).
void Bench::Cpu() {
    std::printf("CPU of stbupgrade while transferring (user+system / wall)\n");
    const uint32_t size = ProgramSize();
    const std::vector<uint8_t> flash = SampleFlash(size);
    const fs::path image = dir_ / "whole-image.bin";
    WriteFile(image, flash);
    Sim sim(Stbsim(), dir_, "cpu", flash, {"--proto", "2.0"});
    const Counts before = sim.Snapshot();
    const Finished f =
        RunChild({Stbupgrade().string(), "upgrade", image.string(), "--port", sim.Tty(), "--config",
                  Config().string(), "-q", "--log-file", (dir_ / "run.log").string()},
                 dir_ / "stbupgrade.log");
    const Counts after = sim.Snapshot();
    Row r;
    r.group = "cpu";
    r.name = "2.0 whole-image upgrade " + SizeText(size);
    r.value = f.cpu / f.wall;
    char text[128];
    std::snprintf(text, sizeof text, "%.3f %% (%.3f s CPU in %.1f s)", 100 * r.value, f.cpu,
                  f.wall);
    r.shown = text;
    r.target = "<= 0.5 %";
    r.pass = f.status == 0 && r.value <= kCpuTarget;
    r.detail = {{"cpuSeconds", f.cpu},
                {"wallSeconds", f.wall},
                {"share", r.value},
                {"status", f.status},
                {"bytesToBox", after.in - before.in},
                {"bytesFromBox", after.out - before.out}};
    if (f.status != 0) broken = true;
    AddRow(r);
}

void Bench::Connect() {
    std::printf(
        "time to connect (process start to the end of the query) against the prescribed "
        "pauses + line time + 50 ms\n");
    const std::vector<uint8_t> flash = SampleFlash(1024 * 1024);
    // 3.0: the handshake's sleep and the worker's sleep before the query;
    // 2.0 adds the raw command's sleep before "version -r".
    AddConnectRow("3.0", kHandshakeSleepS + kQuerySleepS, MeasureConnect("3.0", flash));
    AddConnectRow("2.0", kHandshakeSleepS + kQuerySleepS + kRawCommandSleepS,
                  MeasureConnect("2.0", flash));
}

// `stbupgrade info` against one box, seven times (once in the short mode).
Bench::ConnectRuns Bench::MeasureConnect(const std::string& proto,
                                         const std::vector<uint8_t>& flash) {
    Sim sim(Stbsim(), dir_, "connect-" + proto, flash, {"--proto", proto});
    ConnectRuns runs;
    for (int i = 0; i < (short_ ? 1 : 7); ++i) {
        const Counts before = sim.Snapshot();
        const Finished f =
            RunChild({Stbupgrade().string(), "info", "--port", sim.Tty(), "--config",
                      Config().string(), "-q", "--log-file", (dir_ / "run.log").string()},
                     dir_ / "stbupgrade.log");
        const Counts after = sim.Snapshot();
        runs.bytes = after.in - before.in + after.out - before.out;
        runs.walls.push_back(f.wall);
        if (f.status != 0) runs.status = f.status;
    }
    std::sort(runs.walls.begin(), runs.walls.end());
    return runs;
}

void Bench::AddConnectRow(const std::string& proto, double pauses, const ConnectRuns& runs) {
    const double median = runs.walls[runs.walls.size() / 2];
    const double wire = WireSeconds(runs.bytes);
    Row r;
    r.group = "connect";
    r.name = "connect and query " + proto;
    r.value = median;
    char text[128];
    std::snprintf(text, sizeof text, "%.0f ms (median of %zu)", median * 1000, runs.walls.size());
    r.shown = text;
    // The replies of the query alone take about 90 ms of line time at
    // this rate, so the limit counts the line time as well.
    std::snprintf(text, sizeof text, "<= %.0f+%.0f+50 ms", pauses * 1000, wire * 1000);
    r.target = text;
    r.pass = runs.status == 0 && median <= pauses + wire + kConnectMarginS;
    r.detail = {{"medianSeconds", median},
                {"runs", runs.walls},
                {"pauseSeconds", pauses},
                {"wireSeconds", wire},
                {"bytes", runs.bytes},
                {"status", runs.status},
                {"limitSeconds", pauses + wire + kConnectMarginS},
                {"literalLimitSeconds", pauses + kConnectMarginS}};
    if (runs.status != 0) broken = true;
    AddRow(r);
}

}  // namespace bench
