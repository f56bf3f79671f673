// stbbench: measures the tool against stbsim --pace on a pseudo-terminal at
// 115200 baud, 11 bits per byte: line efficiency of every data phase, CPU of
// the stbupgrade process while it transfers, compression against the
// reference encoder, time to connect and image validation. Prints a table
// with PASS/FAIL per target and writes the figures as JSON.
//
// Line efficiency = (ideal wire time + the pauses the protocol itself
// prescribes) / measured wall time. Ideal wire time counts every byte that
// crossed the line in both directions (stbsim's counters) at baud/11 bytes per
// second with zero turnaround. The figure without the pauses is listed too.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compress.h"
#include "imagebuilder.h"
#include "upgradelib.h"

extern char** environ;

namespace {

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

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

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
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return out;
}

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

// A flash whose chunk chain covers exactly `size` bytes: one boot loader chunk.
std::vector<uint8_t> ChainOfSize(uint32_t size) {
    imagebuilder::ChunkDesc c;
    c.id = kBootLoaderId;
    c.name = "bootloader";
    c.version = "BL1.0.3";
    c.time = "20240514 093012";
    c.data = imagebuilder::MachineCodeBytes(size - kChunkHeaderSize, 7);
    return imagebuilder::BuildImage({c});
}

// .text of the ELF programs in /usr/bin, in name order, up to `size` bytes.
std::vector<uint8_t> MachineCodeFromSystem(size_t size) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/bin", ec)) {
        if (e.is_regular_file(ec)) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> out;
    for (const fs::path& f : files) {
        if (out.size() >= size) break;
        std::vector<uint8_t> bytes;
        if (!imagebuilder::ReadFileBytes(f.string(), bytes) || bytes.size() < sizeof(Elf64_Ehdr))
            continue;
        Elf64_Ehdr eh;
        std::memcpy(&eh, bytes.data(), sizeof eh);
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
            continue;
        if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
            eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > bytes.size() ||
            eh.e_shstrndx >= eh.e_shnum)
            continue;
        auto section = [&](size_t i) {
            Elf64_Shdr sh;
            std::memcpy(&sh, bytes.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
            return sh;
        };
        const Elf64_Shdr names = section(eh.e_shstrndx);
        for (size_t i = 0; i < eh.e_shnum; ++i) {
            const Elf64_Shdr sh = section(i);
            if (sh.sh_type != SHT_PROGBITS || names.sh_offset + sh.sh_name + 6 > bytes.size())
                continue;
            if (std::strncmp(
                    reinterpret_cast<const char*>(bytes.data() + names.sh_offset + sh.sh_name),
                    ".text", 6) != 0)
                continue;
            if (sh.sh_offset + sh.sh_size > bytes.size()) break;
            const size_t take = std::min<size_t>(sh.sh_size, size - out.size());
            out.insert(out.end(), bytes.begin() + static_cast<long>(sh.sh_offset),
                       bytes.begin() + static_cast<long>(sh.sh_offset + take));
            break;
        }
    }
    if (out.size() < size)
        Die("found only " + std::to_string(out.size()) +
            " bytes of machine code in /usr/bin; need " + std::to_string(size));
    return out;
}

// A child process; stdout optionally captured through a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Spawn(const std::vector<std::string>& args, bool captureStdout, const fs::path& stderrFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipeFd[2] = {-1, -1};
    if (captureStdout) {
        if (::pipe2(pipeFd, O_CLOEXEC) != 0) Die("pipe failed");
        posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    if (::posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        Die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (captureStdout) {
        ::close(pipeFd[1]);
        c.out = pipeFd[0];
    }
    return c;
}

struct Finished {
    int status = -1;
    double wall = 0;
    double cpu = 0;  // user + system seconds of the child
};

Finished RunChild(const std::vector<std::string>& args, const fs::path& stderrFile) {
    const auto t0 = Clock::now();
    Child c = Spawn(args, false, stderrFile);
    int status = 0;
    rusage ru{};
    if (::wait4(c.pid, &status, 0, &ru) != c.pid) Die("wait for " + args[0] + " failed");
    Finished f;
    f.wall = Seconds(Clock::now() - t0);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return f;
}

struct Counts {
    uint64_t in = 0, out = 0, seq = 0;
};

// stbsim on a pty with the line paced; counts come from its stats file.
class Sim {
  public:
    Sim(const fs::path& stbsim, const fs::path& dir, const std::string& name,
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
        std::string line;
        char ch = 0;
        pollfd p{child_.out, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(child_.out, &ch, 1) == 1 && ch != '\n')
            line.push_back(ch);
        if (line.rfind("/dev/", 0) != 0) Die("stbsim did not start; see " + log_.string());
        tty_ = line;
    }
    ~Sim() {
        if (child_.pid > 0) {
            ::kill(child_.pid, SIGTERM);
            ::waitpid(child_.pid, nullptr, 0);
        }
        if (child_.out >= 0) ::close(child_.out);
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    const std::string& Tty() const { return tty_; }

    // Asks for a fresh report and waits until it is written.
    Counts Snapshot() {
        ::kill(child_.pid, SIGUSR1);
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            Counts c;
            std::ifstream f(stats_);
            std::string key;
            uint64_t value = 0;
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

  private:
    fs::path stats_, log_;
    Child child_;
    std::string tty_;
    uint64_t lastSeq_ = 0;
};

// Library log lines of the phase being measured: retries show up here.
std::string g_log;
int32_t CollectLog(int32_t level, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_log += "[" + std::to_string(level) + "]" + line;
    return 0;
}

// When each progress report came: a slow block stands out.
std::vector<Clock::time_point> g_progressAt;
void NoProgress(int32_t) {
    g_progressAt.push_back(Clock::now());
}

json BlockGaps(Clock::time_point start) {
    std::vector<double> gaps;
    Clock::time_point last = start;
    for (const auto& t : g_progressAt) {
        gaps.push_back(Seconds(t - last) * 1000);
        last = t;
    }
    if (gaps.empty()) return nullptr;
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    return {{"reports", gaps.size()},
            {"firstMs", gaps.front()},
            {"medianMs", sorted[sorted.size() / 2]},
            {"maxMs", sorted.back()}};
}
int32_t NoCancel() {
    return 0;
}

struct Row {
    std::string group, name;
    double value = 0;
    std::string shown, target;
    bool hasTarget = true;
    bool pass = true;
    json detail;
};

class Bench {
  public:
    Bench(fs::path bin, fs::path dir, bool shortMode)
        : bin_(std::move(bin)), dir_(std::move(dir)), short_(shortMode) {}

    std::vector<Row> rows;
    bool broken = false;

    fs::path Stbsim() const { return bin_ / "boxsim" / "stbsim"; }
    fs::path Stbupgrade() const { return bin_ / "cli" / "stbupgrade"; }

    std::vector<uint32_t> sizes;  // overrides the data phase sizes
    std::string match;            // runs only the data phases whose name holds this

    bool Skip(const std::string& name) const {
        return !match.empty() && name.find(match) == std::string::npos;
    }

    std::vector<uint32_t> Sizes() const {
        if (!sizes.empty()) return sizes;
        if (short_) return {16 * 1024};
        return {256 * 1024, 1024 * 1024};
    }

    static std::string SizeText(uint64_t n) {
        if (n % (1024 * 1024) == 0) return std::to_string(n >> 20) + " MiB";
        if (n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
        return std::to_string(n) + " B";
    }

    void AddEfficiency(const std::string& name, uint64_t size, Counts before, Counts after,
                       double wall, double pauses, int status) {
        const uint64_t in = after.in - before.in, out = after.out - before.out;
        const double wire = WireSeconds(in + out);
        const double eff = (wire + pauses) / wall;
        Row r;
        r.group = "line efficiency";
        r.name = name + " " + SizeText(size);
        r.value = eff;
        char text[128];
        std::snprintf(text, sizeof text, "%.4f (wire only %.4f)", eff, wire / wall);
        r.shown = text;
        r.target = ">= 0.98";
        r.pass = status == 0 && eff >= kEfficiencyTarget;
        r.detail = {{"bytesToBox", in},
                    {"bytesFromBox", out},
                    {"wireSeconds", wire},
                    {"pauseSeconds", pauses},
                    {"wallSeconds", wall},
                    {"efficiency", eff},
                    {"wireOnlyEfficiency", wire / wall},
                    {"status", status},
                    {"size", size}};
        if (status != 0) {
            r.shown += " status " + std::to_string(status);
            broken = true;
        }
        rows.push_back(r);
        Print(r);
    }

    static void Print(const Row& r) {
        std::printf("  %-34s %-36s %-22s %s\n", r.name.c_str(), r.shown.c_str(), r.target.c_str(),
                    r.hasTarget ? (r.pass ? "PASS" : "FAIL") : "-");
        std::fflush(stdout);
    }

    // One library operation on an open, synchronised port.
    void LibraryPhase(const std::string& name, uint64_t size, const std::string& proto,
                      std::vector<std::string> simArgs, const std::vector<uint8_t>& flash,
                      uint32_t version, double pauses, bool transfer,
                      const std::function<int()>& op) {
        if (Skip(name)) return;
        simArgs.insert(simArgs.begin(), {"--proto", proto});
        Sim sim(Stbsim(), dir_, Slug(name, size), flash, simArgs);
        if (OpenPort(sim.Tty(), kBaud, 2, 1) != 0)
            Die("cannot open " + sim.Tty() + ": " + LastOpenPortError());
        int found = 0;
        const UpgradeStatus hs = Handshake(found, nullptr, &NoCancel);
        if (hs != 0) Die(name + ": handshake failed with " + std::to_string(hs));
        SetProtocolVersion(version);
        // Transfers land at the address set before them (not part of the phase).
        if (transfer && SetAddress(0) != 0) Die(name + ": address 0 was refused");
        const Counts before = sim.Snapshot();
        g_log.clear();
        g_progressAt.clear();
        const auto t0 = Clock::now();
        const int status = op();
        const double wall = Seconds(Clock::now() - t0);
        const Counts after = sim.Snapshot();
        ClosePort();
        AddEfficiency(name, size, before, after, wall, pauses, status);
        rows.back().detail["libraryLog"] = g_log;
        rows.back().detail["progressGaps"] = BlockGaps(t0);
        std::printf("    progress gaps: %s\n", rows.back().detail["progressGaps"].dump().c_str());
        if (!g_log.empty()) std::printf("    library log: %s\n", g_log.c_str());
    }

    static std::string Slug(std::string name, uint64_t size) {
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        return name + "-" + std::to_string(size);
    }

    fs::path Config() {
        const fs::path p = dir_ / "Upgrade.ini";
        if (!fs::exists(p)) WriteFile(p, {});
        return p;
    }

    void DataPhases() {
        std::printf("line efficiency (ideal wire + prescribed pauses) / wall\n");
        const std::vector<uint8_t> flash2m = ChainOfSize(2u << 20);
        std::vector<uint8_t> buffer;
        for (uint32_t size : Sizes()) {
            const std::vector<uint8_t> random = RandomBytes(size, size);
            LibraryPhase("3.0 transfer", size, "3.0", {}, flash2m, 0x30, 0, true, [&] {
                buffer = random;  // the transfer may put its compressed form here
                return Transfer(buffer.data(), static_cast<int32_t>(size), &NoProgress, &NoCancel);
            });
            std::vector<uint8_t> dump(kDumpCapacity);
            int32_t total = 0;
            LibraryPhase("3.0 dump", size, "3.0", {}, flash2m, 0x30, 0, false, [&] {
                int r = Dump(dump.data(), dump.size(), total, &NoProgress, &NoCancel, 0, size);
                return r == 0 && static_cast<uint32_t>(total) != size ? -1 : r;
            });
            LibraryPhase("2.0 transfer", size, "2.0", {}, flash2m, 0x20, kRawCommandSleepS, true,
                         [&] {
                             buffer = random;
                             return Transfer(buffer.data(), static_cast<int32_t>(size), &NoProgress,
                                             &NoCancel);
                         });
            LibraryPhase("2.0 block dump (0x21)", size, "2.0", {"--marker", "0x21"}, flash2m, 0x21,
                         kRawCommandSleepS, false, [&] {
                             int r = Dump(dump.data(), dump.size(), total, &NoProgress, &NoCancel,
                                          0, size);
                             return r == 0 && static_cast<uint32_t>(total) != size ? -1 : r;
                         });
            LibraryPhase("2.0 stream dump", size, "2.0", {}, ChainOfSize(size), 0x10,
                         kRawCommandSleepS, false, [&] {
                             int r = Dump(dump.data(), dump.size(), total, &NoProgress, &NoCancel,
                                          0, 0);
                             return r == 0 && static_cast<uint32_t>(total) != size ? -1 : r;
                         });
            PerChunkUpgrade(size);
        }
    }

    // The whole per-chunk upgrade through stbupgrade: connect, address, moves,
    // compressed transfers, burn, reboot.
    void PerChunkUpgrade(uint32_t size) {
        if (Skip("3.0 per-chunk upgrade")) return;
        imagebuilder::SampleOptions o;
        o.size = size;
        const std::vector<uint8_t> flash = imagebuilder::BuildSampleFlash(o);
        Sim sim(Stbsim(), dir_, Slug("per-chunk upgrade", size), flash, {"--proto", "3.0"});
        std::vector<std::string> args = {
            Stbupgrade().string(), "upgrade", "--port", sim.Tty(), "--config",
            Config().string(),     "-q"};
        const auto chunks = imagebuilder::LocateChunks(flash);
        int sent = 0;
        uint64_t payload = 0;
        for (const auto& c : chunks) {
            // The boot loader stays, the hidden chunk cannot be chosen.
            if (c.id == kBootLoaderId || c.id == kAlwaysMaskedId) continue;
            std::vector<uint8_t> bytes;
            // Raw chunk data: the tool builds the header and pads the area.
            if (!imagebuilder::ExtractChunk(flash, c.index, false, bytes)) Die("extract failed");
            const fs::path file =
                dir_ / ("chunk" + std::to_string(c.index) + "-" + std::to_string(size) + ".bin");
            WriteFile(file, bytes);
            args.push_back("--chunk");
            args.push_back(std::to_string(c.index) + "=" + file.string());
            ++sent;
            payload += c.size;
        }
        // Two connects (info, then the job), each one handshake attempt.
        const double pauses = 2 * kHandshakeSleepS + kQuerySleepS + sent * kChunkSleepS;
        const Counts before = sim.Snapshot();
        const Finished f = RunChild(args, dir_ / "stbupgrade.log");
        const Counts after = sim.Snapshot();
        AddEfficiency("3.0 per-chunk upgrade, flash", size, before, after, f.wall, pauses,
                      f.status);
        rows.back().detail["chunkBytes"] = payload;
        rows.back().detail["chunks"] = sent;
        rows.back().detail["cpuSeconds"] = f.cpu;
    }

    // CPU of stbupgrade over a transfer without compression (protocol 2.0).
    void Cpu() {
        std::printf("CPU of stbupgrade while transferring (user+system / wall)\n");
        const uint32_t size = short_ ? 64 * 1024 : 1024 * 1024;
        imagebuilder::SampleOptions o;
        o.size = size;
        const std::vector<uint8_t> flash = imagebuilder::BuildSampleFlash(o);
        const fs::path image = dir_ / "whole-image.bin";
        WriteFile(image, flash);
        Sim sim(Stbsim(), dir_, "cpu", flash, {"--proto", "2.0"});
        const Counts before = sim.Snapshot();
        const Finished f = RunChild({Stbupgrade().string(), "upgrade", image.string(), "--port",
                                     sim.Tty(), "--config", Config().string(), "-q"},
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
        rows.push_back(r);
        Print(r);
    }

    void Connect() {
        std::printf(
            "time to connect (process start to the end of the query) against the prescribed "
            "pauses + line time + 50 ms\n");
        struct Case {
            std::string proto;
            double pauses;
        };
        // 3.0: the handshake's sleep and the worker's sleep before the query;
        // 2.0 adds the raw command's sleep before "version -r".
        const Case cases[] = {{"3.0", kHandshakeSleepS + kQuerySleepS},
                              {"2.0", kHandshakeSleepS + kQuerySleepS + kRawCommandSleepS}};
        imagebuilder::SampleOptions o;
        o.size = 1024 * 1024;
        const std::vector<uint8_t> flash = imagebuilder::BuildSampleFlash(o);
        for (const Case& c : cases) {
            Sim sim(Stbsim(), dir_, "connect-" + c.proto, flash, {"--proto", c.proto});
            std::vector<double> walls;
            uint64_t bytes = 0;
            int status = 0;
            for (int i = 0; i < (short_ ? 1 : 7); ++i) {
                const Counts before = sim.Snapshot();
                const Finished f = RunChild({Stbupgrade().string(), "info", "--port", sim.Tty(),
                                             "--config", Config().string(), "-q"},
                                            dir_ / "stbupgrade.log");
                const Counts after = sim.Snapshot();
                bytes = after.in - before.in + after.out - before.out;
                walls.push_back(f.wall);
                if (f.status != 0) status = f.status;
            }
            std::sort(walls.begin(), walls.end());
            const double median = walls[walls.size() / 2];
            const double wire = WireSeconds(bytes);
            Row r;
            r.group = "connect";
            r.name = "connect and query " + c.proto;
            r.value = median;
            char text[128];
            std::snprintf(text, sizeof text, "%.0f ms (median of %zu)", median * 1000,
                          walls.size());
            r.shown = text;
            // The replies of the query alone take about 90 ms of line time at
            // this rate, so the limit counts the line time as well.
            std::snprintf(text, sizeof text, "<= %.0f+%.0f+50 ms", c.pauses * 1000, wire * 1000);
            r.target = text;
            r.pass = status == 0 && median <= c.pauses + wire + kConnectMarginS;
            r.detail = {{"medianSeconds", median},
                        {"runs", walls},
                        {"pauseSeconds", c.pauses},
                        {"wireSeconds", wire},
                        {"bytes", bytes},
                        {"status", status},
                        {"limitSeconds", c.pauses + wire + kConnectMarginS},
                        {"literalLimitSeconds", c.pauses + kConnectMarginS}};
            if (status != 0) broken = true;
            rows.push_back(r);
            Print(r);
        }
    }

    struct Kind {
        std::string name;
        std::vector<uint8_t> data;
    };

    // A flash image (the sample, mostly code and 0xFF), machine code from the
    // system's programs, random bytes.
    std::vector<Kind> CompressionKinds() const {
        imagebuilder::SampleOptions o;
        o.size = short_ ? 256 * 1024 : 4 * 1024 * 1024;
        std::vector<Kind> kinds;
        kinds.push_back({"flash image " + SizeText(o.size), imagebuilder::BuildSampleFlash(o)});
        const size_t code = short_ ? 64 * 1024 : 1024 * 1024;
        kinds.push_back({"machine code " + SizeText(code), MachineCodeFromSystem(code)});
        const size_t rnd = short_ ? 16 * 1024 : 64 * 1024;
        kinds.push_back({"random " + SizeText(rnd), RandomBytes(rnd, 99)});
        return kinds;
    }

    // How the transfer encoder's settings were chosen: size and time per kind.
    void Sweep() {
        std::printf("encoder settings sweep: bytes, seconds, total seconds\n");
        const std::vector<Kind> kinds = CompressionKinds();
        struct Point {
            uint32_t nice, depth;
            LzmaMatchFinder mf;
        };
        std::vector<Point> points;
        for (uint32_t nice : {32u, 64u, 96u, 128u, 192u, 273u})
            for (uint32_t depth : {0u, 24u, 64u, 200u, 1000u})
                points.push_back({nice, depth, kMatchFinderBt4});
        for (LzmaMatchFinder mf : {kMatchFinderBt3, kMatchFinderBt2})
            for (uint32_t nice : {64u, 128u, 192u, 273u})
                for (uint32_t depth : {0u, 200u, 1000u}) points.push_back({nice, depth, mf});
        for (uint32_t nice : {64u, 128u, 273u}) points.push_back({nice, 0, kMatchFinderHc4});
        const char* mfNames[] = {"bt4", "bt3", "bt2", "hc4"};
        for (const Point& p : points) {
            LzmaEncoderSettings s = kTransferEncoderSettings;
            s.niceLen = p.nice;
            s.depth = p.depth;
            s.matchFinder = p.mf;
            std::printf("  %s nice %3u depth %4u:", mfNames[p.mf], p.nice, p.depth);
            for (const Kind& k : kinds) {
                std::vector<uint8_t> out(k.data.size() * 2 + 65536);
                size_t n = 0;
                const auto t0 = Clock::now();
                if (!EncodeLzmaAlone(k.data.data(), k.data.size(), s, out.data(), out.size(), n))
                    Die("encoder failed");
                const double t = Seconds(Clock::now() - t0);
                std::printf("  %9zu %5.2f %7.2f", n, t, t + WireSeconds(n));
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }

    void Compression() {
        std::printf("compression: size, time, total = time + size*11/115200\n");
        const std::vector<Kind> kinds = CompressionKinds();
        for (const Kind& k : kinds) {
            // Ours, in-process, as a transfer runs it.
            std::vector<uint8_t> out(k.data.size() + k.data.size() / 2 + 65536);
            size_t ours = 0;
            const auto t0 = Clock::now();
            if (!EncodeLzmaAlone(k.data.data(), k.data.size(), kTransferEncoderSettings, out.data(),
                                 out.size(), ours))
                Die("our encoder failed on " + k.name);
            const double oursTime = Seconds(Clock::now() - t0);
            const double oursTotal = oursTime + WireSeconds(ours);
            Row r;
            r.group = "compression";
            r.name = k.name;
            r.value = static_cast<double>(ours);
            char text[160];
            std::snprintf(text, sizeof text, "%zu B %.2f s = %.2f s", ours, oursTime, oursTotal);
            r.shown = text;
            r.detail = {{"inputBytes", k.data.size()},
                        {"bytes", ours},
                        {"seconds", oursTime},
                        {"totalSeconds", oursTotal}};
            if (::access(kReferenceEncoder, X_OK) != 0) {
                r.target = "no lzma_alone (package lzma-alone)";
                r.hasTarget = false;
                rows.push_back(r);
                Print(r);
                continue;
            }
            // The reference command-line encoder with its files.
            const fs::path in = dir_ / "lzma.in", outFile = dir_ / "lzma.out";
            WriteFile(in, k.data);
            const Finished ref =
                RunChild({kReferenceEncoder, "e", in.string(), outFile.string(), "-lc0", "-lp2"},
                         dir_ / "lzma_alone.log");
            if (ref.status != 0) Die("lzma_alone failed on " + k.name);
            const uint64_t refSize = fs::file_size(outFile);
            const double refTotal = ref.wall + WireSeconds(refSize);
            std::snprintf(text, sizeof text, "ref %llu B %.2f s = %.2f s",
                          static_cast<unsigned long long>(refSize), ref.wall, refTotal);
            r.target = text;
            r.pass = ours <= refSize && oursTotal <= refTotal;
            r.detail["refBytes"] = refSize;
            r.detail["refSeconds"] = ref.wall;
            r.detail["refTotalSeconds"] = refTotal;
            rows.push_back(r);
            Print(r);
        }
    }

    void Validation() {
        std::printf("image validation\n");
        imagebuilder::SampleOptions o;
        o.size = 4 * 1024 * 1024;
        const fs::path image = dir_ / "validate.bin";
        WriteFile(image, imagebuilder::BuildSampleFlash(o));
        std::vector<double> times;
        bool valid = true;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = Clock::now();
            valid = ValidateImageFile(image.c_str()) && valid;
            times.push_back(Seconds(Clock::now() - t0));
        }
        std::sort(times.begin(), times.end());
        Row r;
        r.group = "validation";
        r.name = "validate 4 MiB image";
        r.value = times[times.size() / 2];
        char text[64];
        std::snprintf(text, sizeof text, "%.1f ms (median of 5)", r.value * 1000);
        r.shown = text;
        r.target = "reported";
        r.hasTarget = false;
        r.detail = {{"medianSeconds", r.value}, {"valid", valid}};
        if (!valid) {
            r.shown += " INVALID";
            broken = true;
        }
        rows.push_back(r);
        Print(r);
    }

  private:
    fs::path bin_, dir_;
    bool short_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Benchmarks of stbupgrade against stbsim --pace"};
    std::string binDir = STB_BENCH_BINARY_DIR;
    std::string outPath = "results.json";
    std::string workDir;
    bool shortMode = false;
    std::vector<std::string> only;
    app.add_option("--bin-dir", binDir, "build directory holding boxsim/stbsim and cli/stbupgrade");
    app.add_option("--out", outPath, "JSON file for the results");
    app.add_option("--work-dir", workDir, "scratch directory (default: a fresh one under /tmp)");
    app.add_flag("--short", shortMode, "tiny sizes: only shows that everything runs");
    std::vector<uint32_t> sizes;
    app.add_option("--size", sizes, "data phase sizes in bytes (default 262144 1048576)");
    std::string match;
    app.add_option("--match", match, "data phases whose name contains this text only");
    app.add_option(
        "--only", only,
        "groups to run: phases, cpu, connect, compression, validation; sweep (settings study)");
    CLI11_PARSE(app, argc, argv);

    fs::path dir = workDir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/stbbench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) Die("cannot create a scratch directory under /tmp");
        dir = tmpl;
    }
    fs::create_directories(dir);
    ::signal(SIGPIPE, SIG_IGN);
    Crc32InitTable();
    SetLogCallback(&CollectLog);

    Bench bench(binDir, dir, shortMode);
    bench.sizes = sizes;
    bench.match = match;
    auto wanted = [&](const std::string& g) {
        return only.empty() || std::find(only.begin(), only.end(), g) != only.end();
    };
    // Other work on the machine delays the simulated box and the tool alike.
    const std::string loadBefore = LoadAverage();
    if (std::strtod(loadBefore.c_str(), nullptr) > 1.0)
        std::printf("note: load average %s; figures suffer on a busy machine\n",
                    loadBefore.c_str());
    const auto t0 = Clock::now();
    if (wanted("connect")) bench.Connect();
    if (wanted("compression")) bench.Compression();
    if (wanted("validation")) bench.Validation();
    if (wanted("cpu")) bench.Cpu();
    if (wanted("phases")) bench.DataPhases();
    // Not part of a normal run: it takes minutes and has no target.
    if (std::find(only.begin(), only.end(), "sweep") != only.end()) bench.Sweep();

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
                {"short", shortMode},
                {"seconds", Seconds(Clock::now() - t0)},
                {"failedTargets", failed},
                {"loadAverageBefore", loadBefore},
                {"loadAverageAfter", LoadAverage()},
                {"rows", rows}};
    std::ofstream(outPath) << doc.dump(2) << "\n";
    std::printf("%d target(s) missed; results in %s\n", failed, outPath.c_str());
    if (workDir.empty()) fs::remove_all(dir);
    // Times never fail the run; a phase that did not complete does.
    return bench.broken ? 1 : 0;
}
