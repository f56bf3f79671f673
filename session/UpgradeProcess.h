// The session driver: owns the settings, the file selection and the one
// worker thread that talks to the box. It reports through the six messages
// and the typed hooks of SessionEvents.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JobPlan.h"
#include "RunLog.h"
#include "SessionEvents.h"
#include "Settings.h"
#include "chunk.h"
#include "chunkselect.h"
#include "types.h"

// One row of the selection table: which bytes of which file go into a chunk.
struct ChunkSelection {
    std::string path;  // empty: nothing chosen
    int32_t fileOffset = 0;
    int32_t length = 0;
    uint8_t hasHeader = 0;  // 1: the bytes are a chunk image with its own header
};

// Entry 1 is the whole image, entry i + 2 chunk i: room for every chunk the
// table can hold, so no chunk is out of reach.
constexpr int kSelectionEntries = kChunkTableCapacity + 2;
constexpr int kMaskEntries = 16;
constexpr int kWholeImageEntry = 1;
constexpr size_t kDumpBufferSize = 8u * 1024 * 1024;
constexpr uint32_t kExitWaitMs = 10000;
// A transfer, dump, read-back or backup that makes no progress for this long
// is cancelled; a burn that stays silent this long is no longer waited for.
constexpr uint32_t kDefaultStallLimitMs = kDefaultStallSeconds * 1000;

// What a job does besides the prescribed steps. Set while idle.
struct JobOptions {
    bool verify = false;         // upgrade: read back every chunk sent and compare
    bool skipUnchanged = false;  // upgrade: move the chunks the box already holds
    std::string backupDir;       // upgrade: first save every chunk to be replaced here
    bool fullFlash = false;      // dump of the whole-image row: the flash by its size
};

enum SessionState : int32_t {
    STATE_IDLE = 0,
    STATE_CONNECTING = 1,
    STATE_RUNNING = 2,
    STATE_BURNING = 3,
};

class ProfileFile;

class CUpgradeProcess {
  public:
    // The one session object, created on first use.
    static CUpgradeProcess* Instance();
    // True while an instance exists (Instance() was called and Exit() was not).
    static bool Exists();
    // Stops a running worker (cancel, wait up to kExitWaitMs, then abort the
    // port's I/O and join), saves the settings, destroys the object.
    static void Exit();

    virtual ~CUpgradeProcess();

    // LoadSettings, then installs the library log sink. Returns 1.
    int Initialise();
    // Read and write the settings file (GetSettingsPath()). Return 1.
    int LoadSettings();
    int SaveSettings();
    // Front ends that must not change the user's file (the command line) turn
    // the save in Exit off.
    void SetSaveOnExit(bool save) { saveOnExit_ = save; }

    // Where messages go; nullptr (the default) posts nothing. Change it only
    // while idle.
    void SetEvents(SessionEvents* events) { events_.store(events); }
    SessionEvents* GetEvents() const { return events_.load(); }

    // 1 when the worker was started, 0 when refused because the state is not idle.
    int StartConnect();
    int StartJob();
    // Blocks until the running worker (if any) has ended.
    void WaitForWorker();

    void SetCancel(int value);
    int GetCancel() const;
    int GetState() const { return state_.load(); }

    void SetOperateMode(int mode) { operateMode_ = mode; }
    int GetOperateMode() const { return operateMode_; }

    ChunkTable& GetChunkTable();
    ChunkSelection* GetSelectionTable() { return selection_; }
    int GetSelectionCapacity() const { return kSelectionEntries; }
    // Empties entries 0 up to chunk count + 1.
    void ClearSelection();
    // The entry that holds the file of a row: a chunk index or kWholeImageRow.
    // nullptr for a row the table cannot hold.
    ChunkSelection* SelectionFor(int row);
    const ChunkSelection* SelectionFor(int row) const;
    // Puts a file that CheckChunkFile accepted into a row (an upgrade or a
    // verify takes the bytes the check chose; a dump only the path). A whole image replaces every
    // chunk's file. False for a row the table cannot hold.
    bool AttachFile(int row, const std::string& path, const ChunkCheckResult& check);
    void DetachFile(int row);
    // True when any row holds a file.
    bool AnyFileAttached() const;

    void SetJobOptions(const JobOptions& options) { jobOptions_ = options; }
    const JobOptions& GetJobOptions() const { return jobOptions_; }
    // What the next job (operate mode, selection, job options) does per chunk:
    // what a front confirms, and counts progress against (call while idle,
    // after a connect). lineBytes: also the bytes on the line, compressed as
    // the transfer will (slow for large files). 0, or the code of a file that
    // cannot be read with *error saying which and why.
    UpgradeStatus MakePlan(JobPlan& plan, bool lineBytes, std::string* error) const;
    // The plan the last job followed (read after the end message); a job that
    // ended before it inspected its files has the plan of its selection alone.
    JobPlan GetLastPlan() const;

    int GetProtocolVersion() const { return protocolVersion_; }
    int GetWarningLevel() const { return warningLevel_.load(); }
    // Overrides the WarningLevel setting (command line --log-level).
    void SetWarningLevel(int level) { warningLevel_.store(level); }
    // The job options the settings file keeps for the wizard; the next save
    // writes them. They do not change the next job: a front applies them.
    const JobPreferences& GetJobPreferences() const { return jobPreferences_; }
    void SetJobPreferences(const JobPreferences& preferences) { jobPreferences_ = preferences; }
    // True when the settings file names a port (a Port or Device key).
    bool HasStoredPort() const { return storedPort_; }

    // The stall limit in ms; 0 waits as long as the protocol does. Change it
    // only while idle.
    void SetStallLimitMs(uint32_t ms) { stallLimitMs_.store(ms); }
    uint32_t GetStallLimitMs() const { return stallLimitMs_.load(); }

    // The run log that the workers write into (nullptr: none). Change it only
    // while idle; the caller keeps it open until the worker has ended.
    void SetRunLog(RunLog* log) { runLog_.store(log); }
    RunLog* GetRunLog() const { return runLog_.load(); }
    // A line of the front's own in the run log (nothing without one).
    void LogNote(const std::string& tag, const std::string& text);
    int GetTransferFormat2() const { return transferFormat2_; }
    // 16 bytes, zero-filled: chunk 0's version text from the last query.
    const uint8_t* GetBootVersion() const { return bootVersion_; }
    int GetMaskCount() const { return maskCount_; }
    const uint32_t* GetMaskList() const { return maskList_; }
    // ChunkMask ids beyond the 16 kept (0 when nothing was dropped).
    int GetMaskDropped() const { return maskDropped_; }
    // Bytes handed to Transfer in the current upgrade job.
    uint32_t GetBurnTotal() const;
    // Final code of the last worker (0 success); read it after the end message.
    UpgradeStatus GetLastResult() const { return lastResult_.load(); }
    // The outcome of the last worker as its ResultEvent said it.
    ResultEvent GetLastResultEvent() const;

    // Job steps; each returns an UpgradeStatus. Run on the worker thread.
    UpgradeStatus DownloadAll(const std::string& path);
    // Moves or sends every chunk of the table as the plan says.
    UpgradeStatus DownloadChunks(const JobPlan& plan);
    UpgradeStatus DownloadChunk(int index, const ChunkSource& source);
    UpgradeStatus DumpAll(const std::string& path);
    // The whole flash by the size the box's flash type gives, not the chain.
    UpgradeStatus DumpFlash(const std::string& path);
    UpgradeStatus DumpChunk(int index, const std::string& path);
    UpgradeStatus DumpToFile(const std::string& path, uint32_t start, uint32_t length);
    // Reads every chunk the plan sent or skipped back from flash and compares it
    // with the file's bytes; STATUS_VERIFY_MISMATCH when one differs.
    UpgradeStatus VerifyPlan(const JobPlan& plan);
    // Saves the current content of every chunk the plan replaces into dir.
    UpgradeStatus BackupChunks(const JobPlan& plan, const std::string& dir);

    // Callbacks handed to the library (worker thread).
    static int32_t OnLibraryLog(int32_t level, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static void OnProgress(int32_t percent);
    static void OnDataProgress(uint64_t done, uint64_t total, int32_t compressed);
    static void OnSyncProgress(int32_t attempt);
    static int32_t OnCancelPoll();

    // status != 0: WM_APP_STATUS, else WM_APP_LOG (a line of the session's
    // own). Nothing without a sink; the run log gets it either way.
    void PostStatus(const std::string& text, int status);
    // Posts the code's text (with "\r\n") as a log line; unknown codes post nothing.
    void PostResult(UpgradeStatus code);
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // A step begins: remembered for the result, then OnStep to the sink.
    void BeginStep(StepKind kind, int chunk = -1, uint64_t bytes = 0);

    // Tests only: shortens Exit's wait for a worker that ignores the cancel.
    static void SetExitWaitMsForTests(uint32_t ms);

  private:
    CUpgradeProcess();
    CUpgradeProcess(const CUpgradeProcess&) = delete;
    CUpgradeProcess& operator=(const CUpgradeProcess&) = delete;

    int StartWorker(int32_t state, void (CUpgradeProcess::*body)());
    void ConnectWorker();
    void JobWorker();
    // Open, handshake, settle the version for the library; 0 or the failing code.
    // firstContact: warn about other programs on the port (the job's connect
    // repeats that only when the handshake fails).
    UpgradeStatus Connect(bool firstContact);
    // The wizard's job options in the settings file.
    void LoadJobPreferences(const ProfileFile& profile);
    void SaveJobPreferences(ProfileFile& profile) const;
    void LogPortSettings();
    void LogHandshake(UpgradeStatus result, int version);
    void LogBox();
    void LogSelection();
    void LogPlan(const JobPlan& plan);
    // One verify line: a difference (or notice), or, with nullptr, the match.
    void LogVerify(const FlashDifference* difference, size_t chunks, uint64_t bytes);
    void LogWrittenFile(const std::string& path, const uint8_t* data, size_t count);
    void WarnAboutPortHolders();
    // A log line to the run log (full level) and, when shown, to the sink.
    void PostLog(LogSource source, int32_t level, const std::string& text, bool shown);
    // The steps that move data blocks: transfers, dumps, read-backs, backups.
    static bool IsDataStep(StepKind step);
    // Stall limit: true once a data step made no progress for it.
    bool StallCheck();
    void NoteProgress(uint64_t done);
    // The advice line when the box went quiet in a data step or the burn.
    void PostSilenceAdvice(UpgradeStatus result);
    // Folds the running step's line bytes into the summary.
    void CloseStepCounts();
    UpgradeStatus RunUpgrade();
    UpgradeStatus RunDump();
    UpgradeStatus RunVerify();
    // The plan of the selection alone (no file read), for the end words of a
    // job that fails before it plans.
    void PlanSelection();
    // The plan for the job, reported to the sink (and its fallback line).
    UpgradeStatus PlanJob(JobPlan& plan, bool inspectFiles);
    // Address, the transfers, then the burn (no reboot).
    UpgradeStatus SendAndBurn(const JobPlan& plan);
    // The read-back ended because the box went quiet: no reboot is asked for.
    bool WentQuiet(UpgradeStatus result) const;
    // Skip-unchanged found nothing to send: say so, verify if asked, reboot.
    UpgradeStatus KeepFirmware(const JobPlan& plan);
    // Reboots the box; a failure before it stays the result, with its step and chunk.
    UpgradeStatus RebootKeeping(UpgradeStatus result);
    // flash bytes [start, start + length) into out; a 2.0 stream-form box can
    // only send its whole chain, which is then read once per job and cut.
    UpgradeStatus ReadFlash(uint32_t start, uint32_t length, std::vector<uint8_t>& out);
    // Dumps a range and writes it; checkChain: check its chunks' CRCs (a
    // dump that starts at the first chunk).
    UpgradeStatus DumpRangeToFile(const std::string& path, uint32_t start, uint32_t length,
                                  bool checkChain);
    UpgradeStatus WriteWholeFile(const std::string& path, const uint8_t* data, size_t count);
    void ReportChainChecks(const std::vector<ChainChunkCheck>& checks);
    // Posts "\r\n->Error:" text "\r\n" as a log line.
    void PostError(const std::string& text);
    // The typed result, then the result's text, then the done message.
    void EndWithResult(UpgradeStatus result, bool job);
    void EndWorker();
    // Forgets what the last job found (verify, dump check, backups).
    void ClearReport();
    void PostIoReason();
    // Stops a worker for Exit: cancel, bounded wait, abort the port, join.
    void StopWorker();

    // Fields as the session holds them.
    int32_t operateMode_ = 0;
    int32_t maskCount_ = 0;
    uint32_t maskList_[kMaskEntries] = {};
    int32_t protocolVersion_ = 0;
    ChunkSelection selection_[kSelectionEntries];
    std::atomic<int32_t> state_{STATE_IDLE};
    std::atomic<int32_t> warningLevel_{0};
    int32_t transferFormat2_ = 1;
    uint8_t bootVersion_[16] = {};

    int32_t maskDropped_ = 0;
    bool storedPort_ = false;
    bool saveOnExit_ = true;
    std::atomic<RunLog*> runLog_{nullptr};

    // Stall limit and the job's counts; worker thread only (except the limit).
    std::atomic<uint32_t> stallLimitMs_{kDefaultStallLimitMs};
    bool stallArmed_ = false;
    bool stalled_ = false;
    uint32_t lastProgressTick_ = 0;
    uint64_t stepBlocks_ = 0;  // data progress reports in the running step
    uint64_t stepBytes_ = 0;   // bytes done in the running step (on the line)
    uint32_t syncStartTick_ = 0;
    uint64_t lineBytes_ = 0;  // the data streams of this upgrade's transfers, on the line
    std::string reason_;      // the advice line of this worker, for its ResultEvent
    JobOptions jobOptions_;
    JobPreferences jobPreferences_;
    // What the job found, for its ResultEvent; written by the worker only.
    bool verified_ = false;
    uint64_t comparedBytes_ = 0;  // read back and compared by this job
    bool unchanged_ = false;
    std::vector<FlashDifference> differences_;
    std::vector<ChainChunkCheck> dumpChecks_;
    std::vector<SavedChunk> backups_;
    // A stream-form (below 0x20) dump of the chain, kept until the next burn.
    std::vector<uint8_t> chainCopy_;
    bool chainCopyValid_ = false;
    std::atomic<SessionEvents*> events_{nullptr};
    std::atomic<UpgradeStatus> lastResult_{0};
    // Written by the worker only; read by fronts after the done message.
    StepKind step_ = StepKind::Connect;
    int stepChunk_ = -1;
    std::atomic<bool> burnStarted_{false};
    std::chrono::steady_clock::time_point started_;
    uint64_t dumpBytes_ = 0;  // saved into files by the current dump
    ResultEvent lastResultEvent_;
    JobPlan lastPlan_;
    mutable std::mutex resultMutex_;

    std::thread worker_;
    std::mutex doneMutex_;
    std::condition_variable doneCv_;
    bool workerDone_ = true;
};
