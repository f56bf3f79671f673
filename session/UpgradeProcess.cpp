/*
 * Drives a session through one lazily created instance: it loads and saves settings, starts one
 * worker thread at a time for a connect or a job, and routes the library's callbacks through the
 * atomic instance pointer to the run log and the front's sink. A worker claims state_ by
 * compare-exchange from idle and resets its per-run fields. It connects and runs its phase, then
 * EndWithResult snapshots a ResultEvent and posts the typed hook before the result text and the
 * done message. EndWorker marks idle, closes the port and signals doneCv_; StopWorker cancels,
 * waits and, if needed, aborts the port. The globals g_cancel, g_chunkTable and g_burnTotal are
 * defined here.
 */
#include "UpgradeProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "ConnectHints.h"
#include "Outcome.h"
#include "PortChoice.h"
#include "ProfileFile.h"
#include "SessionGlobals.h"
#include "Settings.h"
#include "link.h"
#include "operations.h"
#include "status.h"
#include "textformat.h"

namespace {

// Serialises creating and clearing the instance; callbacks only load the atomic pointer, without
// the lock.
std::mutex g_instanceMutex;
std::atomic<CUpgradeProcess*> g_instance{nullptr};
std::atomic<uint32_t> g_exitWaitMs{kExitWaitMs};

}  // namespace

std::atomic<int32_t> g_cancel{0};
ChunkTable g_chunkTable{};
std::atomic<uint32_t> g_burnTotal{0};

// The mutex keeps two first callers from creating two instances.
CUpgradeProcess* CUpgradeProcess::Instance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    CUpgradeProcess* p = g_instance.load();
    if (!p) {
        p = new CUpgradeProcess();
        g_instance.store(p);
    }
    return p;
}

// Only tests the pointer and never creates an instance.
bool CUpgradeProcess::Exists() {
    return g_instance.load() != nullptr;
}

// Order matters: the worker stops before settings are saved and before the pointer is cleared.
// After that, library callbacks see null and return before the object is deleted.
void CUpgradeProcess::Exit() {
    CUpgradeProcess* p = g_instance.load();
    if (!p) return;
    // No lock while waiting: the worker's sink may still ask for the instance.
    p->StopWorker();
    if (p->saveOnExit_) p->SaveSettings();
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        g_instance.store(nullptr);
    }
    delete p;
}

void CUpgradeProcess::SetExitWaitMsForTests(uint32_t ms) {
    g_exitWaitMs.store(ms);
}

CUpgradeProcess::CUpgradeProcess() = default;

CUpgradeProcess::~CUpgradeProcess() {
    // Exit() stops the worker first; this only covers a destructor reached otherwise.
    if (worker_.joinable()) StopWorker();
}

// The callbacks are registered after the settings are loaded; this always returns 1.
int CUpgradeProcess::Initialise() {
    LoadSettings();
    SetLogCallback(&CUpgradeProcess::OnLibraryLog);
    SetDataProgressCallback(&CUpgradeProcess::OnDataProgress);
    return 1;
}

// Each current value serves as the default, so keys missing from the file leave the settings as
// they were.
int CUpgradeProcess::LoadSettings() {
    ProfileFile profile;
    profile.Load(GetSettingsPath());
    SerialSettings& s = GetSerialSettings();
    s.Port = profile.GetInt(kSettingsSection, "Port", s.Port);
    s.Baud =
        static_cast<uint32_t>(profile.GetInt(kSettingsSection, "Baud", static_cast<int>(s.Baud)));
    s.Parity = profile.GetInt(kSettingsSection, "Parity", s.Parity);
    warningLevel_ = profile.GetInt(kSettingsSection, "WarningLevel", warningLevel_.load());
    transferFormat2_ = profile.GetInt(kSettingsSection, "TransferFormat2", transferFormat2_);
    std::string mask = profile.GetString(kSettingsSection, "ChunkMask", "");
    int tokens = 0;
    maskCount_ = ParseChunkMask(mask, maskList_, kMaskEntries, &tokens);
    // Ids in the text beyond kMaskEntries; ParseChunkMask counted them without storing them.
    maskDropped_ = tokens - maskCount_;
    s.Device = profile.GetString(kSettingsSection, "Device", s.Device);
    // True when the file names either a port or a device.
    storedPort_ = profile.Has(kSettingsSection, "Port") || profile.Has(kSettingsSection, "Device");
    LoadJobPreferences(profile);
    return 1;
}

void CUpgradeProcess::LoadJobPreferences(const ProfileFile& profile) {
    // A file written before these keys existed gives the defaults.
    JobPreferences p;
    p.verify = profile.GetInt(kSettingsSection, kVerifyKey, 0) != 0;
    p.skipUnchanged = profile.GetInt(kSettingsSection, kSkipUnchangedKey, 0) != 0;
    const int stall =
        profile.GetInt(kSettingsSection, kStallLimitKey, static_cast<int>(p.stallSeconds));
    // A value out of range is a hand edit gone wrong: the default serves better than a clamp.
    p.stallSeconds = stall >= 0 && static_cast<uint32_t>(stall) <= kMaxStallSeconds
                         ? static_cast<uint32_t>(stall)
                         : kDefaultStallSeconds;
    jobPreferences_ = p;
}

void CUpgradeProcess::SaveJobPreferences(ProfileFile& profile) const {
    // A file stays as it was until the user sets an option away from its
    // default; once a key is there it follows every change.
    const JobPreferences defaults;
    // A value equal to its default is skipped only while the key is absent. A key already in the
    // file is rewritten, even back to its default.
    const auto save = [&profile](const char* key, int value, int def) {
        if (value == def && !profile.Has(kSettingsSection, key)) return;
        profile.SetString(kSettingsSection, key, std::to_string(value));
    };
    const JobPreferences& p = jobPreferences_;
    save(kVerifyKey, p.verify ? 1 : 0, defaults.verify ? 1 : 0);
    save(kSkipUnchangedKey, p.skipUnchanged ? 1 : 0, defaults.skipUnchanged ? 1 : 0);
    save(kStallLimitKey, static_cast<int>(p.stallSeconds), static_cast<int>(defaults.stallSeconds));
}

int CUpgradeProcess::SaveSettings() {
    const std::string path = GetSettingsPath();
    ProfileFile profile;
    // The existing file is loaded first so that unrelated keys and sections survive the save.
    profile.Load(path);
    const SerialSettings& s = GetSerialSettings();
    char text[32];
    snprintf(text, sizeof(text), "%d", s.Port);
    profile.SetString(kSettingsSection, "Port", text);
    snprintf(text, sizeof(text), "%d", static_cast<int>(s.Baud));
    profile.SetString(kSettingsSection, "Baud", text);
    snprintf(text, sizeof(text), "%d", s.Parity);
    profile.SetString(kSettingsSection, "Parity", text);
    if (!s.Device.empty())
        profile.SetString(kSettingsSection, "Device", s.Device);
    else  // every copy: a later duplicate would otherwise become the setting
        while (profile.Has(kSettingsSection, "Device")) profile.Remove(kSettingsSection, "Device");
    SaveJobPreferences(profile);
    // A settings file that cannot be written is not worth failing over: one line says so.
    std::string error;
    // A failed save only prints a warning to stderr; the function always returns 1.
    if (!profile.Save(path, &error))
        std::fprintf(stderr, "warning: the settings were not saved. %s\n", error.c_str());
    return 1;
}

int CUpgradeProcess::StartConnect() {
    return StartWorker(STATE_CONNECTING, &CUpgradeProcess::ConnectWorker);
}

int CUpgradeProcess::StartJob() {
    return StartWorker(STATE_RUNNING, &CUpgradeProcess::JobWorker);
}

int CUpgradeProcess::StartWorker(int32_t state, void (CUpgradeProcess::*body)()) {
    // Claim the state before the thread exists, so a second quick start is refused.
    int32_t idle = STATE_IDLE;
    // Returns 0 when a worker is already claimed; the claim precedes the thread so a second quick
    // start can't slip in.
    if (!state_.compare_exchange_strong(idle, state)) return 0;
    // The previous worker may still be closing the port after marking idle.
    if (worker_.joinable()) worker_.join();
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        // Reset before the thread starts, so StopWorker can't see the previous worker's true.
        workerDone_ = false;
    }
    try {
        worker_ = std::thread([this, body] { (this->*body)(); });
    } catch (const std::system_error&) {
        {
            std::lock_guard<std::mutex> lock(doneMutex_);
            workerDone_ = true;
        }
        // If thread creation throws, done and idle are restored so the next start and StopWorker
        // behave as if no worker ran.
        state_.store(STATE_IDLE);
        return 0;
    }
    return 1;
}

void CUpgradeProcess::WaitForWorker() {
    // Joining from the worker's own thread would throw, so that case is skipped.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void CUpgradeProcess::StopWorker() {
    if (!worker_.joinable()) return;
    // An idle worker is only closing the port and is just joined. Otherwise it is cancelled and
    // given g_exitWaitMs, then the port is aborted every 200 ms until the worker reports done.
    if (state_.load() != STATE_IDLE) {
        g_cancel.store(1);
        std::unique_lock<std::mutex> lock(doneMutex_);
        bool done = doneCv_.wait_for(lock, std::chrono::milliseconds(g_exitWaitMs.load()),
                                     [this] { return workerDone_; });
        // A worker that ignores the cancel (inside a burn or a query) is made to
        // stop by failing its I/O; a thread cannot be killed safely.
        while (!done) {
            lock.unlock();
            AbortPort();
            lock.lock();
            done = doneCv_.wait_for(lock, std::chrono::milliseconds(200),
                                    [this] { return workerDone_; });
        }
    }
    worker_.join();
}

void CUpgradeProcess::SetCancel(int value) {
    g_cancel.store(value);
}
int CUpgradeProcess::GetCancel() const {
    return g_cancel.load();
}

ChunkTable& CUpgradeProcess::GetChunkTable() {
    return g_chunkTable;
}

ResultEvent CUpgradeProcess::GetLastResultEvent() const {
    std::lock_guard<std::mutex> lock(resultMutex_);
    // Returns a copy taken under resultMutex_, since EndWithResult writes this on the worker.
    return lastResultEvent_;
}

JobPlan CUpgradeProcess::GetLastPlan() const {
    std::lock_guard<std::mutex> lock(resultMutex_);
    return lastPlan_;
}

uint32_t CUpgradeProcess::GetBurnTotal() const {
    return g_burnTotal.load();
}

int32_t CUpgradeProcess::OnLibraryLog(int32_t level, const char* format, ...) {
    CUpgradeProcess* p = g_instance.load();
    if (!p || !format) return 0;
    // The run log takes every line; the front only those the WarningLevel lets through.
    const bool shown =
        static_cast<uint32_t>(level) >= static_cast<uint32_t>(p->warningLevel_.load()) &&
        p->events_.load() != nullptr;
    if (!shown && !p->runLog_.load()) return 0;
    va_list args;
    va_start(args, format);
    std::string text = FormatTextV(format, args);
    va_end(args);
    p->PostLog(LogSource::Library, level, text, shown);
    return 0;
}

void CUpgradeProcess::OnProgress(int32_t percent) {
    CUpgradeProcess* p = g_instance.load();
    if (!p) return;
    // Refreshes the stall timer's tick from the percentage callback too.
    p->lastProgressTick_ = LibraryTickMs();
    p->Post(WM_APP_PROGRESS, static_cast<uintptr_t>(percent), 0);
}

void CUpgradeProcess::OnDataProgress(uint64_t done, uint64_t total, int32_t compressed) {
    CUpgradeProcess* p = g_instance.load();
    if (!p) return;
    p->NoteProgress(done);
    if (SessionEvents* sink = p->events_.load())
        sink->OnDataProgress({done, total, compressed != 0});
}

void CUpgradeProcess::OnSyncProgress(int32_t attempt) {
    CUpgradeProcess* p = g_instance.load();
    SessionEvents* sink = p ? p->events_.load() : nullptr;
    // The library counts attempts from 0; the sink gets them counted from 1.
    if (sink) sink->OnSyncAttempt(attempt + 1, kHandshakeAttempts);
}

int32_t CUpgradeProcess::OnCancelPoll() {
    const int32_t cancel = g_cancel.load();
    // A user cancel is returned at once; otherwise a stall turns the poll into a cancel, else the
    // current value is passed through.
    if (cancel == 1) return cancel;
    // The stall limit stops a job the same way a user does.
    CUpgradeProcess* p = g_instance.load();
    return p && p->StallCheck() ? 1 : cancel;
}

void CUpgradeProcess::PostStatus(const std::string& text, int status) {
    // Status 0 sends the text as a session note, shown and logged as "note". Any other value makes
    // a status line, logged as "status" and posted as WM_APP_STATUS.
    if (!status) {
        PostLog(LogSource::Session, 0, text, true);
        return;
    }
    if (RunLog* log = runLog_.load()) log->Line("status", text);
    if (SessionEvents* sink = events_.load()) sink->Post(WM_APP_STATUS, 0, 0, text);
}

void CUpgradeProcess::PostLog(LogSource source, int32_t level, const std::string& text,
                              bool shown) {
    const bool startsLine = !text.empty() && (text.front() == '\r' || text.front() == '\n');
    // The library's retry dots and "OK" carry on its last line; everything else starts one.
    const bool continues = source == LogSource::Library && !startsLine;
    // The result's text goes into the log with its code (EndWithResult).
    RunLog* log = source == LogSource::Result ? nullptr : runLog_.load();
    if (log) log->Piece(source == LogSource::Library ? "lib" : "note", text, continues);
    SessionEvents* sink = events_.load();
    // The run log has already taken the text; a line the WarningLevel hides goes no further.
    if (!shown || !sink) return;
    LogEvent line;
    line.source = source;
    line.level = level;
    line.continues = continues;
    const size_t first = text.find_first_not_of("\r\n");
    const size_t last = text.find_last_not_of("\r\n");
    // CR and LF are trimmed at both ends for the typed hook; text made only of line breaks leaves
    // it empty. WM_APP_LOG still carries the raw text.
    if (first != std::string::npos) line.text = text.substr(first, last - first + 1);
    sink->OnLog(line);
    sink->Post(WM_APP_LOG, 0, 0, text);
}

void CUpgradeProcess::LogNote(const std::string& tag, const std::string& text) {
    if (RunLog* log = runLog_.load()) log->Line(tag, text);
}

void CUpgradeProcess::PostResult(UpgradeStatus code) {
    char buffer[256] = {};
    // Nothing is posted when the library has no message for the code.
    if (GetStatusMessage(code, buffer)) PostLog(LogSource::Result, 0, buffer, true);
}

void CUpgradeProcess::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    SessionEvents* sink = events_.load();
    if (sink) sink->Post(message, wParam, lParam, std::string());
}

void CUpgradeProcess::EndWithResult(UpgradeStatus result, bool job) {
    // The steps follow the sink contract: the snapshot is stored first, then the run log lines,
    // the port reason, OnResult, the result text, and last the done message.
    lastResult_.store(result);
    ResultEvent event;
    event.code = result;
    event.job = job;
    event.cancelled = g_cancel.load() == 1;
    event.burnStarted = burnStarted_.load();
    event.failedStep = step_;
    event.failedChunk = stepChunk_;
    if (job) {
        // Closes the last step so that a final Download's bytes are added to lineBytes_ before
        // they are read.
        CloseStepCounts();
        // Sent (upgrade), compared (verify) or read into files (dump).
        event.bytes = operateMode_ == kOperateUpgrade  ? g_burnTotal.load()
                      : operateMode_ == kOperateVerify ? comparedBytes_
                                                       : dumpBytes_;
        // Only an upgrade has a separate line count; verify and dump report the same figure twice.
        event.lineBytes = operateMode_ == kOperateUpgrade ? lineBytes_ : event.bytes;
        event.endState = EndStateOf(result, event.burnStarted);
        // The burn finished; the read-back of --verify decided the end.
        if (event.burnStarted && result != STATUS_SUCCESS && step_ == StepKind::Verify)
            event.endState =
                result == STATUS_VERIFY_MISMATCH ? EndState::Differs : EndState::Unverified;
    } else {
        // A connect never burns, so it ends either Done or Unchanged.
        event.endState = result == STATUS_SUCCESS ? EndState::Done : EndState::Unchanged;
    }
    event.elapsedMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started_)
                                                .count());
    event.stalled = stalled_;
    event.reason = reason_;
    // An open failure reports the open error; any other result reports the last I/O error.
    event.portError =
        result == STATUS_CANNOT_CONNECT_PORT ? LastOpenPortError() : LastPortIoError();
    event.verified = verified_;
    event.unchanged = unchanged_;
    event.differences = differences_;
    event.dumpChecks = dumpChecks_;
    event.backups = backups_;
    {
        std::lock_guard<std::mutex> lock(resultMutex_);
        lastResultEvent_ = event;
    }
    if (RunLog* log = runLog_.load()) {
        const char* tag = job ? "result" : "connect";
        log->Line(tag, ResultLine(result));
        if (job) log->Line(tag, DescribeJobOutcome(*this).sentence);
    }
    // Posted before OnResult, so the front receives the port's reason ahead of the result.
    if (result != STATUS_SUCCESS) PostIoReason();
    if (SessionEvents* sink = events_.load()) sink->OnResult(event);
    if (result != STATUS_SUCCESS) PostResult(result);
    if (job)
        Post(WM_APP_JOB_DONE, result != STATUS_SUCCESS ? 1 : 0, event.cancelled ? 1 : 0);
    else
        Post(WM_APP_CONNECT_DONE, result == STATUS_SUCCESS ? 1 : 0, 0);
}

// Opens by device path when one is set, otherwise by port number. Only the connect worker's call
// warns about port holders after opening.
UpgradeStatus CUpgradeProcess::Connect(bool firstContact) {
    BeginStep(StepKind::Connect);
    PostStatus("Open Serial Port..", 1);
    LogPortSettings();
    const SerialSettings& s = GetSerialSettings();
    UpgradeStatus result = s.Device.empty() ? OpenPort(s.Port, s.Baud, s.Parity, 1)
                                            : OpenPort(s.Device, s.Baud, s.Parity, 1);
    if (result != STATUS_SUCCESS) {
        // The code alone does not tell the user what to fix; the reason does.
        if (!LastOpenPortError().empty()) PostStatus(LastOpenPortError() + "\r\n", 0);
        return result;
    }
    if (firstContact) WarnAboutPortHolders();
    PostStatus("Sync to serial port..", 1);
    int version = 0;
    syncStartTick_ = LibraryTickMs();
    result = Handshake(version, &CUpgradeProcess::OnSyncProgress, &CUpgradeProcess::OnCancelPoll);
    LogHandshake(result, version);
    // Another program on the port is the likeliest reason for a silent box.
    if (result == STATUS_TARGET_NOT_CONNECTED && LastPortIoError().empty()) WarnAboutPortHolders();
    // Set only while unknown. ConnectWorker clears it, but JobWorker does not, so a job keeps the
    // version found by the earlier connect.
    if (protocolVersion_ == 0) {
        protocolVersion_ = result == STATUS_SUCCESS ? version : 0;
        SetProtocolVersion(static_cast<uint32_t>(protocolVersion_));
    }
    return result;
}

void CUpgradeProcess::PostIoReason() {
    // A dead device (unplugged adapter) shows up only as time-outs otherwise.
    std::string reason = LastPortIoError();
    if (!reason.empty()) PostStatus(reason + "\r\n", 0);
}

void CUpgradeProcess::EndWorker() {
    state_.store(STATE_IDLE);
    ClosePort();
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        workerDone_ = true;
    }
    doneCv_.notify_all();
}

void CUpgradeProcess::ClearReport() {
    {
        std::lock_guard<std::mutex> lock(resultMutex_);
        lastPlan_ = JobPlan{};
    }
    verified_ = false;
    comparedBytes_ = 0;
    unchanged_ = false;
    differences_.clear();
    dumpChecks_.clear();
    backups_.clear();
    chainCopy_.clear();
    chainCopyValid_ = false;
}

void CUpgradeProcess::ConnectWorker() {
    state_.store(STATE_CONNECTING);
    started_ = std::chrono::steady_clock::now();
    g_cancel.store(0);
    burnStarted_.store(false);
    ClearReport();
    protocolVersion_ = 0;
    stalled_ = false;
    reason_.clear();

    UpgradeStatus result = Connect(true);
    if (result == STATUS_SUCCESS) {
        // Pauses 100 ms between the handshake and the query.
        WaitMs(100);
        BeginStep(StepKind::Query);
        PostStatus("Get Client protocol version  & chunk", 1);
        int version = protocolVersion_;
        result = QueryVersionAndChunks(version, g_chunkTable);
        protocolVersion_ = version;
        if (result == STATUS_SUCCESS) {
            uint32_t count = std::min<uint32_t>(g_chunkTable.count, kChunkTableCapacity);
            for (uint32_t i = 0; i < count; ++i) {
                ChunkInfo& chunk = g_chunkTable.chunks[i];
                // Marks each chunk whose id appears in the ChunkMask list; a masked chunk is
                // reported as such in LogBox.
                for (int m = 0; m < maskCount_; ++m) {
                    if (maskList_[m] == chunk.id) {
                        chunk.masked = 1;
                        break;
                    }
                }
            }
        }
    }

    if (result == STATUS_SUCCESS) {
        std::memset(bootVersion_, 0, sizeof(bootVersion_));
        if (g_chunkTable.count > 0) {
            const char* text = g_chunkTable.chunks[0].version;
            // Copies chunk 0's version up to and including its NUL, bounded by the buffer. Without
            // a NUL within that size, the full buffer is copied.
            const void* nul = std::memchr(text, 0, sizeof(bootVersion_));
            size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) + 1
                           : sizeof(bootVersion_);
            std::memcpy(bootVersion_, text, n);
        }
        // When the box gave no version, TransferFormat2 chooses between 0x20 and 0x10.
        if (protocolVersion_ == 0) protocolVersion_ = transferFormat2_ ? 0x20 : 0x10;
        SetProtocolVersion(static_cast<uint32_t>(protocolVersion_));
        if (g_chunkTable.droppedRecords > 0) {
            char line[256];
            snprintf(line, sizeof(line),
                     "\r\n->Warning:the box reports %u more chunks than the %d this program "
                     "holds; they are not listed and a per-chunk upgrade is refused.\r\n",
                     g_chunkTable.droppedRecords, kChunkTableCapacity);
            PostStatus(line, 0);
        }
        LogBox();
    }
    EndWithResult(result, false);
    EndWorker();
}

void CUpgradeProcess::JobWorker() {
    state_.store(STATE_RUNNING);
    started_ = std::chrono::steady_clock::now();
    dumpBytes_ = 0;
    g_burnTotal.store(0);
    g_cancel.store(0);
    burnStarted_.store(false);
    stalled_ = false;
    reason_.clear();
    lineBytes_ = 0;
    ClearReport();
    // The selection is planned and logged before connecting, so the run log records it even when
    // the connect fails.
    PlanSelection();
    LogSelection();

    UpgradeStatus result = Connect(false);
    if (result == STATUS_SUCCESS) {
        if (operateMode_ == kOperateUpgrade)
            result = RunUpgrade();
        else if (operateMode_ == kOperateVerify)
            result = RunVerify();
        else
            result = RunDump();
    }
    // A stall ends a data phase through the cancel path; it is no user's cancel.
    if (stalled_ && result == STATUS_USER_CANCELED && g_cancel.load() != 1)
        result = STATUS_RETRY_OVERRUN;
    // Runs before EndWithResult so that reason_ is in the result event.
    if (result != STATUS_SUCCESS) PostSilenceAdvice(result);
    EndWithResult(result, true);
    EndWorker();
}

void CUpgradeProcess::PostSilenceAdvice(UpgradeStatus result) {
    // Applies only to data steps and the burn, and only when the job stalled or failed by silence
    // with no port I/O error.
    if (!IsDataStep(step_) && step_ != StepKind::Burn) return;
    // An unplugged adapter has its own reason; the box did not go quiet.
    if (!(stalled_ || IsSilence(result)) || !LastPortIoError().empty()) return;
    SilencePoint point;
    point.step = step_;
    // The chunk name is taken only for an index inside the kept table.
    if (stepChunk_ >= 0 && static_cast<uint32_t>(stepChunk_) <
                               std::min<uint32_t>(g_chunkTable.count, kChunkTableCapacity))
        point.chunk = ChunkText(g_chunkTable.chunks[stepChunk_].name);
    point.blocks = stepBlocks_;
    point.bytes = stepBytes_;
    // The oldest dump form streams bytes without blocks.
    point.countsBytes = step_ != StepKind::Download && protocolVersion_ < 0x20;
    point.burned = burnStarted_.load();
    point.stallMs = stalled_ ? stallLimitMs_.load() : 0;
    reason_ = StoppedAnsweringText(point);
    PostStatus(reason_, 0);
}
