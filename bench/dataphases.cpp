// Line efficiency of every data phase: one library operation at a time on a
// synchronised port, and a whole per-chunk upgrade through stbupgrade.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "bench.h"
#include "chunk.h"
#include "imagebuilder.h"
#include "upgradelib.h"

namespace bench {

namespace {

// Library log lines of the phase being measured: retries show up here.
std::string g_log;
// Formats one library message into a 1024-byte line (vsnprintf cuts anything longer) and appends
// it to g_log behind its level in brackets, so level 2 with "retry\n" adds "[2]retry\n"; no
// newline is added, so line ends come only from the message. It always returns 0.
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
// The reported value is ignored; only the moment of each call is kept, and BlockGaps turns these
// moments into gaps.
void NoProgress(int32_t) {
    g_progressAt.push_back(Clock::now());
}

// Each gap is the time since the previous report in milliseconds, the first one measured from
// `start`, so it holds the setup before the first block. With no report it returns null. The
// median takes the upper middle of a sorted copy: gaps 5, 40, 7, 9 sort to 5, 7, 9, 40 and give 9,
// while firstMs stays 5 from the unsorted list.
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

// Never asks the library to cancel.
int32_t NoCancel() {
    return 0;
}

}  // namespace

// Only after this call does the library's log reach g_log; without it the libraryLog detail of
// every phase stays empty.
void CollectLibraryLog() {
    SetLogCallback(&CollectLog);
}

// For every size, the 3.0 phases, the 2.0 transfer and the 2.0 block dump run against a 2 MiB
// chain. The stream dump runs against a chain of exactly `size` bytes with length 0, so the whole
// chain is dumped and its total must equal `size`. Only the 2.0 transfer and the 2.0 dumps count a
// raw command pause as prescribed time.
void Bench::DataPhases() {
    std::printf("line efficiency (ideal wire + prescribed pauses) / wall\n");
    const std::vector<uint8_t> flash2m = ChainOfSize(2u << 20);
    for (uint32_t size : Sizes()) {
        TransferPhase("3.0 transfer", size, "3.0", {}, 0x30, 0, flash2m);
        DumpPhase("3.0 dump", size, "3.0", {}, 0x30, size, flash2m);
        TransferPhase("2.0 transfer", size, "2.0", {}, 0x20, kRawCommandSleepS, flash2m);
        DumpPhase("2.0 block dump (0x21)", size, "2.0", {"--marker", "0x21"}, 0x21, size, flash2m);
        DumpPhase("2.0 stream dump", size, "2.0", {}, 0x10, 0, ChainOfSize(size));
        PerChunkUpgrade(size);
    }
}

// Sizes given explicitly win, then short mode gives a single 16 KiB run, and otherwise 256 KiB and
// 1 MiB are measured.
std::vector<uint32_t> Bench::Sizes() const {
    if (!sizes.empty()) return sizes;
    if (short_) return {16 * 1024};
    return {256 * 1024, 1024 * 1024};
}

// A transfer of `size` random bytes (compression gains nothing on them).
void Bench::TransferPhase(const std::string& name, uint32_t size, const std::string& proto,
                          std::vector<std::string> simArgs, uint32_t version, double pauses,
                          const std::vector<uint8_t>& flash) {
    // Seeding with the size gives each size the same bytes on every run.
    const std::vector<uint8_t> random = RandomBytes(size, size);
    std::vector<uint8_t> buffer;
    LibraryPhase(name, size, proto, std::move(simArgs), flash, version, pauses, true, [&] {
        // The copy is made inside the timed operation, so its time counts toward the phase's wall
        // time.
        buffer = random;  // the transfer may put its compressed form here
        return Transfer(buffer.data(), static_cast<int32_t>(size), &NoProgress, &NoCancel);
    });
}

// A dump of `size` bytes from address 0; `length` 0 asks for the whole chain.
void Bench::DumpPhase(const std::string& name, uint32_t size, const std::string& proto,
                      std::vector<std::string> simArgs, uint32_t version, uint32_t length,
                      const std::vector<uint8_t>& flash) {
    std::vector<uint8_t> dump(kDumpCapacity);
    int32_t total = 0;
    const double pauses = proto == "2.0" ? kRawCommandSleepS : 0;
    LibraryPhase(name, size, proto, std::move(simArgs), flash, version, pauses, false, [&] {
        // A dump that succeeds with a total other than `size` is turned into -1, so AddEfficiency
        // marks its row failed and the run broken.
        int r = Dump(dump.data(), dump.size(), total, &NoProgress, &NoCancel, 0, length);
        return r == 0 && static_cast<uint32_t>(total) != size ? -1 : r;
    });
}

// One library operation on an open, synchronised port.
void Bench::LibraryPhase(const std::string& name, uint64_t size, const std::string& proto,
                         std::vector<std::string> simArgs, const std::vector<uint8_t>& flash,
                         uint32_t version, double pauses, bool transfer,
                         const std::function<int()>& op) {
    if (Skip(name)) return;
    // --proto goes first, ahead of the caller's own simulator arguments.
    simArgs.insert(simArgs.begin(), {"--proto", proto});
    Sim sim(Stbsim(), dir_, Slug(name, size), flash, simArgs);
    if (OpenPort(sim.Tty(), kBaud, 2, 1) != 0)
        Die("cannot open " + sim.Tty() + ": " + LastOpenPortError());
    int found = 0;
    // A failed handshake ends the whole benchmark through Die rather than adding a failed row.
    const UpgradeStatus hs = Handshake(found, nullptr, &NoCancel);
    if (hs != 0) Die(name + ": handshake failed with " + std::to_string(hs));
    SetProtocolVersion(version);
    // Transfers land at the address set before them (not part of the phase).
    if (transfer && SetAddress(0) != 0) Die(name + ": address 0 was refused");
    // Snapshots are taken right around op(), so the handshake and SetAddress bytes are left out of
    // the counts. Log and progress times are cleared here for the same reason.
    const Counts before = sim.Snapshot();
    g_log.clear();
    g_progressAt.clear();
    const auto t0 = Clock::now();
    const int status = op();
    const double wall = Seconds(Clock::now() - t0);
    const Counts after = sim.Snapshot();
    ClosePort();
    // rows.back() is taken to be the row AddEfficiency just added; the log and the progress gaps
    // are attached to it.
    AddEfficiency(name, size, before, after, wall, pauses, status);
    rows.back().detail["libraryLog"] = g_log;
    rows.back().detail["progressGaps"] = BlockGaps(t0);
    std::printf("    progress gaps: %s\n", rows.back().detail["progressGaps"].dump().c_str());
    if (!g_log.empty()) std::printf("    library log: %s\n", g_log.c_str());
}

// The byte counts are the differences between the two stats snapshots in both directions, and
// efficiency is (wire + pauses) / wall. For example, wire 9.5 s, pauses 0.1 s and wall 9.8 s give
// 0.9796, which misses the 0.98 target. The shown text also gives wire / wall without the pauses.
void Bench::AddEfficiency(const std::string& name, uint64_t size, Counts before, Counts after,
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
    // A row passes only when the operation returned 0 and efficiency reaches the target.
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
    // While UsbLatency runs, the same row goes to its group and is only reported; pass is still
    // computed but hasTarget is false.
    if (latencyRows_) {
        r.group = "usb latency";
        r.target = "reported";
        r.hasTarget = false;
    }
    // Any non-zero status is shown in the row and marks the whole run broken.
    if (status != 0) {
        r.shown += " status " + std::to_string(status);
        broken = true;
    }
    AddRow(r);
}

// A 3.0 transfer through a USB adapter whose latency timer holds the box's
// answers: 16 ms (the Linux default: the tool's low-latency request not
// honoured) against 1 ms (honoured).
void Bench::UsbLatency() {
    std::printf("3.0 transfer behind a USB adapter's latency timer: 16 ms against 1 ms\n");
    const std::vector<uint8_t> flash2m = ChainOfSize(2u << 20);
    // The flag redirects every row that AddEfficiency makes into the USB latency group until it is
    // cleared at the end.
    latencyRows_ = true;
    for (uint32_t size : Sizes()) {
        std::vector<double> efficiency;
        for (int ms : {16, 1}) {
            const std::string name = "3.0 transfer, USB latency " + std::to_string(ms) + " ms";
            const size_t before = rows.size();
            TransferPhase(name, size, "3.0", {"--usb-latency", std::to_string(ms)}, 0x30, 0,
                          flash2m);
            // A phase dropped by Skip adds no row, so an efficiency is kept only when the row
            // count grew; the comparison row is made only when both settings ran.
            if (rows.size() > before) efficiency.push_back(rows.back().value);
        }
        if (efficiency.size() != 2) continue;
        Row r;
        r.group = "usb latency";
        r.name = "3.0 transfer 16 vs 1 ms " + SizeText(size);
        // The ratio is 1 ms over 16 ms: 0.95 against 0.40 gives 2.38x.
        r.value = efficiency[1] / efficiency[0];
        char text[128];
        std::snprintf(text, sizeof text, "%.4f vs %.4f: %.2fx", efficiency[0], efficiency[1],
                      r.value);
        r.shown = text;
        r.target = "reported";
        r.hasTarget = false;
        r.detail = {{"efficiency16ms", efficiency[0]}, {"efficiency1ms", efficiency[1]}};
        AddRow(r);
    }
    latencyRows_ = false;
}

// The whole per-chunk upgrade through stbupgrade: connect, address, moves,
// compressed transfers, burn, reboot.
void Bench::PerChunkUpgrade(uint32_t size) {
    // The upgrade is timed around the whole stbupgrade process, so connects, process start and
    // exit all count toward the wall time.
    if (Skip("3.0 per-chunk upgrade")) return;
    imagebuilder::SampleOptions o;
    o.size = size;
    const std::vector<uint8_t> flash = imagebuilder::BuildSampleFlash(o);
    Sim sim(Stbsim(), dir_, Slug("per-chunk upgrade", size), flash, {"--proto", "3.0"});
    std::vector<std::string> args = {Stbupgrade().string(),
                                     "upgrade",
                                     "--port",
                                     sim.Tty(),
                                     "--config",
                                     Config().string(),
                                     "-q",
                                     "--log-file",
                                     (dir_ / "run.log").string()};
    int sent = 0;
    uint64_t payload = 0;
    // Each chunk that can be chosen is written raw to its own file and passed as --chunk
    // index=file; payload adds up the chunk sizes for the detail.
    for (const auto& c : imagebuilder::LocateChunks(flash)) {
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
    AddEfficiency("3.0 per-chunk upgrade, flash", size, before, after, f.wall, pauses, f.status);
    rows.back().detail["chunkBytes"] = payload;
    rows.back().detail["chunks"] = sent;
    // cpuSeconds is the child's user + system time, recorded for reference only.
    rows.back().detail["cpuSeconds"] = f.cpu;
}

}  // namespace bench
