// The production line: CPU of stbupgrade in each data phase, eight boxes from
// one command, and box after box with --repeat. Every run reads the tool's
// --json-lines to know where each phase begins and ends.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include "bench.h"

namespace bench {

namespace {

// Whole-image job: the tool waits this long after the transfer (prescribed).
constexpr double kAfterDownloadSleepS = 1.0;
constexpr double kLineEfficiencyTarget = 0.97;
constexpr double kManyPortsCpuTarget = 0.02;
constexpr int kManyPorts = 8;

// User + system time of a running process so far, from /proc (clock ticks);
// -1 once it has gone.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces: count fields after its end.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// stbupgrade with --json-lines on a pipe: each line handed over as it comes.
struct LineRun {
    Finished finished;
    std::vector<json> lines;
};
LineRun RunWithLines(const std::vector<std::string>& args, const fs::path& stderrFile,
                     const std::function<void(pid_t, const json&)>& onLine) {
    childprocess::Child child = Spawn(args, true, stderrFile);
    LineRun run;
    std::string pending;
    char buffer[8192];
    for (;;) {
        pollfd p{child.out, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(child.out, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            json line = json::parse(pending.substr(0, nl), nullptr, false);
            pending.erase(0, nl + 1);
            if (!line.is_object()) continue;
            if (onLine) onLine(child.pid, line);
            run.lines.push_back(std::move(line));
        }
    }
    const childprocess::Outcome o = childprocess::Finish(child, 3600);
    run.finished = {o.exitCode, o.seconds, o.cpuSeconds};
    return run;
}

// A cache of transfer streams of its own (under XDG_CACHE_HOME for the tool):
// a fresh name measures the first box of an image, the same name again the
// boxes after it.
void UseCache(const fs::path& dir) {
    ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
}

std::string Percent(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f %%", 100 * share);
    return text;
}

}  // namespace

// CPU share of stbupgrade during each data phase (the step between its
// "step" line and the next one), through the command a user runs.
void Bench::PhaseCpu() {
    std::printf("CPU of stbupgrade per data phase (user+system / wall of the phase)\n");
    const auto [size, flash, image] = SampleBoxAndFirmware("phase-cpu.abs");
    struct Phase {
        std::string name, proto, command, step;
        std::vector<std::string> simArgs;
    };
    // The 3.0 transfer twice: compressing the image (its first box), then with
    // the stream the first left in the cache (every box after it).
    const Phase phases[] = {
        {"3.0 transfer, compressing", "3.0", "upgrade", "download", {}},
        {"3.0 transfer, stream cached", "3.0", "upgrade", "download", {}},
        {"3.0 dump", "3.0", "dump", "dump", {}},
        {"2.0 transfer", "2.0", "upgrade", "download", {}},
        {"2.0 block dump (0x21)", "2.0", "dump", "dump", {"--marker", "0x21"}},
        {"2.0 stream dump", "2.0", "dump", "dump", {}},
    };
    UseCache(dir_ / "phase-cpu-cache");
    for (const Phase& phase : phases) {
        if (Skip(phase.name)) continue;
        std::vector<std::string> simArgs = {"--proto", phase.proto};
        simArgs.insert(simArgs.end(), phase.simArgs.begin(), phase.simArgs.end());
        Sim sim(Stbsim(), dir_, Slug("cpu " + phase.name, size), flash, simArgs);
        const std::string target =
            phase.command == "upgrade" ? image.string() : (dir_ / "phase-cpu-dump.bin").string();
        // CPU and time at every step line: the phase is the step named.
        struct Mark {
            std::string step;
            Clock::time_point at;
            double cpu;
        };
        std::vector<Mark> marks;
        const LineRun run =
            RunWithLines({Stbupgrade().string(), phase.command, target, "--port", sim.Tty(),
                          "--config", Config().string(), "--json-lines"},
                         dir_ / "stbupgrade.log", [&](pid_t pid, const json& line) {
                             const std::string event = line.value("event", "");
                             if (event == "step" || event == "end")
                                 marks.push_back({event == "end" ? "end" : line.value("step", ""),
                                                  Clock::now(), ProcessCpuSeconds(pid)});
                         });
        // The last line may come as the process ends: its total is the end's figure.
        for (Mark& m : marks) {
            if (m.cpu < 0) m.cpu = run.finished.cpu;
        }
        double cpu = 0, wall = 0;
        for (size_t i = 0; i + 1 < marks.size(); ++i) {
            if (marks[i].step != phase.step) continue;
            cpu += marks[i + 1].cpu - marks[i].cpu;
            wall += Seconds(marks[i + 1].at - marks[i].at);
        }
        Row r;
        r.group = "cpu per phase";
        r.name = phase.name + " " + SizeText(size);
        r.value = wall > 0 ? cpu / wall : 1;
        char text[128];
        std::snprintf(text, sizeof text, "%s (%.2f s CPU in %.1f s)", Percent(r.value).c_str(), cpu,
                      wall);
        r.shown = text;
        r.target = "<= 0.5 %";
        r.pass = run.finished.status == 0 && wall > 0 && r.value <= kCpuTarget;
        r.detail = {{"phaseCpuSeconds", cpu},
                    {"phaseWallSeconds", wall},
                    {"commandCpuSeconds", run.finished.cpu},
                    {"commandWallSeconds", run.finished.wall},
                    {"status", run.finished.status},
                    {"clockTickSeconds", 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK))}};
        if (run.finished.status != 0) broken = true;
        AddRow(r);
    }
}

// Eight paced boxes flashed by one command: each port's line efficiency, the
// CPU of every stbupgrade process together, the workers' peak memory.
void Bench::ManyPorts() {
    std::printf("%d boxes from one command (stbupgrade upgrade --port ... x%d)\n", kManyPorts,
                kManyPorts);
    const auto [size, flash, image] = SampleBoxAndFirmware("many-ports.abs");
    std::vector<std::unique_ptr<Sim>> sims;
    std::vector<std::string> args = {Stbupgrade().string(), "upgrade", image.string(), "--config",
                                     Config().string(),     "--json"};
    for (int i = 0; i < kManyPorts; ++i) {
        sims.push_back(std::make_unique<Sim>(Stbsim(), dir_, "port" + std::to_string(i), flash,
                                             std::vector<std::string>{"--proto", "3.0"}));
        args.insert(args.end(), {"--port", sims.back()->Tty()});
    }
    // The first eight boxes of an image: it is compressed once, in this run.
    UseCache(dir_ / "many-ports-cache");
    std::vector<Counts> before;
    for (auto& s : sims) before.push_back(s->Snapshot());
    childprocess::Child child = Spawn(args, true, dir_ / "stbupgrade.log");
    const childprocess::Outcome outcome = childprocess::Finish(child, 3600);
    const json doc = json::parse(outcome.out, nullptr, false);
    if (!doc.is_object() || !doc["results"].is_array() ||
        doc["results"].size() != static_cast<size_t>(kManyPorts))
        Die("the " + std::to_string(kManyPorts) +
            "-port upgrade printed no document: " + outcome.out);

    // Prescribed pauses of one port: two handshakes, the query, the wait after the transfer.
    const double pauses = 2 * kHandshakeSleepS + kQuerySleepS + kAfterDownloadSleepS;
    double worst = 2;
    long peakKiB = 0;
    json ports = json::array();
    for (int i = 0; i < kManyPorts; ++i) {
        const Counts after = sims[i]->Snapshot();
        const json& result = doc["results"][i];
        const uint64_t bytes = after.in - before[i].in + after.out - before[i].out;
        const double seconds = result.value("seconds", 0.0);
        const double eff = seconds > 0 ? (WireSeconds(bytes) + pauses) / seconds : 0;
        worst = std::min(worst, eff);
        peakKiB = std::max<long>(peakKiB, result.value("peakMemoryKiB", 0L));
        ports.push_back({{"port", result["port"]},
                         {"ok", result["ok"]},
                         {"seconds", seconds},
                         {"bytes", bytes},
                         {"efficiency", eff},
                         {"peakMemoryKiB", result["peakMemoryKiB"]},
                         {"cpuSeconds", result["cpuSeconds"]}});
    }
    const bool ok = outcome.exitCode == 0;
    if (!ok) broken = true;
    char text[160];

    Row r;
    r.group = "many ports";
    r.name = "8 ports: worst line efficiency " + SizeText(size);
    r.value = worst;
    std::snprintf(text, sizeof text, "%.4f", worst);
    r.shown = text;
    r.target = ">= 0.97 each";
    r.pass = ok && worst >= kLineEfficiencyTarget;
    r.detail = {{"ports", ports}, {"pauseSeconds", pauses}, {"status", outcome.exitCode}};
    AddRow(r);

    r = Row();
    r.group = "many ports";
    r.name = "8 ports: CPU of all stbupgrade";
    r.value = outcome.cpuSeconds / outcome.seconds;
    std::snprintf(text, sizeof text, "%s (%.2f s CPU in %.1f s)", Percent(r.value).c_str(),
                  outcome.cpuSeconds, outcome.seconds);
    r.shown = text;
    r.target = "<= 2 % of one core";
    r.pass = ok && r.value <= kManyPortsCpuTarget;
    r.detail = {{"cpuSeconds", outcome.cpuSeconds}, {"wallSeconds", outcome.seconds}};
    AddRow(r);

    r = Row();
    r.group = "many ports";
    r.name = "8 ports: peak memory per worker";
    r.value = static_cast<double>(peakKiB);
    std::snprintf(text, sizeof text, "%.1f MiB (largest of 8)", peakKiB / 1024.0);
    r.shown = text;
    r.target = "reported";
    r.hasTarget = false;
    AddRow(r);
}

// Box after box on one port: the simulated box reboots into the next box (its
// boot code answers again); --repeat-gap 0 shows what the tool adds to the line.
void Bench::RepeatBoxes() {
    const int boxes = short_ ? 2 : 3;
    std::printf("--repeat: %d boxes in a row on one port\n", boxes);
    const auto [size, flash, image] = SampleBoxAndFirmware("repeat.abs");
    Sim sim(Stbsim(), dir_, "repeat", flash, {"--proto", "3.0"});
    UseCache(dir_ / "repeat-cache");
    const Counts before = sim.Snapshot();
    int ended = 0, failed = 0;
    Clock::time_point first{}, last{};
    const LineRun run = RunWithLines(
        {Stbupgrade().string(), "upgrade", image.string(), "--port", sim.Tty(), "--config",
         Config().string(), "--repeat", "--repeat-gap", "0", "--json-lines"},
        dir_ / "stbupgrade.log", [&](pid_t pid, const json& line) {
            const std::string event = line.value("event", "");
            if (event == "step" && first == Clock::time_point{}) first = Clock::now();
            if (event != "end" || ended >= boxes) return;
            if (!line.value("ok", false)) ++failed;
            last = Clock::now();
            if (++ended == boxes) ::kill(pid, SIGINT);
        });
    const Counts after = sim.Snapshot();
    const double seconds = Seconds(last - first);
    // What the line allows: every byte of every box at the line rate plus the pauses.
    const double pauses = 2 * kHandshakeSleepS + kQuerySleepS + kAfterDownloadSleepS;
    const double limitPerBox =
        WireSeconds(after.in - before.in + after.out - before.out) / std::max(1, ended) + pauses;
    Row r;
    r.group = "repeat";
    r.name = "--repeat boxes per hour " + SizeText(size);
    r.value = seconds > 0 ? ended * 3600 / seconds : 0;
    char text[160];
    std::snprintf(text, sizeof text, "%.1f/h (%d boxes in %.1f s)", r.value, ended, seconds);
    r.shown = text;
    std::snprintf(text, sizeof text, "line limit %.1f/h", 3600 / limitPerBox);
    r.target = text;
    r.hasTarget = false;
    r.detail = {{"boxes", ended},
                {"failed", failed},
                {"seconds", seconds},
                {"limitSecondsPerBox", limitPerBox},
                {"shareOfLimit", seconds > 0 ? ended * limitPerBox / seconds : 0},
                {"status", run.finished.status}};
    if (ended < boxes || failed > 0) broken = true;
    AddRow(r);
}

}  // namespace bench
