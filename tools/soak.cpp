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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Settings.h"
#include "UpgradeProcess.h"
#include "box.h"
#include "chunkselect.h"
#include "faultplan.h"
#include "imagebuilder.h"
#include "libstate.h"
#include "memorylink.h"
#include "status.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The user gives up on a job that shows only retry dots for this long (virtual).
constexpr uint64_t kUserPatienceMs = 15 * 60 * 1000;
// A job still running this long after the cancel is a hang (virtual).
constexpr uint64_t kCancelGraceMs = 60 * 1000;
// Wall-clock guard for a run that stops advancing time altogether.
constexpr auto kWallLimit = std::chrono::seconds(60);

enum class Job { kWholeUpgrade, kChunkUpgrade, kDumpAll, kDumpChunks };
const char* JobName(Job j) {
    switch (j) {
        case Job::kWholeUpgrade:
            return "whole-image upgrade";
        case Job::kChunkUpgrade:
            return "per-chunk upgrade";
        case Job::kDumpAll:
            return "whole dump";
        case Job::kDumpChunks:
            return "chunk dump";
    }
    return "?";
}

// Counts what the worker reports; the soak needs the end message and texts.
class Events : public SessionEvents {
  public:
    void Post(uint32_t message, uintptr_t wParam, intptr_t, std::string text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (message == WM_APP_JOB_DONE || message == WM_APP_CONNECT_DONE) {
            done_ = static_cast<int>(wParam);
        }
        if (message == WM_APP_LOG || message == WM_APP_STATUS) texts_ += text + "\n";
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = -1;
        texts_.clear();
    }
    int Done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    std::string Texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

  private:
    std::mutex mutex_;
    int done_ = -1;
    std::string texts_;
};

struct Totals {
    int runs = 0, faults = 0, successes = 0, cleanFailures = 0, violations = 0;
    std::map<UpgradeStatus, int> failureCodes;
};

int CountFaults(const boxsim::FaultPlan& p) {
    return static_cast<int>(p.dropReply.size() + p.corruptCrc.size() + p.status1.size()) +
           (p.strayBytes > 0) + (p.rejectRaw > 0) + (p.silentHandshakes > 0) +
           (p.busyBurnRounds > 0) + p.burnFail + (p.bytewiseMs > 0) + (p.versionMarker > 0) +
           p.blankBlocks + (p.unplugAfter > 0);
}

class Soak {
  public:
    Soak(fs::path dir, bool verbose) : dir_(std::move(dir)), verbose_(verbose) {}

    // One run; returns an empty string or the violation.
    std::string Run(uint64_t seed, bool packet, Totals& totals);

  private:
    // Starts the worker and plays the user: cancels after kUserPatienceMs of
    // virtual time. Returns false when the worker hung.
    bool Wait(CUpgradeProcess* p, boxsim::VirtualClock& clock) {
        const uint64_t start = clock.Now();
        const auto wallStart = std::chrono::steady_clock::now();
        bool cancelled = false;
        uint64_t cancelledAt = 0;
        auto cancelledWall = wallStart;
        while (p->GetState() != STATE_IDLE || events_.Done() < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const uint64_t spent = clock.Now() - start;
            if (!cancelled && spent > kUserPatienceMs) {
                p->SetCancel(1);
                cancelled = true;
                cancelledAt = clock.Now();
                cancelledWall = std::chrono::steady_clock::now();
            }
            // Virtual time runs far ahead of this loop, so the grace needs both clocks.
            const bool graceOver =
                cancelled && clock.Now() - cancelledAt > kCancelGraceMs &&
                std::chrono::steady_clock::now() - cancelledWall > std::chrono::seconds(2);
            if (graceOver || std::chrono::steady_clock::now() - wallStart > kWallLimit) {
                AbortPort();
                p->WaitForWorker();
                return false;
            }
        }
        p->WaitForWorker();
        return true;
    }

    fs::path dir_;
    bool verbose_;
    Events events_;
};

std::string Hex(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%X", v);
    return t;
}

std::string Soak::Run(uint64_t seed, bool packet, Totals& totals) {
    std::mt19937_64 rng(seed * 2654435761u + (packet ? 1 : 0));
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };

    // Flash and a newer image of the same layout (same chunk areas, new data).
    imagebuilder::SampleOptions o;
    o.size = pick(2, 6) * 16 * 1024;
    o.seed = pick(1, 1000000);
    const Bytes flash = imagebuilder::BuildSampleFlash(o);
    o.seed += 1;
    const Bytes image = imagebuilder::BuildSampleFlash(o);
    const auto oldChunks = imagebuilder::LocateChunks(flash);
    const auto newChunks = imagebuilder::LocateChunks(image);
    if (oldChunks.size() != newChunks.size()) return "setup: the images differ in layout";

    boxsim::BoxConfig config;
    config.generation = packet ? boxsim::Generation::k30 : boxsim::Generation::k20;
    config.faults = boxsim::FaultPlan::Random(seed);
    // A quarter of the runs also get a fault no tool can recover from.
    switch (pick(0, 11)) {
        case 0:
            config.faults.burnFail = true;
            break;
        case 1:
            config.faults.unplugAfter = pick(50, 40000);
            break;
        case 2: {
            static const char* const kWords[] = {"address", "move", "transfer", "dump", "burn"};
            config.faults.status1.push_back({pick(65536, 65542), 1, kWords[pick(0, 4)]});
            break;
        }
        default:
            break;
    }
    // A 2.0 box that claims 3.0 in "version -r" is served with packets, by design.
    if (!packet && config.faults.versionMarker >= 0x30) config.faults.versionMarker = 0x2F;
    totals.faults += CountFaults(config.faults);
    const Job job = static_cast<Job>(pick(0, 3));
    const bool format2Off = !packet && pick(0, 3) == 0;  // TransferFormat2=0: plain stream dumps

    std::string where = "seed " + std::to_string(seed) + " generation " + (packet ? "3" : "2") +
                        " " + JobName(job) + " faults \"" + config.faults.ToString() + "\"";
    if (verbose_) std::printf("run %s\n", where.c_str());

    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string imagePath = (dir_ / "new.bin").string();
    imagebuilder::WriteFileBytes(imagePath, image);
    {
        FILE* ini = std::fopen((dir_ / "Upgrade.ini").c_str(), "w");
        if (ini) {
            std::fprintf(ini, "[Config]\nTransferFormat2=%d\n", format2Off ? 0 : 1);
            std::fclose(ini);
        }
    }
    SetSettingsPath((dir_ / "Upgrade.ini").string());
    GetSerialSettings() = SerialSettings{};
    GetSerialSettings().Device = "soak-box";

    ResetLibraryStateForTests();
    boxsim::Box box(config, flash);
    boxsim::VirtualClock clock;
    boxsim::MemoryLink link(box, clock);
    link.Install();

    struct Cleanup {
        ~Cleanup() {
            CUpgradeProcess::Exit();
            boxsim::MemoryLink::Uninstall();
            ResetLibraryStateForTests();
        }
    } cleanup;

    CUpgradeProcess* p = CUpgradeProcess::Instance();
    p->SetSaveOnExit(false);
    p->SetEvents(&events_);
    p->Initialise();

    auto violation = [&](const std::string& what) {
        ++totals.violations;
        return where + ": " + what + "\n  messages: " + events_.Texts();
    };
    auto cleanFailure = [&](UpgradeStatus code, const char* step) -> std::string {
        if (StatusText(code) == nullptr && events_.Texts().empty()) {
            return violation(std::string(step) + " failed with code " + std::to_string(code) +
                             " and no message");
        }
        // The box must still take a new connect, unless its line is dead for good
        // or too slow for the time-outs (a byte every 2 ms cannot carry a 1 KiB packet).
        if (config.faults.unplugAfter == 0 && config.faults.bytewiseMs <= 1) {
            events_.Clear();
            if (p->StartConnect() != 1 || !Wait(p, clock)) return violation("reconnect hung");
            if (p->GetLastResult() != 0) {
                return violation("reconnect after a failed " + std::string(step) + " failed with " +
                                 std::to_string(p->GetLastResult()));
            }
        }
        ++totals.cleanFailures;
        ++totals.failureCodes[code];
        if (verbose_) std::printf("  %s failed cleanly with %d\n", step, code);
        return {};
    };

    // Connect and query.
    events_.Clear();
    if (p->StartConnect() != 1) return violation("connect refused");
    if (!Wait(p, clock)) return violation("connect hung");
    ++totals.runs;
    UpgradeStatus result = p->GetLastResult();
    if ((events_.Done() == 1) != (result == 0)) return violation("connect end message disagrees");
    if (result != 0) return cleanFailure(result, "connect");

    // Choose what the job does, through the same rules the select page uses.
    const ChunkTable& table = p->GetChunkTable();
    // The plain stream form (below 2.0) sends no range: a chunk dump gets the whole flash.
    const bool streamDump = p->GetProtocolVersion() < 0x20;
    p->ClearSelection();
    ChunkSelection* sel = p->GetSelectionTable();
    std::vector<uint32_t> chosen;
    Bytes expected = flash;
    const bool upgrade = job == Job::kWholeUpgrade || job == Job::kChunkUpgrade;
    p->SetOperateMode(upgrade ? kOperateUpgrade : kOperateDump);
    if (job == Job::kWholeUpgrade) {
        const ChunkCheckResult c =
            CheckChunkFile(kOperateUpgrade, kWholeImageRow, imagePath, table, p->GetBootVersion());
        if (!c.accepted) return violation("whole image refused: " + c.message);
        sel[kWholeImageEntry].path = imagePath;
        if (expected.size() < image.size()) expected.resize(image.size(), 0xFF);
        std::copy(image.begin(), image.end(), expected.begin());
    } else if (job == Job::kChunkUpgrade) {
        for (uint32_t i = 1; i < table.count && i < oldChunks.size(); ++i) {
            if (table.chunks[i].masked || pick(0, 1) == 0) continue;
            const ChunkCheckResult c = CheckChunkFile(kOperateUpgrade, static_cast<int>(i),
                                                      imagePath, table, p->GetBootVersion());
            if (!c.accepted)
                return violation("chunk " + std::to_string(i) + " refused: " + c.message);
            sel[i + 2] = {imagePath, c.fileOffset, c.length, c.hasHeader};
            chosen.push_back(i);
            const auto& at = oldChunks[i];
            std::copy(image.begin() + at.position, image.begin() + at.position + at.size,
                      expected.begin() + at.position);
        }
        if (chosen.empty()) {
            sel[3] = {imagePath, 0, 0, 0};  // chunk 1 alone
            const ChunkCheckResult c =
                CheckChunkFile(kOperateUpgrade, 1, imagePath, table, p->GetBootVersion());
            if (!c.accepted) return violation("chunk 1 refused: " + c.message);
            sel[3] = {imagePath, c.fileOffset, c.length, c.hasHeader};
            chosen.push_back(1);
            const auto& at = oldChunks[1];
            std::copy(image.begin() + at.position, image.begin() + at.position + at.size,
                      expected.begin() + at.position);
        }
    } else if (job == Job::kDumpAll) {
        sel[kWholeImageEntry].path = (dir_ / "all.dump").string();
    } else {
        for (uint32_t i = 0; i < table.count; ++i) {
            if (table.chunks[i].masked || pick(0, 2) != 0) continue;
            sel[i + 2].path = (dir_ / ("chunk" + std::to_string(i) + ".dump")).string();
            chosen.push_back(i);
        }
        if (chosen.empty()) {
            sel[2].path = (dir_ / "chunk0.dump").string();
            chosen.push_back(0);
        }
    }

    events_.Clear();
    if (p->StartJob() != 1) return violation("job refused");
    if (!Wait(p, clock)) return violation("job hung (still running after the user's cancel)");
    result = p->GetLastResult();
    // The job's end message carries the failed flag.
    if ((events_.Done() == 0) != (result == 0)) return violation("job end message disagrees");
    for (const std::string& v : box.Violations()) return violation("box saw: " + v);

    const Bytes now = box.Flash();
    if (upgrade) {
        Bytes got = now;
        got.resize(std::max(got.size(), expected.size()), 0xFF);
        const bool asExpected = got == expected;
        if (result == 0) {
            if (!asExpected) return violation("success reported, but the flash is not the image");
            if (box.BurnCount() != 1)
                return violation("success after " + std::to_string(box.BurnCount()) + " burns");
            ++totals.successes;
            return {};
        }
        if (now != flash && !asExpected) return violation("failure left a partly written flash");
        return cleanFailure(result, "upgrade");
    }

    // Dumps.
    if (box.BurnCount() != 0 || now != flash) return violation("a dump changed the flash");
    const uint32_t chain = box.ChainLength();
    auto expectRange = [&](uint32_t start, uint32_t length) {
        Bytes e(length, 0xFF);
        for (uint32_t k = 0; k < length && start + k < flash.size(); ++k) e[k] = flash[start + k];
        return e;
    };
    if (result != 0) {
        // Dumped files before the failing one are complete; the failing one is absent.
        for (uint32_t i : chosen) {
            const std::string path = sel[job == Job::kDumpAll ? kWholeImageEntry : i + 2].path;
            if (fs::exists(path)) {
                uint32_t start = 0, length = chain;
                if (job == Job::kDumpChunks && !streamDump) ChunkDumpRange(table, i, start, length);
                Bytes got;
                imagebuilder::ReadFileBytes(path, got);
                if (got != expectRange(start, length))
                    return violation("failed dump left a wrong file " + path);
            }
        }
        return cleanFailure(result, "dump");
    }
    if (job == Job::kDumpAll) chosen = {0};
    for (uint32_t i : chosen) {
        const std::string path = sel[job == Job::kDumpAll ? kWholeImageEntry : i + 2].path;
        uint32_t start = 0, length = chain;
        // The plain stream form sends no range: every chunk dump holds the whole flash.
        if (job == Job::kDumpChunks && !streamDump && !ChunkDumpRange(table, i, start, length)) {
            return violation("no dump range for chunk " + std::to_string(i));
        }
        Bytes got;
        if (!imagebuilder::ReadFileBytes(path, got))
            return violation("success without dump file " + path);
        if (got != expectRange(start, length)) {
            return violation("success reported, but " + path + " differs from the flash (" +
                             std::to_string(got.size()) + " bytes, expected " +
                             std::to_string(length) + " from " + Hex(start) + ")");
        }
    }
    ++totals.successes;
    return {};
}

// ---- pty variant: stbupgrade against stbsim, the real programs on a pty ----

struct Child {
    pid_t pid = -1;
    int err = -1;
};

Child Spawn(const std::vector<std::string>& args, bool captureErr) {
    int err[2] = {-1, -1};
    if (captureErr && pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(captureErr ? err[1] : null, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (captureErr) close(err[1]);
    return {pid, err[0]};
}

// Waits for the child; kills it after limitSeconds. Returns the exit status
// (128 + signal when killed) and what it wrote on stderr.
int Finish(Child& c, int limitSeconds, std::string* err) {
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        if (c.err >= 0) {
            pollfd f = {c.err, POLLIN, 0};
            if (poll(&f, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(c.err, buf, sizeof buf);
                if (n > 0 && err) err->append(buf, static_cast<size_t>(n));
                if (n <= 0) {
                    close(c.err);
                    c.err = -1;
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (waitpid(c.pid, &status, WNOHANG) == c.pid) break;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(limitSeconds)) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            break;
        }
    }
    if (c.err >= 0) close(c.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One upgrade or dump by the command-line tool against stbsim with a fault plan.
std::string PtyRun(const fs::path& dir, const fs::path& bin, uint64_t seed, bool packet,
                   Totals& totals) {
    std::mt19937_64 rng(seed * 40503u + (packet ? 7 : 3));
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    imagebuilder::SampleOptions o;
    o.size = 64 * 1024;
    o.seed = pick(1, 1000000);
    const Bytes flash = imagebuilder::BuildSampleFlash(o);
    o.seed += 1;
    const Bytes image = imagebuilder::BuildSampleFlash(o);
    const auto chain = imagebuilder::LocateChunks(flash);
    const uint32_t chainLength = chain.back().position + chain.back().size;

    boxsim::FaultPlan plan = boxsim::FaultPlan::Random(seed);
    // Real time here: keep the slow faults short.
    plan.busyIntervalMs = std::min<uint32_t>(plan.busyIntervalMs, 300);
    plan.bytewiseMs = 0;
    if (!packet && plan.versionMarker >= 0x30) plan.versionMarker = 0x2F;
    if (pick(0, 5) == 0) plan.burnFail = true;
    totals.faults += CountFaults(plan);
    const bool upgrade = pick(0, 1) == 0;
    const std::string where = "pty seed " + std::to_string(seed) + " generation " +
                              (packet ? "3" : "2") + (upgrade ? " upgrade" : " dump") +
                              " faults \"" + plan.ToString() + "\"";

    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string flashPath = (dir / "flash.bin").string();
    const std::string imagePath = (dir / "new.bin").string();
    const std::string dumpPath = (dir / "dump.bin").string();
    const std::string tty = (dir / "ttyBOX").string();
    imagebuilder::WriteFileBytes(flashPath, flash);
    imagebuilder::WriteFileBytes(imagePath, image);

    std::vector<std::string> simArgs = {(bin / "boxsim/stbsim").string(),
                                        "--proto",
                                        packet ? "3.0" : "2.0",
                                        "--flash",
                                        flashPath,
                                        "--link",
                                        tty,
                                        "--burn-step-ms",
                                        "20"};
    if (!plan.Empty()) {
        simArgs.push_back("--fault");
        simArgs.push_back(plan.ToString());
    }
    Child sim = Spawn(simArgs, false);
    for (int i = 0; i < 200 && !fs::exists(tty); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ++totals.runs;
    auto violation = [&](const std::string& what, const std::string& err) {
        ++totals.violations;
        return where + ": " + what + "\n  stderr: " + err;
    };
    std::vector<std::string> args = {(bin / "cli/stbupgrade").string(),
                                     upgrade ? "upgrade" : "dump",
                                     upgrade ? imagePath : dumpPath,
                                     "--port",
                                     tty,
                                     "--config",
                                     (dir / "Upgrade.ini").string(),
                                     "--quiet"};
    Child tool = Spawn(args, true);
    std::string err;
    const int code = Finish(tool, 180, &err);
    kill(sim.pid, SIGTERM);
    Finish(sim, 10, nullptr);

    if (code >= 128)
        return violation("the tool crashed or hung (status " + std::to_string(code) + ")", err);
    Bytes now, dumped;
    imagebuilder::ReadFileBytes(flashPath, now);
    Bytes expected = flash;
    std::copy(image.begin(), image.end(), expected.begin());
    if (code == 0) {
        if (upgrade && now != expected)
            return violation("success, but the flash is not the image", err);
        if (!upgrade) {
            imagebuilder::ReadFileBytes(dumpPath, dumped);
            if (dumped != Bytes(flash.begin(), flash.begin() + chainLength)) {
                return violation("success, but the dump differs from the flash", err);
            }
        }
        ++totals.successes;
        return {};
    }
    if (err.find("(code ") == std::string::npos)
        return violation("failure without a status text", err);
    if (now != flash && now != expected)
        return violation("failure left a partly written flash", err);
    if (!upgrade && fs::exists(dumpPath)) return violation("failed dump left a file", err);
    ++totals.cleanFailures;
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 1000;
    int ptyRuns = 0;
    uint64_t firstSeed = 1;
    bool gen2 = true, gen3 = true, verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            firstSeed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--generation" && i + 1 < argc) {
            const std::string g = argv[++i];
            gen2 = g == "2" || g == "both";
            gen3 = g == "3" || g == "both";
        } else if (a == "--pty" && i + 1 < argc) {
            ptyRuns = std::atoi(argv[++i]);
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr,
                         "usage: soak [--runs N] [--pty N] [--seed S] [--generation 2|3|both] "
                         "[--verbose]\n");
            return 2;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("stb-soak-" + std::to_string(getpid()));
    Soak soak(dir, verbose);
    int violations = 0;
    std::printf("%-10s %6s %7s %9s %14s %10s %8s\n", "generation", "runs", "faults", "successes",
                "clean-failures", "violations", "seconds");
    for (int g = 0; g < 2; ++g) {
        const bool packet = g == 1;
        if ((packet && !gen3) || (!packet && !gen2)) continue;
        Totals t;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < runs; ++r) {
            const std::string v = soak.Run(firstSeed + static_cast<uint64_t>(r), packet, t);
            if (!v.empty()) std::printf("VIOLATION %s\n", v.c_str());
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-10s %6d %7d %9d %14d %10d %8.1f\n", packet ? "3.0" : "2.0", t.runs, t.faults,
                    t.successes, t.cleanFailures, t.violations, secs);
        std::string codes;
        for (const auto& [code, n] : t.failureCodes) {
            codes += " " + std::to_string(code) + ":" + std::to_string(n);
        }
        std::printf("%-10s clean failures by code:%s\n", "", codes.c_str());
        std::fflush(stdout);
        violations += t.violations;
    }
    // The same kind of runs with the real programs over a pseudo-terminal.
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path();
    for (int g = 0; g < 2 && ptyRuns > 0; ++g) {
        const bool packet = g == 1;
        if ((packet && !gen3) || (!packet && !gen2)) continue;
        if (!fs::exists(bin / "boxsim/stbsim") || !fs::exists(bin / "cli/stbupgrade")) {
            std::printf("pty runs skipped: stbsim or stbupgrade is not built beside soak\n");
            break;
        }
        Totals t;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < ptyRuns; ++r) {
            const std::string v = PtyRun(dir, bin, firstSeed + static_cast<uint64_t>(r), packet, t);
            if (!v.empty()) std::printf("VIOLATION %s\n", v.c_str());
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-10s %6d %7d %9d %14d %10d %8.1f\n", packet ? "3.0 pty" : "2.0 pty", t.runs,
                    t.faults, t.successes, t.cleanFailures, t.violations, secs);
        std::fflush(stdout);
        violations += t.violations;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return violations == 0 ? 0 : 1;
}
