/*
 * Runs one command's session against a box: it registers the shared options, applies the settings
 * and command-line overrides, picks a port, opens the run log, connects and runs the job, then
 * reports the result as text, a JSON document or JSON lines. A CliSession blocks SIGINT and
 * SIGTERM and leaves them to a watcher thread, which turns Ctrl-C into the process's cancel flag
 * unless a burn is under way. Callers go through Setup, then Connect (which calls PreparePort
 * once), then RunJob, then Succeed or Fail; SetupAndConnect bundles the first steps. Free helpers
 * resolve chunk selectors, split SEL=FILE arguments, print JSON and keep the quoted command line
 * that heads each log.
 */
#include "sessioncli.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Outcome.h"
#include "PortChoice.h"
#include "Settings.h"
#include "jsondoc.h"
#include "link.h"
#include "serialports.h"
#include "status.h"
#include "textformat.h"

namespace cli {

const char kToolVersion[] = "3.0.0";

const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  success; image info: the image is valid\n"
    "  1  the job failed on the box or the line (the last line names the status and code);\n"
    "     image info: the file is not a valid image, or cannot be read\n"
    "  2  bad arguments, or a file was refused before anything was sent\n"
    "  3  could not connect: the port did not open, no box answered, or the query failed\n"
    "  4  cancelled with Ctrl-C\n"
    "  5  verify found a difference: the flash does not hold what was sent (or the files)\n"
    "With several ports (or --repeat): 0 when every port and box succeeded, else the\n"
    "status of the first failure in port order.\n"
    "Defaults for --port, --baud and --parity come from Upgrade.ini (section Config);\n"
    "the command line never changes that file. Without --port and without a port in that\n"
    "file, the one USB serial adapter present is used. Every run that talks to a box\n"
    "leaves a log in $XDG_STATE_HOME/stbupgrade/logs (~/.local/state/stbupgrade/logs).";

// Returns no value when this process should do the work itself, otherwise the exit status of a
// multi-port parent run.
std::optional<int> RunAsParent(const SessionOptions& options, const CLI::App* command) {
    if (!RunsAsParent(options.port, options.multi)) return std::nullopt;
    return RunParent(command, options.port, options.multi, options.json, options.quiet);
}

void AddSessionOptions(CLI::App* command, SessionOptions& options) {
    AddPortOptions(command, options.port, false);
    // The baud and parity options are expected to exist already, added by AddPortOptions along
    // with --port.
    command->get_option("--port")->description(
        "serial port: COMn or n (/dev/ttyS{n-1}), a device name or a path (default: Port or "
        "Device of the settings file)");
    // The shown defaults would be wrong: the settings file supplies them.
    command->get_option("--baud")
        ->description("line rate in bits per second (default: Baud setting)")
        ->default_str("");
    command->get_option("--parity")
        ->description("parity: none, odd, even, mark or space (default: Parity setting)")
        ->default_str("");
    command->add_option("--config", options.config,
                        "settings file to use instead of Upgrade.ini next to the program or "
                        "~/.config/stbupgrade/Upgrade.ini");
    command
        ->add_option("--log-level", options.logLevel,
                     "lowest library log level shown: 0 all, 2 data-phase warnings only, "
                     "3 none (default: WarningLevel setting)")
        ->check(CLI::Range(0, 255));
    command->add_flag("--quiet,-q", options.quiet, "print only results and the final error line");
    command->add_flag("--json", options.json, "print the result as JSON on stdout");
    // The range caps the timeout at one day; Setup turns it into milliseconds.
    command
        ->add_option("--stall-timeout", options.stallTimeout,
                     "SECONDS without progress after which a transfer or dump is given up "
                     "(0: wait forever); a burn is never interrupted, only no longer waited for")
        ->capture_default_str()
        ->check(CLI::Range(0u, 86400u));
    command->add_option("--log-file", options.logFile,
                        "write this run's log to PATH instead of a new file in "
                        "~/.local/state/stbupgrade/logs");
    AddMultiPortOptions(command, options.multi);
    command->footer(kExitStatusHelp);
}

namespace {

// Filled by SetCommandLine and written at the head of each run log.
std::string g_commandLine;

}  // namespace

// Rebuilds the shell-ready line from argv each time it is called.
void SetCommandLine(int argc, char** argv) {
    g_commandLine.clear();
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // Quoted where a shell would split it, so the line can be run again.
        if (arg.empty() || arg.find_first_of(" \t\"'\\$`") != std::string::npos) {
            std::string quoted = "'";
            for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            arg = quoted + "'";
        }
        g_commandLine += (i ? " " : "") + arg;
    }
}

const std::string& CommandLine() {
    return g_commandLine;
}

// ---------------------------------------------------------------- session

namespace {

// Sent to the signal watcher to end its wait when the session closes.
const int kWakeWatcher = SIGUSR2;

}  // namespace

// The console stays quiet for --quiet and in a worker, and draws as a terminal only when stderr is
// one and this is not a worker.
CliSession::CliSession(const SessionOptions& options, CLI::App* command)
    : options_(options),
      command_(command),
      process_(CUpgradeProcess::Instance()),
      console_(options.quiet || options.multi.worker,
               isatty(STDERR_FILENO) != 0 && !options.multi.worker) {
    if (options.multi.jsonLines) {
        lines_ = StartJsonLines([this](int chunk) {
            // A chunk index outside both the table's count and its capacity gives an empty name
            // instead of reading past the table.
            const ChunkTable& table = process_->GetChunkTable();
            return chunk >= 0 && static_cast<uint32_t>(chunk) < table.count &&
                           static_cast<uint32_t>(chunk) < kChunkTableCapacity
                       ? ChunkText(table.chunks[chunk].name)
                       : std::string();
        });
        tee_ = std::make_unique<TeeEvents>(&console_, lines_);
        // A worker's parent reads everything from the JSON lines.
        console_.SetNoticeTap([this](const std::string& text) { lines_->Message(text); },
                              !options.multi.worker);
    }
    // Block the signals before any worker exists, so only the watcher sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kWakeWatcher);
    // The mask is set in the constructing thread before the watcher starts; the new thread
    // inherits it, and sigwaitinfo needs the signals blocked to receive them.
    signalsBlocked_ = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    if (signalsBlocked_) watcher_ = std::thread([this] { WatchSignals(); });
}

// The order matters: the watcher is stopped and joined before the process exits, then pending
// interrupts are drained before they are unblocked, so a late Ctrl-C cannot kill the program after
// its result is settled.
CliSession::~CliSession() {
    stopWatching_.store(true);
    if (watcher_.joinable()) {
        // Wake it now rather than at the end of its wait: the program exits sooner.
        pthread_kill(watcher_.native_handle(), kWakeWatcher);
        watcher_.join();
    }
    CUpgradeProcess::Exit();
    if (signalsBlocked_) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        // Drop an interrupt that arrived after the work ended: the outcome is decided.
        timespec zero{0, 0};
        // A zero timeout makes each sigtimedwait take one pending signal or return at once.
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

// Waits for signals until stopWatching_ is set; the wake signal only ends a wait so the loop can
// check that flag.
void CliSession::WatchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kWakeWatcher);
    while (!stopWatching_.load()) {
        // Before an interrupt there is nothing to re-assert: sleep until a signal
        // rather than waking ten times a second in every worker of a line.
        int sig;
        if (interrupted_.load()) {
            // 100 ms in nanoseconds.
            timespec wait{0, 100 * 1000 * 1000};
            sig = sigtimedwait(&set, nullptr, &wait);
        } else {
            sig = sigwaitinfo(&set, nullptr);
        }
        if (sig == kWakeWatcher) continue;
        // A timeout or failed wait re-sets the cancel flag while a connect or job is running after
        // an interrupt, because a worker clears it when it starts.
        if (sig <= 0) {
            // A worker clears the flag when it starts; keep it set while work runs.
            const int state = process_->GetState();
            if (interrupted_.load() && (state == STATE_CONNECTING || state == STATE_RUNNING) &&
                process_->GetCancel() == 0)
                process_->SetCancel(1);
            continue;
        }
        // During a burn the interrupt is only answered with a notice; interrupted_ stays as it was
        // and the cancel flag is not touched.
        if (process_->GetState() == STATE_BURNING || console_.Burning()) {
            console_.Notice(
                "Flash is being burned: do not power off or unplug the box. The interrupt is "
                "ignored; the burn goes on.");
            continue;
        }
        interrupted_.store(true);
        process_->SetCancel(1);
        console_.Notice("Cancelling: the job stops at its next step...");
    }
}

// Returns false with error set when the port text or parity cannot be used; the caller turns that
// into a refusal.
bool CliSession::Setup(std::string* error) {
    if (!options_.config.empty()) {
        std::error_code ec;
        // A missing settings file only warns; its path is still used, so the built-in defaults
        // apply.
        if (!std::filesystem::exists(options_.config, ec))
            console_.Notice("warning: settings file " + options_.config +
                            " does not exist; using the built-in defaults");
        SetSettingsPath(options_.config);
    }
    process_->SetSaveOnExit(false);
    process_->SetEvents(tee_ ? static_cast<SessionEvents*>(tee_.get()) : &console_);
    process_->Initialise();
    // The count given adds the used and dropped ids to give the number the file lists.
    if (process_->GetMaskDropped() > 0)
        console_.Notice("warning: ChunkMask in " + GetSettingsPath() + " lists " +
                        std::to_string(process_->GetMaskCount() + process_->GetMaskDropped()) +
                        " ids; only the first " + std::to_string(kMaskEntries) + " are used");

    SerialSettings& s = GetSerialSettings();
    // Only options actually given on the command line override the settings; their defaults never
    // do.
    if (command_->get_option("--port")->count() > 0) {
        PortChoice choice;
        if (!ParsePortText(options_.port.port, &choice, error)) return false;
        ApplyPortChoice(choice, s);
    }
    if (command_->get_option("--baud")->count() > 0) s.Baud = options_.port.baud;
    if (command_->get_option("--parity")->count() > 0) {
        s.Parity = ParityCode(options_.port.parity);
        if (s.Parity < 0) {
            *error = "parity " + options_.port.parity +
                     " is unknown: use none, odd, even, mark or space";
            return false;
        }
    }
    // This checks the final value whether it came from the file or from --parity, one code for
    // each of the five parity names.
    if (s.Parity < 0 || s.Parity > 4) {
        *error = "Parity " + std::to_string(s.Parity) + " in " + GetSettingsPath() +
                 " is not 0..4; fix the file or give --parity";
        return false;
    }
    // Without --port or a stored one the port is picked when the run starts.
    if (lines_ && (command_->get_option("--port")->count() > 0 || process_->HasStoredPort()))
        lines_->SetPort(DevicePathOf(s), options_.multi.box);
    SetSlaveTarget(options_.port.slave ? 1 : 0);
    if (options_.logLevel >= 0) process_->SetWarningLevel(options_.logLevel);
    // Seconds become milliseconds: 30 gives 30000, and the one-day cap keeps the product within 32
    // bits.
    process_->SetStallLimitMs(options_.stallTimeout * 1000u);
    return true;
}

// Runs its work once per session; a value returned is the exit status to stop with, after the
// reason has been printed.
std::optional<int> CliSession::PreparePort() {
    if (portPrepared_) return std::nullopt;
    SerialSettings& s = GetSerialSettings();
    if (command_->get_option("--port")->count() == 0 && !process_->HasStoredPort()) {
        const AdapterPick pick = PickUsbAdapter(platform::ListSerialPorts());
        // With no adapter at all the run ends as a connect failure, reported the same way on JSON,
        // JSON lines and the console.
        if (pick.devices.empty()) {
            const std::string message =
                "no --port given, no port in " + GetSettingsPath() +
                ", and no USB serial adapter is present. Plug in the adapter and check its "
                "cable; if it is plugged in, check that its driver is loaded (dmesg) and that "
                "you may use it (the dialout group). For a built-in port give --port "
                "(COM1 is /dev/ttyS0).";
            const nlohmann::json out = json::Failure(std::nullopt, message);
            if (options_.json) PrintJson(out);
            if (lines_) lines_->SetError(out["error"]);
            console_.Closing(message);
            return kExitNoConnect;
        }
        // Several adapters are refused with the list; each device starts a new line, so the
        // refusal's reason holds the list.
        if (pick.devices.size() > 1) {
            std::string list;
            for (size_t i = 0; i < pick.devices.size(); ++i)
                list += "\n  " + pick.devices[i] + "  " + pick.descriptions[i];
            return Refuse(
                "no --port given and several USB serial adapters are present; choose "
                "one with --port, or give --port all to work on every one:" +
                list);
        }
        PortChoice choice;
        choice.device = pick.devices[0];
        ApplyPortChoice(choice, s);
        if (lines_) lines_->SetPort(pick.devices[0], options_.multi.box);
        console_.Notice("using " + pick.devices[0] + " (" + pick.descriptions[0] +
                        "), the only USB serial adapter present");
    }
    portPrepared_ = true;
    std::string error;
    // A worker gets the parent's start time, in milliseconds since the epoch, so its log carries
    // the whole run's start.
    if (options_.multi.runStartMs > 0)
        runLog_.SetRunStart(std::chrono::system_clock::time_point(
            std::chrono::milliseconds(options_.multi.runStartMs)));
    // A log that cannot be opened only warns; the run goes on without one.
    if (runLog_.Open(options_.logFile, DevicePathOf(s), &error)) {
        runLog_.Heading(std::string("stbupgrade ") + kToolVersion, CommandLine());
        process_->SetRunLog(&runLog_);
        console_.SetRunLog(&runLog_);
        if (lines_) lines_->SetLog(runLog_.Path());
    } else {
        console_.Notice("warning: " + error + "; this run keeps no log");
    }
    return std::nullopt;
}

std::string CliSession::PortDescription() const {
    return DescribeLine(GetSerialSettings());
}

// A false return from the start member means the process was not idle; otherwise this blocks until
// the worker ends and returns its result.
UpgradeStatus CliSession::Run(int (CUpgradeProcess::*start)()) {
    if (!(process_->*start)())
        return STATUS_GENERIC_ERROR;  // not idle: cannot happen with one caller
    process_->WaitForWorker();
    return process_->GetLastResult();
}

// Returns true when Connect should try again for the next box of a repeat run: at once when no box
// answered, or after a one-second pause, checked every 100 ms for an interrupt, when the adapter's
// device has vanished.
bool CliSession::WaitForNextBox(UpgradeStatus result) {
    if (!options_.multi.waitForBox || interrupted_.load()) return false;
    if (result == STATUS_TARGET_NOT_CONNECTED) return true;
    // An adapter unplugged with its box comes back under the same name.
    std::error_code ec;
    if (result != STATUS_CANNOT_CONNECT_PORT ||
        std::filesystem::exists(DevicePathOf(GetSerialSettings()), ec))
        return false;
    for (int i = 0; i < 10 && !interrupted_.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !interrupted_.load();
}

UpgradeStatus CliSession::Connect() {
    if (std::optional<int> stop = PreparePort()) {
        // Kept so that Fail returns this status without printing a second reason.
        preparedExit_ = *stop;
        return STATUS_CANNOT_CONNECT_PORT;
    }
    UpgradeStatus result = Run(&CUpgradeProcess::StartConnect);
    // Box after box: the next box may take minutes to arrive; sync until it answers.
    while (WaitForNextBox(result)) result = Run(&CUpgradeProcess::StartConnect);
    // The query does not poll the cancel flag; honour an interrupt that came during it.
    if (result == STATUS_SUCCESS && process_->GetCancel() == 1) result = STATUS_USER_CANCELED;
    return result;
}

UpgradeStatus CliSession::RunJob() {
    return Run(&CUpgradeProcess::StartJob);
}

// Builds the error document and closing lines for a failed status and maps it to an exit status:
// cancel 4, verify mismatch 5, otherwise 3 when connecting and 1 after.
int CliSession::Fail(UpgradeStatus code, bool connecting, bool jsonPrinted) {
    if (preparedExit_) return *preparedExit_;  // the reason is printed already
    const ResultEvent result = process_->GetLastResultEvent();
    std::string noBox;
    // Advice on the missing box is given only when the failure came before any job started.
    if (code == STATUS_TARGET_NOT_CONNECTED && !result.job) {
        // The same advice as the wizard's, with this tool's name for each family.
        const ConnectAdvice advice = AdviseOnConnectFailure(
            result, PortDescription(), GetSlaveTarget(), {"leave out --slave", "add --slave"});
        noBox = advice.summary;
        for (const std::string& step : advice.steps) noBox += " " + step;
    }
    // The line that names the cause, as the console showed it before the status.
    std::string reason = code == STATUS_CANNOT_CONNECT_PORT ? LastOpenPortError() : "";
    // The port's open error names the cause of a failed open; any other status falls back to the
    // advice, which may be empty.
    if (reason.empty()) reason = noBox;
    nlohmann::json out = json::Outcome(code);
    out["error"]["reason"] = json::TextOrNull(reason);
    AddOutcome(out);
    if (options_.json && !jsonPrinted) PrintJson(out);
    if (lines_) {
        lines_->SetError(out["error"]);
        if (jobCommand_) lines_->SetOutcome(OutcomeSentence());
    }
    if (!noBox.empty()) console_.Closing(noBox);
    console_.Closing(StatusLine(code));
    if (jobCommand_) console_.Closing(OutcomeSentence(), false);
    if (runLog_.IsOpen()) console_.Closing("log: " + runLog_.Path(), false);
    if (code == STATUS_USER_CANCELED) return kExitCancelled;
    if (code == STATUS_VERIFY_MISMATCH) return kExitVerifyMismatch;
    return connecting ? kExitNoConnect : kExitFailed;
}

std::string CliSession::OutcomeSentence() {
    const ResultEvent result = process_->GetLastResultEvent();
    // A run that ended at the connect has no job to describe, only the box's state.
    if (!result.job) return "Nothing was written: the box is unchanged.";
    return DescribeJobOutcome(*process_).sentence;
}

// The text goes to stdout only when no JSON is written there.
int CliSession::Succeed(const std::string& text) {
    if (!options_.json && !options_.multi.jsonLines) std::fputs(text.c_str(), stdout);
    PrintSummary();
    return kExitOk;
}

void CliSession::PrintSummary() {
    if (lines_) lines_->SetOutcome(OutcomeSentence());
    if (!options_.quiet) console_.Closing(OutcomeSentence(), false);
}

nlohmann::json CliSession::JobDocument(UpgradeStatus result, const nlohmann::json& files) const {
    nlohmann::json document = json::Outcome(result);
    document["port"] = json::SessionDevice();
    document["files"] = files;
    return document;
}

void CliSession::PrintDocument(nlohmann::json& document) {
    AddOutcome(document);
    PrintJson(document);
}

// Adds the log path, fills a null error reason, and for job commands the end state, outcome and
// summary.
void CliSession::AddOutcome(nlohmann::json& document) {
    document["log"] = json::TextOrNull(runLog_.IsOpen() ? runLog_.Path() : "");
    const ResultEvent result = process_->GetLastResultEvent();
    // The line that names the cause, as the console showed it before the status.
    nlohmann::json& error = document["error"];
    // A reason already set is kept; otherwise the last port I/O error wins over the result's own
    // reason.
    if (error.is_object() && error["reason"].is_null()) {
        std::string reason = LastPortIoError();
        if (reason.empty()) reason = result.reason;
        error["reason"] = json::TextOrNull(reason);
    }
    if (!jobCommand_) return;
    document["endState"] = EndStateWord(result.endState);
    document["outcome"] = OutcomeSentence();
    document["stalled"] = result.stalled;
    // Byte counts and time appear only for a job that reached the Done state; every other case
    // gets a null summary.
    if (result.job && result.endState == EndState::Done) {
        document["summary"] = {{"dataBytes", result.bytes},
                               {"lineBytes", result.lineBytes},
                               {"seconds", static_cast<double>(result.elapsedMs) / 1000.0}};
    } else {
        document["summary"] = nullptr;
    }
}

// Returns the refused-arguments exit status after reporting the message on every output in use.
int CliSession::Refuse(const std::string& message) {
    // The refusal's text, then its reason on the next line where it has one.
    const size_t newline = message.find('\n');
    const nlohmann::json out =
        json::Failure(std::nullopt, message.substr(0, newline),
                      newline == std::string::npos ? "" : message.substr(newline + 1));
    if (options_.json) PrintJson(out);
    if (lines_) lines_->SetError(out["error"]);
    console_.Closing(message);
    return kExitRefused;
}

// ---------------------------------------------------------------- helpers

int FindChunk(const ChunkTable& table, const std::string& selector, std::string* error) {
    // The count is capped at the table's capacity so chunks is never indexed past its storage.
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    auto list = [&] {
        std::string names;
        for (uint32_t i = 0; i < count; ++i) {
            names += (i ? ", " : "") + std::to_string(i) + " " +
                     Printable(ChunkText(table.chunks[i].name)) + " (" +
                     HexWord(table.chunks[i].id) + ")";
        }
        return names.empty() ? std::string("no chunks") : names;
    };
    if (selector.empty()) {
        *error = "empty chunk selector; use a name, an index or an id (0x...): " + list();
        return -1;
    }
    // A selector such as 0x1A is tried as the id 26 only when all of its hex digits parse; "0xZZ"
    // falls through and is matched as a name.
    if (selector.size() > 2 && selector[0] == '0' && (selector[1] == 'x' || selector[1] == 'X')) {
        char* end = nullptr;
        unsigned long id = strtoul(selector.c_str() + 2, &end, 16);
        if (end && *end == '\0' && id <= 0xFFFFFFFFul) {
            for (uint32_t i = 0; i < count; ++i) {
                if (table.chunks[i].id == id) return static_cast<int>(i);
            }
            *error = "the box has no chunk with id " + selector + "; it has: " + list();
            return -1;
        }
    }
    // Up to five digits count as an index: "12" is chunk 12 when the box has more than 12 chunks,
    // while "123456" is looked up as a name.
    bool digits = !selector.empty() && selector.size() < 6;
    for (char c : selector) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
        unsigned long index = strtoul(selector.c_str(), nullptr, 10);
        if (index < count) return static_cast<int>(index);
        *error = "the box has no chunk " + selector + "; it has: " + list();
        return -1;
    }
    // An exact match is tried before a case-insensitive one, and one match in a pass wins; names
    // "kernel" and "KERNEL" with selector "Kernel" give none in the first pass and two in the
    // second, which is an error.
    for (int pass = 0; pass < 2; ++pass) {
        int found = -1, matches = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const std::string name = ChunkText(table.chunks[i].name);
            bool same =
                pass == 0 ? name == selector : strcasecmp(name.c_str(), selector.c_str()) == 0;
            if (same) {
                if (found < 0) found = static_cast<int>(i);
                ++matches;
            }
        }
        if (matches == 1) return found;
        if (matches > 1) {
            *error =
                "more than one chunk is named " + selector + "; choose by index or id: " + list();
            return -1;
        }
    }
    *error = "the box has no chunk named " + selector + "; it has: " + list();
    return -1;
}

// Writes the document as one JSON line when JSON lines are active, otherwise pretty-printed with
// two-space indents, with invalid UTF-8 replaced instead of throwing, and flushed at once.
void PrintJson(const nlohmann::json& value) {
    // With --json-lines stdout holds only lines: the document becomes one.
    if (JsonLinesEvents* lines = ActiveJsonLines()) {
        lines->Document(value);
        return;
    }
    printf("%s\n", value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    fflush(stdout);
}

// Checks in order the settings, the syntax of every assignment and the caller's check, then
// connects; no value means the box is connected and the job may run.
std::optional<int> CliSession::SetupAndConnect(const std::vector<std::string>& assignments,
                                               const char* fileWord,
                                               const std::function<std::optional<int>()>& check) {
    std::string error;
    if (!Setup(&error)) return Refuse(error);
    for (const auto& assignment : assignments) {
        std::string selector, file;
        if (!SplitAssignment(assignment, &selector, &file))
            return Refuse("--chunk " + assignment + ": write it as SEL=" + fileWord +
                          " (SEL is a chunk name, index or id 0x...)");
    }
    if (check) {
        if (std::optional<int> stop = check()) return stop;
    }
    const UpgradeStatus result = Connect();
    if (result != STATUS_SUCCESS) return Fail(result, true);
    return std::nullopt;
}

bool SplitAssignment(const std::string& text, std::string* selector, std::string* file) {
    size_t eq = text.find('=');
    // Splits at the first equals sign: "kernel=a.bin" gives kernel and a.bin, "a=b=c" gives a and
    // b=c, while "=x", "x=" and "x" are rejected.
    if (eq == std::string::npos || eq == 0 || eq + 1 >= text.size()) return false;
    *selector = text.substr(0, eq);
    *file = text.substr(eq + 1);
    return true;
}

// Each byte outside printable ASCII becomes a question mark, so a name from the box cannot send
// control codes to the terminal.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    return out;
}

std::string ProtocolText(int version) {
    char text[16];
    // The two low nibbles give the major and minor parts: 0x21 gives "2.1", and any higher bits
    // are ignored, so 0x123 gives "2.3".
    snprintf(text, sizeof(text), "%d.%d", (version >> 4) & 0xF, version & 0xF);
    return text;
}

}  // namespace cli
