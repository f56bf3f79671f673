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
#include "status.h"

namespace cli {

const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  success; image info: the image is valid\n"
    "  1  the job failed on the box or the line (the last line names the status and code);\n"
    "     image info: the file is not a valid image, or cannot be read\n"
    "  2  bad arguments, or a file was refused before anything was sent\n"
    "  3  could not connect: the port did not open, no box answered, or the query failed\n"
    "  4  cancelled with Ctrl-C\n"
    "Defaults for --port, --baud and --parity come from Upgrade.ini (section Config);\n"
    "the command line never changes that file.";

void AddSessionOptions(CLI::App* command, SessionOptions& options) {
    AddPortOptions(command, options.port, false);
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
    command->footer(kExitStatusHelp);
}

// ---------------------------------------------------------------- console

namespace {

// Sent to the signal watcher to end its wait when the session closes.
const int kWakeWatcher = SIGUSR2;

std::string FormatBytes(double bytes) {
    char text[32];
    if (bytes < 1024)
        snprintf(text, sizeof(text), "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024)
        snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024);
    else
        snprintf(text, sizeof(text), "%.2f MiB", bytes / (1024.0 * 1024));
    return text;
}

std::string FormatDuration(double seconds) {
    if (seconds < 0) seconds = 0;
    unsigned s = static_cast<unsigned>(seconds + 0.5);
    char text[32];
    snprintf(text, sizeof(text), "%u:%02u", s / 60, s % 60);
    return text;
}

std::string WithoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

}  // namespace

Console::Console(bool quiet, bool progressBar) : quiet_(quiet), bar_(progressBar) {
    phaseStart_ = std::chrono::steady_clock::now();
}

void Console::EndProgressLine() {
    if (midLine_) fputc('\n', stderr);
    midLine_ = false;
    barShown_ = false;
}

void Console::Notice(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndProgressLine();
    fprintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
}

void Console::Post(uint32_t message, uintptr_t wParam, intptr_t /*lParam*/, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (message) {
        case WM_APP_STATUS: {
            if (quiet_) return;
            EndProgressLine();
            std::string line = WithoutCarriageReturns(text);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            fprintf(stderr, "%s\n", line.c_str());
            break;
        }
        case WM_APP_LOG: {
            if (resultLinePending_) {
                // The tool prints the result itself, once, with its code.
                resultLinePending_ = false;
                return;
            }
            if (quiet_) return;
            std::string line = WithoutCarriageReturns(text);
            if (line.empty()) return;
            if (barShown_) {
                // The log line replaces the bar; the next progress redraws it.
                fputs("\r\033[K", stderr);
                midLine_ = false;
                barShown_ = false;
            }
            if (midLine_ && line.front() == '\n') midLine_ = false;
            fputs(line.c_str(), stderr);
            midLine_ = line.back() != '\n';
            break;
        }
        case WM_APP_PROGRESS:
            if (!quiet_ && bar_) DrawProgress(static_cast<int>(wParam));
            break;
        case WM_APP_BURN_START:
            burning_.store(true);
            break;
        case WM_APP_CONNECT_DONE:
        case WM_APP_JOB_DONE:
            resultLinePending_ = false;
            burning_.store(false);
            EndProgressLine();
            break;
        default:
            break;
    }
    fflush(stderr);
}

void Console::OnStep(const StepEvent& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    phaseTotal_ = step.bytes;
    phaseDone_ = 0;
    phaseLineTotal_ = 0;
    phaseStart_ = std::chrono::steady_clock::now();
}

void Console::OnDataProgress(const DataProgressEvent& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    phaseDone_ = progress.done;
    phaseLineTotal_ = progress.total;
}

void Console::OnResult(const ResultEvent& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    resultLinePending_ = result.code != STATUS_SUCCESS && StatusText(result.code) != nullptr;
}

void Console::DrawProgress(int percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    if (midLine_ && !barShown_) fputc('\n', stderr);
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart_).count();
    // Bytes on the line when the phase reports them, else the step's size by percent.
    const bool counted = phaseLineTotal_ > 0;
    const double total = static_cast<double>(counted ? phaseLineTotal_ : phaseTotal_);
    std::string detail;
    if (total > 0) {
        const double done = counted ? static_cast<double>(phaseDone_) : total * percent / 100.0;
        detail = "  " + FormatBytes(done) + " / " + FormatBytes(total);
        if (elapsed > 0.2 && done > 0) {
            const double rate = done / elapsed;
            detail += "  " + FormatBytes(rate) + "/s";
            if (percent < 100) detail += "  ETA " + FormatDuration((total - done) / rate);
        }
    } else {
        detail = "  " + FormatDuration(elapsed);
    }
    fprintf(stderr, "\r\033[K[%s] %3d%%%s", bar.c_str(), percent, detail.c_str());
    midLine_ = true;
    barShown_ = true;
}

// ---------------------------------------------------------------- session

CliSession::CliSession(const SessionOptions& options, CLI::App* command)
    : options_(options),
      command_(command),
      process_(CUpgradeProcess::Instance()),
      console_(options.quiet, isatty(STDERR_FILENO) != 0) {
    // Block the signals before any worker exists, so only the watcher sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kWakeWatcher);
    signalsBlocked_ = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    if (signalsBlocked_) watcher_ = std::thread([this] { WatchSignals(); });
}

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
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void CliSession::WatchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kWakeWatcher);
    while (!stopWatching_.load()) {
        timespec wait{0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig == kWakeWatcher) continue;
        if (sig <= 0) {
            // A worker clears the flag when it starts; keep it set while work runs.
            const int state = process_->GetState();
            if (interrupted_.load() && (state == STATE_CONNECTING || state == STATE_RUNNING) &&
                process_->GetCancel() == 0)
                process_->SetCancel(1);
            continue;
        }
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

bool CliSession::Setup(std::string* error) {
    if (!options_.config.empty()) {
        std::error_code ec;
        if (!std::filesystem::exists(options_.config, ec))
            console_.Notice("warning: settings file " + options_.config +
                            " does not exist; using the built-in defaults");
        SetSettingsPath(options_.config);
    }
    process_->SetSaveOnExit(false);
    process_->SetEvents(&console_);
    process_->Initialise();
    if (process_->GetMaskDropped() > 0)
        console_.Notice("warning: ChunkMask in " + GetSettingsPath() + " lists " +
                        std::to_string(process_->GetMaskCount() + process_->GetMaskDropped()) +
                        " ids; only the first " + std::to_string(kMaskEntries) + " are used");

    SerialSettings& s = GetSerialSettings();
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
    if (s.Parity < 0 || s.Parity > 4) {
        *error = "Parity " + std::to_string(s.Parity) + " in " + GetSettingsPath() +
                 " is not 0..4; fix the file or give --parity";
        return false;
    }
    SetSlaveTarget(options_.port.slave ? 1 : 0);
    if (options_.logLevel >= 0) process_->SetWarningLevel(options_.logLevel);
    return true;
}

std::string CliSession::PortDescription() const {
    return DescribeLine(GetSerialSettings());
}

UpgradeStatus CliSession::Run(int (CUpgradeProcess::*start)()) {
    if (!(process_->*start)())
        return STATUS_GENERIC_ERROR;  // not idle: cannot happen with one caller
    process_->WaitForWorker();
    return process_->GetLastResult();
}

UpgradeStatus CliSession::Connect() {
    UpgradeStatus result = Run(&CUpgradeProcess::StartConnect);
    // The query does not poll the cancel flag; honour an interrupt that came during it.
    if (result == STATUS_SUCCESS && process_->GetCancel() == 1) result = STATUS_USER_CANCELED;
    return result;
}

UpgradeStatus CliSession::RunJob() {
    return Run(&CUpgradeProcess::StartJob);
}

int CliSession::Fail(UpgradeStatus code, bool connecting, bool jsonPrinted) {
    std::string noBox;
    if (code == STATUS_TARGET_NOT_CONNECTED) {
        // The same advice as the wizard's, with this tool's name for each family.
        ResultEvent result;
        result.code = code;
        const ConnectAdvice advice = AdviseOnConnectFailure(
            result, PortDescription(), GetSlaveTarget(), {"leave out --slave", "add --slave"});
        noBox = advice.summary;
        for (const std::string& step : advice.steps) noBox += " " + step;
    }
    if (options_.json && !jsonPrinted) {
        // The line that names the cause, as the console showed it before the status.
        std::string reason = code == STATUS_CANNOT_CONNECT_PORT ? LastOpenPortError() : "";
        if (reason.empty()) reason = LastPortIoError();
        if (reason.empty()) reason = noBox;
        nlohmann::json out = json::Outcome(code);
        out["error"]["reason"] = json::TextOrNull(reason);
        PrintJson(out);
    }
    if (!noBox.empty()) console_.Notice(noBox);
    console_.Notice(StatusLine(code));
    if (code == STATUS_USER_CANCELED) return kExitCancelled;
    return connecting ? kExitNoConnect : kExitFailed;
}

int CliSession::Refuse(const std::string& message) {
    // The refusal's text, then its reason on the next line where it has one.
    const size_t newline = message.find('\n');
    if (options_.json)
        PrintJson(json::Failure(std::nullopt, message.substr(0, newline),
                                newline == std::string::npos ? "" : message.substr(newline + 1)));
    console_.Notice(message);
    return kExitRefused;
}

// ---------------------------------------------------------------- helpers

int FindChunk(const ChunkTable& table, const std::string& selector, std::string* error) {
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    auto list = [&] {
        std::string names;
        for (uint32_t i = 0; i < count; ++i) {
            char id[16];
            snprintf(id, sizeof(id), "0x%08X", table.chunks[i].id);
            names += (i ? ", " : "") + std::to_string(i) + " " +
                     Printable(ChunkText(table.chunks[i].name)) + " (" + id + ")";
        }
        return names.empty() ? std::string("no chunks") : names;
    };
    if (selector.empty()) {
        *error = "empty chunk selector; use a name, an index or an id (0x...): " + list();
        return -1;
    }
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
    bool digits = !selector.empty() && selector.size() < 6;
    for (char c : selector) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
        unsigned long index = strtoul(selector.c_str(), nullptr, 10);
        if (index < count) return static_cast<int>(index);
        *error = "the box has no chunk " + selector + "; it has: " + list();
        return -1;
    }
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

void PrintJson(const nlohmann::json& value) {
    printf("%s\n", value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    fflush(stdout);
}

std::optional<int> CliSession::SetupAndConnect(const std::vector<std::string>& assignments,
                                               const char* fileWord) {
    std::string error;
    if (!Setup(&error)) return Refuse(error);
    for (const auto& assignment : assignments) {
        std::string selector, file;
        if (!SplitAssignment(assignment, &selector, &file))
            return Refuse("--chunk " + assignment + ": write it as SEL=" + fileWord +
                          " (SEL is a chunk name, index or id 0x...)");
    }
    const UpgradeStatus result = Connect();
    if (result != STATUS_SUCCESS) return Fail(result, true);
    return std::nullopt;
}

bool SplitAssignment(const std::string& text, std::string* selector, std::string* file) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 >= text.size()) return false;
    *selector = text.substr(0, eq);
    *file = text.substr(eq + 1);
    return true;
}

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
    snprintf(text, sizeof(text), "%d.%d", (version >> 4) & 0xF, version & 0xF);
    return text;
}

}  // namespace cli
