// What info, upgrade and dump share: options, the session set-up, the console
// that prints the worker's messages, Ctrl-C handling and the exit statuses.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SessionEvents.h"
#include "UpgradeProcess.h"
#include "console.h"
#include "jsonlines.h"
#include "multiport.h"
#include "options.h"
#include "types.h"

namespace cli {

// Exit statuses of every subcommand (also listed in --help and the README).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;          // the box or the link failed during the job
constexpr int kExitRefused = 2;         // bad arguments, or a file refused before anything was sent
constexpr int kExitNoConnect = 3;       // port could not be opened, no box answered, query failed
constexpr int kExitCancelled = 4;       // stopped with Ctrl-C
constexpr int kExitVerifyMismatch = 5;  // verify found a difference between flash and the files

extern const char kExitStatusHelp[];
// "3.0.0": the tool's version, in --version and the run log.
extern const char kToolVersion[];

struct SessionOptions {
    PortOptions port;
    std::string config;
    int logLevel = -1;  // -1: the WarningLevel setting
    bool quiet = false;
    bool json = false;
    unsigned stallTimeout = kDefaultStallLimitMs / 1000;  // seconds; 0 waits forever
    std::string logFile;                                  // empty: a new file in the default place
    MultiOptions multi;
};

// --port/--baud/--parity/--slave (defaults from the settings file), --config,
// --log-level, --quiet, --json, --stall-timeout, --log-file, and the exit
// statuses in the help footer.
void AddSessionOptions(CLI::App* command, SessionOptions& options);

// A subcommand with the session options of args->session; its callback runs
// run(*args, command) and stores the exit status in exitCode.
template <class Args>
CLI::App* AddSessionCommand(CLI::App& app, const std::string& name, const std::string& description,
                            std::shared_ptr<Args> args, int (*run)(const Args&, CLI::App*),
                            int& exitCode) {
    CLI::App* command = app.add_subcommand(name, description);
    AddSessionOptions(command, args->session);
    command->callback([args, command, run, &exitCode] { exitCode = run(*args, command); });
    return command;
}

// Several ports, "all" or --repeat: runs the command as the parent of one
// worker per port and returns its exit status; nothing when this process
// talks to the box itself.
std::optional<int> RunAsParent(const SessionOptions& options, const CLI::App* command);

// The command line as typed, for the run log; main stores it first.
void SetCommandLine(int argc, char** argv);
const std::string& CommandLine();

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
    // check runs between them: what can be checked without the box (files),
    // returning an exit status to stop before the port is opened.
    std::optional<int> SetupAndConnect(const std::vector<std::string>& assignments,
                                       const char* fileWord,
                                       const std::function<std::optional<int>()>& check = nullptr);
    // Runs the job for the selection and operate mode already set.
    UpgradeStatus RunJob();
    // upgrade and dump: their failures end with what happened to the box.
    void SetJobCommand(bool job) { jobCommand_ = job; }
    // The run log, open from the first connect on.
    RunLog& Log() { return runLog_; }

    CUpgradeProcess* Process() { return process_; }
    Console& Out() { return console_; }
    const SessionOptions& Options() const { return options_; }
    // Where the port settings came from, for messages.
    std::string PortDescription() const;

    // Exit status for a failed code, after printing the final lines: the
    // status, what happened to the box, and where the run log is (and, with
    // --json, the error document unless the command printed its own).
    int Fail(UpgradeStatus code, bool connecting, bool jsonPrinted = false);
    // On success: the session's closing summary on stderr.
    void PrintSummary();
    // The end of a job that succeeded: text on stdout unless stdout holds
    // JSON (--json, --json-lines), then the closing summary; kExitOk.
    int Succeed(const std::string& text);
    // What the job did to the box, in the words the wizard shows too.
    std::string OutcomeSentence();
    // The run's log for a command's JSON document, and for upgrade and dump
    // what happened to the box (endState, outcome, stalled, summary).
    void AddOutcome(nlohmann::json& document);
    // A job's --json document: the outcome of result, the port and the files;
    // the command adds its own keys and prints it with PrintDocument.
    nlohmann::json JobDocument(UpgradeStatus result, const nlohmann::json& files) const;
    // AddOutcome, then the document on stdout.
    void PrintDocument(nlohmann::json& document);
    // A refusal before anything was sent: prints the message, returns kExitRefused.
    int Refuse(const std::string& message);

  private:
    UpgradeStatus Run(int (CUpgradeProcess::*start)());
    // --wait-for-box: whether a connect that found no box (or no device) goes on.
    bool WaitForNextBox(UpgradeStatus result);
    void WatchSignals();
    // Chooses the port when neither --port nor the settings name one, then
    // opens the run log; an exit status when the run cannot go on.
    std::optional<int> PreparePort();

    SessionOptions options_;
    CLI::App* command_;
    CUpgradeProcess* process_;
    Console console_;
    JsonLinesEvents* lines_ = nullptr;  // --json-lines
    std::unique_ptr<TeeEvents> tee_;
    std::atomic<bool> stopWatching_{false};
    std::atomic<bool> interrupted_{false};
    std::thread watcher_;
    bool signalsBlocked_ = false;
    bool jobCommand_ = false;
    bool portPrepared_ = false;
    std::optional<int> preparedExit_;  // set when PreparePort stopped the run
    RunLog runLog_;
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
