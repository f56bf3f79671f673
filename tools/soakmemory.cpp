// In-process soak runs: the real session driver against the simulated box
// over the memory link, time on the virtual clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Settings.h"
#include "UpgradeProcess.h"
#include "box.h"
#include "chunkselect.h"
#include "imagebuilder.h"
#include "libstate.h"
#include "memorylink.h"
#include "soak.h"
#include "status.h"

namespace soak {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Counts what the worker reports; the soak needs the end message and texts.
class SoakEvents : public SessionEvents {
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

namespace {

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

std::string Hex(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%X", v);
    return t;
}

// Ends the session and restores the library after a run, however it ended.
struct SessionCleanup {
    ~SessionCleanup() {
        CUpgradeProcess::Exit();
        boxsim::MemoryLink::Uninstall();
        ResetLibraryStateForTests();
    }
};

// One run, drawn from its seed: a flash and a newer image of the same layout,
// a fault plan and a job; then connect, choose, run the job and check what the
// box and the files hold.
class MemoryRun {
  public:
    MemoryRun(const fs::path& dir, bool verbose, SoakEvents& events, Totals& totals, uint64_t seed,
              bool packet)
        : dir_(dir),
          verbose_(verbose),
          events_(events),
          totals_(totals),
          packet_(packet),
          seed_(seed),
          draws_(seed * 2654435761u + (packet ? 1 : 0)) {}

    std::string Go();

  private:
    bool DrawImages();
    void DrawFaults();
    void DrawJob();
    void WriteFiles();
    bool Wait();
    std::string Connect();
    std::string Select();
    std::string SelectChunkUpgrade();
    void SelectChunkDumps();
    void ExpectChunk(uint32_t index);
    std::string RunJob();
    std::string CheckUpgrade();
    std::string CheckFailedDump();
    std::string CheckDumps();
    std::string DumpPath(uint32_t index) const;
    Bytes FlashRange(uint32_t start, uint32_t length) const;
    std::string Violation(const std::string& what);
    std::string CleanFailure(UpgradeStatus code, const char* step);

    const fs::path& dir_;
    const bool verbose_;
    SoakEvents& events_;
    Totals& totals_;
    const bool packet_;
    const uint64_t seed_;
    Draws draws_;

    Bytes flash_, image_;
    std::vector<imagebuilder::ChunkLocation> oldChunks_;
    boxsim::BoxConfig config_;
    Job job_ = Job::kWholeUpgrade;
    bool format2Off_ = false;
    std::string where_;
    std::string imagePath_;

    std::unique_ptr<boxsim::Box> box_;
    boxsim::VirtualClock clock_;
    CUpgradeProcess* process_ = nullptr;
    bool streamDump_ = false;
    std::vector<uint32_t> chosen_;
    Bytes expected_;
    UpgradeStatus result_ = STATUS_SUCCESS;
};

std::string MemoryRun::Go() {
    if (!DrawImages()) return "setup: the images differ in layout";
    DrawFaults();
    totals_.faults += CountFaults(config_.faults);
    DrawJob();
    where_ = "seed " + std::to_string(seed_) + " generation " + (packet_ ? "3" : "2") + " " +
             JobName(job_) + " faults \"" + config_.faults.ToString() + "\"";
    if (verbose_) std::printf("run %s\n", where_.c_str());
    WriteFiles();

    ResetLibraryStateForTests();
    box_ = std::make_unique<boxsim::Box>(config_, flash_);
    boxsim::MemoryLink link(*box_, clock_);
    link.Install();
    SessionCleanup cleanup;
    process_ = CUpgradeProcess::Instance();
    process_->SetSaveOnExit(false);
    process_->SetEvents(&events_);
    process_->Initialise();

    std::string outcome;
    if (!(outcome = Connect()).empty() || result_ != STATUS_SUCCESS) return outcome;
    if (!(outcome = Select()).empty()) return outcome;
    if (!(outcome = RunJob()).empty()) return outcome;
    const bool upgrade = job_ == Job::kWholeUpgrade || job_ == Job::kChunkUpgrade;
    if (upgrade) return CheckUpgrade();
    return result_ != STATUS_SUCCESS ? CheckFailedDump() : CheckDumps();
}

// Flash and a newer image of the same layout (same chunk areas, new data).
bool MemoryRun::DrawImages() {
    imagebuilder::SampleOptions o;
    o.size = draws_.Pick(2, 6) * 16 * 1024;
    o.seed = draws_.Pick(1, 1000000);
    flash_ = imagebuilder::BuildSampleFlash(o);
    o.seed += 1;
    image_ = imagebuilder::BuildSampleFlash(o);
    oldChunks_ = imagebuilder::LocateChunks(flash_);
    return oldChunks_.size() == imagebuilder::LocateChunks(image_).size();
}

void MemoryRun::DrawFaults() {
    config_.generation = packet_ ? boxsim::Generation::k30 : boxsim::Generation::k20;
    config_.faults = boxsim::FaultPlan::Random(seed_);
    // A quarter of the runs also get a fault no tool can recover from.
    switch (draws_.Pick(0, 11)) {
        case 0:
            config_.faults.burnFail = true;
            break;
        case 1:
            config_.faults.unplugAfter = draws_.Pick(50, 40000);
            break;
        case 2: {
            static const char* const kWords[] = {"address", "move", "transfer", "dump", "burn"};
            config_.faults.status1.push_back(
                {draws_.Pick(STATUS_BOX_PARAMETER_ERROR, STATUS_BOX_DUMP_INCOMPLETE), 1,
                 kWords[draws_.Pick(0, 4)]});
            break;
        }
        default:
            break;
    }
    // A 2.0 box that claims 3.0 in "version -r" is served with packets, by design.
    if (!packet_ && config_.faults.versionMarker >= 0x30) config_.faults.versionMarker = 0x2F;
}

void MemoryRun::DrawJob() {
    job_ = static_cast<Job>(draws_.Pick(0, 3));
    format2Off_ = !packet_ && draws_.Pick(0, 3) == 0;  // TransferFormat2=0: plain stream dumps
}

void MemoryRun::WriteFiles() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    imagePath_ = (dir_ / "new.bin").string();
    imagebuilder::WriteFileBytes(imagePath_, image_);
    FILE* ini = std::fopen((dir_ / "Upgrade.ini").c_str(), "w");
    if (ini) {
        std::fprintf(ini, "[Config]\nTransferFormat2=%d\n", format2Off_ ? 0 : 1);
        std::fclose(ini);
    }
    SetSettingsPath((dir_ / "Upgrade.ini").string());
    GetSerialSettings() = SerialSettings{};
    GetSerialSettings().Device = "soak-box";
}

// Waits for the worker and plays the user: cancels after kUserPatienceMs of
// virtual time. Returns false when the worker hung.
bool MemoryRun::Wait() {
    const uint64_t start = clock_.Now();
    const auto wallStart = std::chrono::steady_clock::now();
    bool cancelled = false;
    uint64_t cancelledAt = 0;
    auto cancelledWall = wallStart;
    while (process_->GetState() != STATE_IDLE || events_.Done() < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t spent = clock_.Now() - start;
        if (!cancelled && spent > kUserPatienceMs) {
            process_->SetCancel(1);
            cancelled = true;
            cancelledAt = clock_.Now();
            cancelledWall = std::chrono::steady_clock::now();
        }
        // Virtual time runs far ahead of this loop, so the grace needs both clocks.
        const bool graceOver =
            cancelled && clock_.Now() - cancelledAt > kCancelGraceMs &&
            std::chrono::steady_clock::now() - cancelledWall > std::chrono::seconds(2);
        if (graceOver || std::chrono::steady_clock::now() - wallStart > kWallLimit) {
            AbortPort();
            process_->WaitForWorker();
            return false;
        }
    }
    process_->WaitForWorker();
    return true;
}

std::string MemoryRun::Violation(const std::string& what) {
    ++totals_.violations;
    return where_ + ": " + what + "\n  messages: " + events_.Texts();
}

// A failure with a message after which the box still takes a new connect.
std::string MemoryRun::CleanFailure(UpgradeStatus code, const char* step) {
    if (StatusText(code) == nullptr && events_.Texts().empty()) {
        return Violation(std::string(step) + " failed with code " + std::to_string(code) +
                         " and no message");
    }
    // The box must still take a new connect, unless its line is dead for good
    // or too slow for the time-outs (a byte every 2 ms cannot carry a 1 KiB packet).
    if (config_.faults.unplugAfter == 0 && config_.faults.bytewiseMs <= 1) {
        events_.Clear();
        if (process_->StartConnect() != 1 || !Wait()) return Violation("reconnect hung");
        if (process_->GetLastResult() != 0) {
            return Violation("reconnect after a failed " + std::string(step) + " failed with " +
                             std::to_string(process_->GetLastResult()));
        }
    }
    ++totals_.cleanFailures;
    ++totals_.failureCodes[code];
    if (verbose_) std::printf("  %s failed cleanly with %d\n", step, code);
    return {};
}

// Connects and queries; a failed connect ends the run (result_ holds its code).
std::string MemoryRun::Connect() {
    events_.Clear();
    if (process_->StartConnect() != 1) return Violation("connect refused");
    if (!Wait()) return Violation("connect hung");
    ++totals_.runs;
    result_ = process_->GetLastResult();
    if ((events_.Done() == 1) != (result_ == 0)) return Violation("connect end message disagrees");
    if (result_ != 0) return CleanFailure(result_, "connect");
    return {};
}

// Chooses what the job does, through the same rules the select page uses.
std::string MemoryRun::Select() {
    // The plain stream form (below 2.0) sends no range: a chunk dump gets the whole flash.
    streamDump_ = process_->GetProtocolVersion() < 0x20;
    process_->ClearSelection();
    ChunkSelection* sel = process_->GetSelectionTable();
    expected_ = flash_;
    const bool upgrade = job_ == Job::kWholeUpgrade || job_ == Job::kChunkUpgrade;
    process_->SetOperateMode(upgrade ? kOperateUpgrade : kOperateDump);
    if (job_ == Job::kWholeUpgrade) {
        const ChunkCheckResult c =
            CheckChunkFile(kOperateUpgrade, kWholeImageRow, imagePath_, process_->GetChunkTable(),
                           process_->GetBootVersion());
        if (!c.accepted) return Violation("whole image refused: " + c.message);
        sel[kWholeImageEntry].path = imagePath_;
        if (expected_.size() < image_.size()) expected_.resize(image_.size(), 0xFF);
        std::copy(image_.begin(), image_.end(), expected_.begin());
    } else if (job_ == Job::kChunkUpgrade) {
        return SelectChunkUpgrade();
    } else if (job_ == Job::kDumpAll) {
        sel[kWholeImageEntry].path = (dir_ / "all.dump").string();
    } else {
        SelectChunkDumps();
    }
    return {};
}

// The new image's data of a chunk replaces the old in the expected flash.
void MemoryRun::ExpectChunk(uint32_t index) {
    chosen_.push_back(index);
    const auto& at = oldChunks_[index];
    std::copy(image_.begin() + at.position, image_.begin() + at.position + at.size,
              expected_.begin() + at.position);
}

std::string MemoryRun::SelectChunkUpgrade() {
    const ChunkTable& table = process_->GetChunkTable();
    ChunkSelection* sel = process_->GetSelectionTable();
    for (uint32_t i = 1; i < table.count && i < oldChunks_.size(); ++i) {
        if (table.chunks[i].masked || draws_.Pick(0, 1) == 0) continue;
        const ChunkCheckResult c = CheckChunkFile(kOperateUpgrade, static_cast<int>(i), imagePath_,
                                                  table, process_->GetBootVersion());
        if (!c.accepted) return Violation("chunk " + std::to_string(i) + " refused: " + c.message);
        sel[i + 2] = {imagePath_, c.fileOffset, c.length, c.hasHeader};
        ExpectChunk(i);
    }
    if (chosen_.empty()) {
        sel[3] = {imagePath_, 0, 0, 0};  // chunk 1 alone
        const ChunkCheckResult c =
            CheckChunkFile(kOperateUpgrade, 1, imagePath_, table, process_->GetBootVersion());
        if (!c.accepted) return Violation("chunk 1 refused: " + c.message);
        sel[3] = {imagePath_, c.fileOffset, c.length, c.hasHeader};
        ExpectChunk(1);
    }
    return {};
}

void MemoryRun::SelectChunkDumps() {
    const ChunkTable& table = process_->GetChunkTable();
    ChunkSelection* sel = process_->GetSelectionTable();
    for (uint32_t i = 0; i < table.count; ++i) {
        if (table.chunks[i].masked || draws_.Pick(0, 2) != 0) continue;
        sel[i + 2].path = (dir_ / ("chunk" + std::to_string(i) + ".dump")).string();
        chosen_.push_back(i);
    }
    if (chosen_.empty()) {
        sel[2].path = (dir_ / "chunk0.dump").string();
        chosen_.push_back(0);
    }
}

std::string MemoryRun::RunJob() {
    events_.Clear();
    if (process_->StartJob() != 1) return Violation("job refused");
    if (!Wait()) return Violation("job hung (still running after the user's cancel)");
    result_ = process_->GetLastResult();
    // The job's end message carries the failed flag.
    if ((events_.Done() == 0) != (result_ == 0)) return Violation("job end message disagrees");
    for (const std::string& v : box_->Violations()) return Violation("box saw: " + v);
    return {};
}

std::string MemoryRun::CheckUpgrade() {
    const Bytes now = box_->Flash();
    Bytes got = now;
    got.resize(std::max(got.size(), expected_.size()), 0xFF);
    const bool asExpected = got == expected_;
    if (result_ == 0) {
        if (!asExpected) return Violation("success reported, but the flash is not the image");
        if (box_->BurnCount() != 1)
            return Violation("success after " + std::to_string(box_->BurnCount()) + " burns");
        ++totals_.successes;
        return {};
    }
    if (now != flash_ && !asExpected) return Violation("failure left a partly written flash");
    return CleanFailure(result_, "upgrade");
}

std::string MemoryRun::DumpPath(uint32_t index) const {
    const ChunkSelection* sel = process_->GetSelectionTable();
    return sel[job_ == Job::kDumpAll ? kWholeImageEntry : index + 2].path;
}

Bytes MemoryRun::FlashRange(uint32_t start, uint32_t length) const {
    Bytes e(length, 0xFF);
    for (uint32_t k = 0; k < length && start + k < flash_.size(); ++k) e[k] = flash_[start + k];
    return e;
}

// Dumped files before the failing one are complete; the failing one is absent.
std::string MemoryRun::CheckFailedDump() {
    if (box_->BurnCount() != 0 || box_->Flash() != flash_)
        return Violation("a dump changed the flash");
    const uint32_t chain = box_->ChainLength();
    for (uint32_t i : chosen_) {
        const std::string path = DumpPath(i);
        if (!fs::exists(path)) continue;
        uint32_t start = 0, length = chain;
        if (job_ == Job::kDumpChunks && !streamDump_)
            ChunkDumpRange(process_->GetChunkTable(), i, start, length);
        Bytes got;
        imagebuilder::ReadFileBytes(path, got);
        if (got != FlashRange(start, length))
            return Violation("failed dump left a wrong file " + path);
    }
    return CleanFailure(result_, "dump");
}

std::string MemoryRun::CheckDumps() {
    if (box_->BurnCount() != 0 || box_->Flash() != flash_)
        return Violation("a dump changed the flash");
    const uint32_t chain = box_->ChainLength();
    if (job_ == Job::kDumpAll) chosen_ = {0};
    for (uint32_t i : chosen_) {
        const std::string path = DumpPath(i);
        uint32_t start = 0, length = chain;
        // The plain stream form sends no range: every chunk dump holds the whole flash.
        if (job_ == Job::kDumpChunks && !streamDump_ &&
            !ChunkDumpRange(process_->GetChunkTable(), i, start, length)) {
            return Violation("no dump range for chunk " + std::to_string(i));
        }
        Bytes got;
        if (!imagebuilder::ReadFileBytes(path, got))
            return Violation("success without dump file " + path);
        if (got != FlashRange(start, length)) {
            return Violation("success reported, but " + path + " differs from the flash (" +
                             std::to_string(got.size()) + " bytes, expected " +
                             std::to_string(length) + " from " + Hex(start) + ")");
        }
    }
    ++totals_.successes;
    return {};
}

}  // namespace

int CountFaults(const boxsim::FaultPlan& p) {
    return static_cast<int>(p.dropReply.size() + p.corruptCrc.size() + p.status1.size()) +
           (p.strayBytes > 0) + (p.rejectRaw > 0) + (p.silentHandshakes > 0) +
           (p.busyBurnRounds > 0) + p.burnFail + (p.bytewiseMs > 0) + (p.versionMarker > 0) +
           p.blankBlocks + (p.unplugAfter > 0) + (p.muteAfter > 0) + p.burnFlip.has_value();
}

MemorySoak::MemorySoak(fs::path dir, bool verbose)
    : dir_(std::move(dir)), verbose_(verbose), events_(std::make_unique<SoakEvents>()) {}

MemorySoak::~MemorySoak() = default;

std::string MemorySoak::Run(uint64_t seed, bool packet, Totals& totals) {
    MemoryRun run(dir_, verbose_, *events_, totals, seed, packet);
    return run.Go();
}

}  // namespace soak
