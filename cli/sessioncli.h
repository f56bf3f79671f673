// What info, upgrade and dump share: options, the session set-up, the console
// that prints the worker's messages, Ctrl-C handling and the exit statuses.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SessionEvents.h"
#include "UpgradeProcess.h"
#include "options.h"
#include "types.h"

namespace cli {

// Exit statuses of every subcommand (also listed in --help and the README).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // the box or the link failed during the job
constexpr int kExitRefused = 2;    // bad arguments, or a file refused before anything was sent
constexpr int kExitNoConnect = 3;  // port could not be opened, no box answered, query failed
constexpr int kExitCancelled = 4;  // stopped with Ctrl-C

extern const char kExitStatusHelp[];

struct SessionOptions {
    PortOptions port;
    std::string config;
    int logLevel = -1;  // -1: the WarningLevel setting
    bool quiet = false;
    bool json = false;
};

// --port/--baud/--parity/--slave (defaults from the settings file), --config,
// --log-level, --quiet, --json, and the exit statuses in the help footer.
void AddSessionOptions(CLI::App* command, SessionOptions& options);

// Prints the worker's messages: status lines, log lines and, on a terminal, a
// progress bar with percent, bytes, rate and time left. Everything goes to
// stderr so that stdout carries only results (and JSON).
class Console : public SessionEvents {
  public:
    Console(bool quiet, bool progressBar);
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) override;
    void OnStep(const StepEvent& step) override;
    void OnDataProgress(const DataProgressEvent& progress) override;
    void OnResult(const ResultEvent& result) override;
    // A line of the tool's own (Ctrl-C notices, warnings).
    void Notice(const std::string& text);
    // Between the burn announcement and the job's end.
    bool Burning() const { return burning_.load(); }

  private:
    void EndProgressLine();  // with mutex_ held
    void DrawProgress(int percent);

    std::mutex mutex_;
    std::atomic<bool> burning_{false};
    bool quiet_;
    bool bar_;
    bool midLine_ = false;  // something without a newline is on screen
    bool barShown_ = false;
    uint64_t phaseTotal_ = 0;  // bytes of the running step, 0 when unknown
    // Byte counts of the running data phase (total 0: none reported yet).
    uint64_t phaseDone_ = 0;
    uint64_t phaseLineTotal_ = 0;
    // The session's result line follows its result event; the tool prints its own.
    bool resultLinePending_ = false;
    std::chrono::steady_clock::time_point phaseStart_;
};

// One command's session: settings, overrides, the console, Ctrl-C.
class CliSession {
  public:
    explicit CliSession(const SessionOptions& options, CLI::App* command);
    ~CliSession();  // stops the worker and the signal watcher, destroys the session

    // Loads the settings and applies the command line over them; false with a
    // message in *error for an option that cannot be used.
    bool Setup(std::string* error);
    // Connect and query; the chunk table is then in Process()->GetChunkTable().
    UpgradeStatus Connect();
    // Setup, a syntax check of every --chunk SEL=<fileWord>, then Connect. Returns the
    // exit status when any of them failed (the message printed), nothing when connected.
    std::optional<int> SetupAndConnect(const std::vector<std::string>& assignments,
                                       const char* fileWord);
    // Runs the job for the selection and operate mode already set.
    UpgradeStatus RunJob();

    CUpgradeProcess* Process() { return process_; }
    Console& Out() { return console_; }
    const SessionOptions& Options() const { return options_; }
    // Where the port settings came from, for messages.
    std::string PortDescription() const;

    // Exit status for a failed code, after printing the one final line (and,
    // with --json, the error document unless the command printed its own).
    int Fail(UpgradeStatus code, bool connecting, bool jsonPrinted = false);
    // A refusal before anything was sent: prints the message, returns kExitRefused.
    int Refuse(const std::string& message);

  private:
    UpgradeStatus Run(int (CUpgradeProcess::*start)());
    void WatchSignals();

    SessionOptions options_;
    CLI::App* command_;
    CUpgradeProcess* process_;
    Console console_;
    std::atomic<bool> stopWatching_{false};
    std::atomic<bool> interrupted_{false};
    std::thread watcher_;
    bool signalsBlocked_ = false;
};

// Chunk selector: a name, a decimal index or an id (0x...). -1 with *error set
// when nothing (or more than one chunk) matches.
int FindChunk(const ChunkTable& table, const std::string& selector, std::string* error);
// "SEL=FILE" split at the first '='.
bool SplitAssignment(const std::string& text, std::string* selector, std::string* file);
// JSON on stdout; texts from the box need not be valid UTF-8.
void PrintJson(const nlohmann::json& value);
// Chunk text made printable.
std::string Printable(const std::string& text);
std::string ProtocolText(int version);

}  // namespace cli
