// The worker's six messages and the sink that carries them to a front end.
// The numbers stay those of the wizard's window messages (WM_APP + 100..105)
// so every front end speaks the same vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "JobPlan.h"
#include "chaincheck.h"

constexpr uint32_t WM_APP_BASE = 0x8000;
// text: a status line (also logged by the receiver). wParam, lParam 0.
constexpr uint32_t WM_APP_STATUS = 0x8064;
// text: a log line (library line or result text). wParam, lParam 0.
constexpr uint32_t WM_APP_LOG = 0x8065;
// wParam: percentage 0..100.
constexpr uint32_t WM_APP_PROGRESS = 0x8066;
// wParam: 1 when connect and query succeeded, else 0.
constexpr uint32_t WM_APP_CONNECT_DONE = 0x8067;
// wParam: 1 when the job failed; lParam: 1 when a cancel was requested.
constexpr uint32_t WM_APP_JOB_DONE = 0x8068;
// The burn is about to start; the front end must not let the user close.
constexpr uint32_t WM_APP_BURN_START = 0x8069;

// What a job is doing; fronts draw it without reading status texts.
enum class StepKind : int32_t {
    Connect,   // open the port and sync with the box
    Query,     // protocol version and chunk table
    Address,   // set the load address
    Move,      // keep a chunk: the box moves it into the new layout
    Download,  // send data (a chunk, or the whole image with chunk -1)
    Burn,      // write flash; must not be interrupted
    Dump,      // read flash (a chunk, or everything with chunk -1)
    Reboot,
    Verify,  // read a chunk back and compare it with what was sent (or with a file)
    Backup,  // read a chunk that the upgrade will replace into a file
};

struct StepEvent {
    StepKind kind = StepKind::Connect;
    int chunk = -1;      // index in the chunk table; -1: the whole image or flash
    uint64_t bytes = 0;  // data the step moves or burns; 0 when not known in advance
};

struct DataProgressEvent {
    uint64_t done = 0;
    uint64_t total = 0;
    bool compressed = false;  // the counts are of the compressed stream on the line
};

// What a failed or finished job did to the box.
enum class EndState : int32_t {
    Done,        // the job succeeded
    Unchanged,   // failed before the burn: nothing was written
    BurnFailed,  // the box reported that the burn failed
    Unknown,     // the burn started and its outcome was never reported
    // --verify: the burn finished and the read-back found a difference.
    Differs,
    // --verify: the burn finished; the read-back failed or was stopped.
    Unverified,
};

// A chunk whose flash differs from what was sent (or from the file, for verify).
struct FlashDifference {
    int chunk = -1;  // in the box's table; -1: a chunk of the image the box does not list
    uint32_t id = 0;
    std::string name;
    uint32_t flashAddress = 0;  // the first differing byte
    uint8_t sent = 0;           // the byte sent (or in the file) there
    uint8_t read = 0;           // the byte the box holds there
    uint32_t differingBytes = 0;
    // The boot loader area of a whole image: a box may keep its own boot loader,
    // so a difference there is reported but does not fail the verify.
    bool notice = false;
};

// A chunk saved by --backup before the upgrade replaced it.
struct SavedChunk {
    int chunk = -1;
    std::string name;
    std::string path;
    uint64_t bytes = 0;
};

// The end of a connect or of a job.
struct ResultEvent {
    int32_t code = 0;  // an UpgradeStatus; 0 success
    bool job = false;  // false: the connect worker (connect and query only)
    bool cancelled = false;
    bool burnStarted = false;  // the box was told to burn: its flash may have changed
    StepKind failedStep = StepKind::Connect;  // the step that was running when it failed
    int failedChunk = -1;
    uint64_t bytes = 0;      // handed to the box (upgrade) or read from it and saved (dump)
    uint64_t lineBytes = 0;  // of an upgrade's data stream on the line (compressed when it was)
    uint64_t elapsedMs = 0;  // from the worker's start to its end
    // What the job did to the box's flash.
    EndState endState = EndState::Done;
    // The stall limit ended the job: no progress for that long (the code then
    // says how: 12 for a transfer or dump, 8 for a burn the tool stopped waiting for).
    bool stalled = false;
    // The session's line on why the box went quiet, when it has one; it was
    // posted as a log line too.
    std::string reason;
    // The serial layer's own words when the port did not open or died under
    // the job, taken on the worker so that a front never reads library state
    // while the next worker may be writing it.
    std::string portError;

    // What the job found, for the end-state summary.
    bool verified = false;   // read back and equal to what was sent (or to the files)
    bool unchanged = false;  // --skip-unchanged: the box held everything; nothing was burned
    std::vector<FlashDifference> differences;  // every differing chunk, notices included
    std::vector<ChainChunkCheck> dumpChecks;   // dump of the chunks: each against its CRC
    std::vector<SavedChunk> backups;
};

// Where a log line comes from.
enum class LogSource : int32_t {
    Library,  // the upgrade library (after the WarningLevel filter)
    Session,  // the session's own reasons and advice
    Result,   // the text of the final result code
};

struct LogEvent {
    LogSource source = LogSource::Library;
    int32_t level = 0;       // the library's level; 0 for the session's lines
    bool continues = false;  // continues the line before (the library's retry dots and "OK")
    std::string text;        // without line breaks at either end
};

// Receives the worker's messages. Post is called on the worker thread (and
// occasionally on the caller's thread); it must only queue or print, never wait
// for the receiver's thread, and never call back into the session. The text is
// moved to the receiver, which owns it from then on.
class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    virtual void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) = 0;

    // Typed hooks, on the same thread and in order with Post. A step starts
    // just before its status message; the result comes just before the
    // result's log line and the done message.
    virtual void OnStep(const StepEvent& /*step*/) {}
    virtual void OnDataProgress(const DataProgressEvent& /*progress*/) {}
    // attempt counts from 1; maxAttempts is the handshake's limit.
    virtual void OnSyncAttempt(int /*attempt*/, int /*maxAttempts*/) {}
    virtual void OnResult(const ResultEvent& /*result*/) {}
    // Every log line, just before its WM_APP_LOG: a line of its own unless it
    // continues the one before.
    virtual void OnLog(const LogEvent& /*line*/) {}
    // What the upgrade (or verify) job is about to do, before its first step.
    virtual void OnPlan(const JobPlan& /*plan*/) {}
};
