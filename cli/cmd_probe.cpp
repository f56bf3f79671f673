// stbupgrade probe: open the port, synchronise with the box, report its protocol.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ConnectHints.h"
#include "Outcome.h"
#include "RunLog.h"
#include "jsondoc.h"
#include "jsonlines.h"
#include "link.h"
#include "multiport.h"
#include "options.h"
#include "registry.h"
#include "sessioncli.h"
#include "status.h"

namespace {

// Written only by OnInterrupt; volatile sig_atomic_t lets the handler's write be seen by
// CancelOnInterrupt.
volatile std::sig_atomic_t g_interrupted = 0;
bool g_showProgress = false;
std::chrono::steady_clock::time_point g_syncStart;
// Non-null only after StartLines has run under --json-lines; ShowAttempt, Note and the result
// reporting all check it first.
cli::JsonLinesEvents* g_lines = nullptr;

void OnInterrupt(int) {
    g_interrupted = 1;
}

// Handshake polls this as its cancel check, so a Ctrl-C ends the handshake at its next poll rather
// than killing the process.
int32_t CancelOnInterrupt() {
    return g_interrupted ? 1 : 0;
}

double SyncSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_syncStart).count();
}

// Handshake counts attempts from 0, so attempt 0 shows as "attempt 1 of kHandshakeAttempts". The
// \r redraws the same stderr line, and RunProbe ends that line after the handshake.
void ShowAttempt(int32_t attempt) {
    if (g_lines) g_lines->OnSyncAttempt(attempt + 1, kHandshakeAttempts);
    if (!g_showProgress) return;
    std::fprintf(stderr, "\rSync to serial port.. attempt %d of %d, %.1f s", attempt + 1,
                 kHandshakeAttempts, SyncSeconds());
    std::fflush(stderr);
}

struct ProbeArgs {
    cli::PortOptions port;
    bool json = false;
    std::string logFile;
    cli::MultiOptions multi;
};

// --json-lines: the port on every line, from the start.
void StartLines(const ProbeArgs& args) {
    // When the device cannot be resolved, the port is shown as given, so every line still names
    // it.
    g_lines = cli::StartJsonLines(nullptr);
    std::string device, error;
    g_lines->SetPort(cli::ResolveDevice(args.port.port, &device, &error) ? device : args.port.port,
                     args.multi.box);
}

// The outcome as --json-lines events: the result, and for the end line the
// error as the document has it.
void ReportLines(UpgradeStatus status, const std::string& reason, int version) {
    ResultEvent result;
    result.code = status;
    result.cancelled = status == STATUS_USER_CANCELED;
    // Every failure, cancel included, reports the box as Unchanged: probe writes nothing.
    result.endState = status == STATUS_SUCCESS ? EndState::Done : EndState::Unchanged;
    g_lines->OnResult(result);
    if (status == STATUS_SUCCESS) {
        g_lines->Message("protocol " + cli::ProtocolText(version));
    } else {
        // The error is taken from a full Failure document so that the end line matches the --json
        // output. A null StatusText becomes "Unknown error".
        g_lines->SetError(cli::json::Failure(
            status, StatusText(status) ? StatusText(status) : "Unknown error", reason)["error"]);
    }
}

// A line of the tool's own: on stderr, or a message line for a worker's parent.
void Note(const ProbeArgs& args, const std::string& text) {
    if (g_lines) g_lines->Message(text);
    // Under --json or in a worker, stderr gets nothing; the JSON lines still get the text.
    if (!args.json && !args.multi.worker) std::fprintf(stderr, "%s\n", text.c_str());
}

int RunProbe(const ProbeArgs& args, CLI::App* command) {
    // In the parent role the work is handed to RunParent, and its status is the exit code.
    if (cli::RunsAsParent(args.port, args.multi))
        return cli::RunParent(command, args.port, args.multi, args.json, false);
    if (args.multi.jsonLines) StartLines(args);
    std::string device, reason;
    // Every step below runs only when this open succeeded; otherwise status and reason go straight
    // to the report.
    UpgradeStatus status = cli::OpenPortWithOptions(args.port, &device, &reason);
    int version = 0;
    RunLog log;
    if (status == STATUS_SUCCESS) {
        std::string logError;
        // A log that cannot be opened is only a warning, and the probe continues without one.
        if (log.Open(args.logFile, device, &logError)) {
            log.Heading(std::string("stbupgrade ") + cli::kToolVersion, cli::CommandLine());
            log.Line("port", device + ", " + std::to_string(args.port.baud) + " baud, parity " +
                                 args.port.parity + (args.port.slave ? ", slave family" : ""));
            if (g_lines) g_lines->SetLog(log.Path());
        } else {
            Note(args, "warning: " + logError + "; this run keeps no log");
        }
        // Each warning about the port's holder goes both into the log and to the user.
        for (const std::string& line : PortHolderWarnings(device)) {
            log.Line("note", line);
            Note(args, line);
        }
    }
    if (status == STATUS_SUCCESS) {
        g_syncStart = std::chrono::steady_clock::now();
        // The attempt counter is drawn only when stderr is a terminal and neither JSON nor a
        // parent owns the output.
        g_showProgress = !args.json && !args.multi.worker && isatty(STDERR_FILENO);
        // Cleared before the handler is installed, so only a Ctrl-C during this handshake cancels
        // it.
        g_interrupted = 0;
        struct sigaction action {
        }, previous{};
        action.sa_handler = OnInterrupt;
        // The SIGINT handler is installed for the handshake alone and the previous one is restored
        // right after it, so Ctrl-C behaves as before everywhere else.
        sigaction(SIGINT, &action, &previous);
        status = Handshake(version, ShowAttempt, CancelOnInterrupt);
        sigaction(SIGINT, &previous, nullptr);
        // Ends the counter line that ShowAttempt left open with \r.
        if (g_showProgress) std::fputs("\n", stderr);
        // The last I/O error is read before the port is closed on the next line.
        const std::string ioError = LastPortIoError();
        ClosePort();
        // The reason is chosen in order: a cancel, then a port I/O error, and only then connect
        // advice built from the elapsed time and the port settings.
        if (status == STATUS_USER_CANCELED) {
            reason = "interrupted by the user";
        } else if (status != STATUS_SUCCESS && !ioError.empty()) {
            reason = ioError;
        } else if (status != STATUS_SUCCESS) {
            const int parity = cli::ParityCode(args.port.parity);
            ResultEvent result;
            result.code = status;
            result.elapsedMs =
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - g_syncStart)
                                          .count());
            // The advice is built from the elapsed time, the port and its settings, whether
            // --slave is in use, and two texts that each suggest the other --slave setting.
            const ConnectAdvice advice = AdviseOnConnectFailure(
                result,
                device + " at " + std::to_string(args.port.baud) + " baud, parity " +
                    cli::ParityName(parity),
                args.port.slave ? 1 : 0, {"leave out --slave", "add --slave"});
            reason = advice.summary;
            for (const std::string& step : advice.steps) reason += " " + step;
        }
        // The log writes "3.0" for 0x30 and "2.0" for any other value, while stdout and JSON use
        // ProtocolText.
        log.Line("result",
                 status == STATUS_SUCCESS
                     ? "the box answered: protocol " + std::string(version == 0x30 ? "3.0" : "2.0")
                     : cli::StatusLine(status) + ": " + reason);
    }

    if (g_lines) ReportLines(status, reason, version);
    if (status == STATUS_SUCCESS) {
        const std::string protocol = cli::ProtocolText(version);
        // Under --json-lines without --json, the protocol has already gone out as a message line,
        // so no text line is printed.
        if (args.json) {
            nlohmann::json out = cli::json::Success();
            out["port"] = device;
            out["protocol"] = protocol;
            out["protocolValue"] = version;
            out["log"] = cli::json::TextOrNull(log.Path());
            cli::PrintJson(out);
        } else if (!g_lines) {
            std::printf("protocol %s\n", protocol.c_str());
        }
        return cli::kExitOk;
    }
    if (args.json) {
        nlohmann::json out = cli::json::Failure(
            status, StatusText(status) ? StatusText(status) : "Unknown error", reason);
        out["port"] = cli::json::TextOrNull(device);
        out["log"] = cli::json::TextOrNull(log.Path());
        cli::PrintJson(out);
    } else if (!args.multi.worker) {
        std::fprintf(stderr, "probe failed: %s: %s\n", cli::StatusLine(status).c_str(),
                     reason.c_str());
        if (log.IsOpen()) std::fprintf(stderr, "log: %s\n", log.Path().c_str());
    }
    // The port did not open or no box answered: the table's "could not connect".
    return status == STATUS_USER_CANCELED ? cli::kExitCancelled : cli::kExitNoConnect;
}

void SetupProbe(CLI::App& app, int& exitCode) {
    auto args = std::make_shared<ProbeArgs>();
    CLI::App* cmd =
        app.add_subcommand("probe", "synchronise with a box and print its protocol generation");
    cli::AddPortOptions(cmd, args->port);
    cmd->add_flag("--json", args->json, "print the result as JSON");
    cmd->add_option("--log-file", args->logFile,
                    "write this run's log to PATH instead of a new file in "
                    "~/.local/state/stbupgrade/logs");
    cli::AddMultiPortOptions(cmd, args->multi);
    // The callback captures the args shared_ptr, so the options parsed into it live until the
    // command runs.
    cmd->callback([args, cmd, &exitCode] { exitCode = RunProbe(*args, cmd); });
}

const cli::RegisterCommand kRegisterProbe(20, SetupProbe);

}  // namespace
