#include "portrunner.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "Outcome.h"
#include "PortSet.h"
#include "jsonlines.h"
#include "portdisplay.h"
#include "sessioncli.h"
#include "status.h"
#include "workers.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// A rate over less than this is noise.
constexpr double kMinRateSeconds = 0.5;
// Plain lines report a data phase at these steps.
constexpr int kPlainProgressStep = 25;
// Without a terminal nothing is redrawn: wake only for events and timers.
constexpr int kIdlePollMs = 1000;
constexpr int kTerminalPollMs = 150;

std::string ProgramPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "stbupgrade";
    path[n] = '\0';
    return path;
}

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The terminal in single-key mode while the operator may press Enter, so that
// typing does not scroll the rows; restored on every way out.
class KeyboardMode {
  public:
    explicit KeyboardMode(bool enable) {
        if (!enable || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~KeyboardMode() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    bool Active() const { return active_; }

  private:
    termios saved_{};
    bool active_ = false;
};

class Runner {
  public:
    explicit Runner(const RunPlan& plan)
        : plan_(plan), display_(MakePortDisplay(plan.quiet)), program_(ProgramPath()) {
        ports_.resize(plan.ports.size());
        for (size_t i = 0; i < ports_.size(); ++i) {
            ports_[i].entry = plan.ports[i];
            // Until the worker says which port it picked.
            if (ports_[i].entry.device.empty()) ports_[i].entry.label = "(port)";
        }
        operatorInput_ = plan.repeat && plan.repeatGap < 0;
    }

    RunOutcome Run() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGWINCH);
        sigset_t old;
        sigprocmask(SIG_BLOCK, &set, &old);
        signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        KeyboardMode keyboard(operatorInput_ && isatty(STDIN_FILENO) && display_->Redraws());
        stdinOpen_ = operatorInput_;

        for (size_t i = 0; i < ports_.size(); ++i) StartBox(i);
        while (!AllFinished()) Step();

        Refresh(true);
        display_->Close();
        if (signalFd_ >= 0) close(signalFd_);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        RunOutcome outcome;
        outcome.interrupted = stopping_;
        for (size_t i = 0; i < ports_.size(); ++i) {
            for (const BoxResult& r : results_) {
                if (r.port == i) outcome.boxes.push_back(r);
            }
        }
        return outcome;
    }

  private:
    enum class Phase { Running, Waiting, Finished };

    struct Port {
        RunPort entry;
        std::unique_ptr<WorkerProcess> worker;
        Phase phase = Phase::Finished;
        int box = 0;
        Clock::time_point startedAt{};
        bool operatorWait = false;
        Clock::time_point waitUntil{}, waitSince{};
        // What the worker's events said so far about the running box.
        bool connected = false;
        bool reconnecting = false;  // the job's own connect: its lines were shown once
        bool burning = false;
        std::string state;
        PortRow::Tone tone = PortRow::Tone::Busy;
        std::string step;
        int percent = -1;
        uint64_t done = 0, total = 0, done0 = 0;
        Clock::time_point rateStart{};
        bool rateStarted = false;
        int plainStep = -1;
        nlohmann::json end;
        nlohmann::json document;
        std::string lastText;  // the last message or stray output line
        std::string logLine;   // a library line whose dots and "OK" may still come
    };

    // ------------------------------------------------------------ boxes

    void StartBox(size_t i) {
        Port& p = ports_[i];
        const RunPort entry = p.entry;
        p = Port();
        p.entry = entry;
        p.box = ++boxes_;
        // Without a device the worker picks the port as one run would.
        std::vector<std::string> own;
        if (!p.entry.device.empty()) own = {"--port", p.entry.device};
        if (plan_.repeat) own.insert(own.end(), {"--box", std::to_string(p.box), "--wait-for-box"});
        if (!plan_.logFile.empty()) own.insert(own.end(), {"--log-file", LogFileOf(p)});
        const auto startMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(plan_.start.time_since_epoch());
        own.insert(own.end(), {"--run-start", std::to_string(startMs.count())});
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), plan_.workerArgs.begin(),
                    plan_.workerArgs.begin() + static_cast<std::ptrdiff_t>(plan_.insertAt));
        argv.insert(argv.end(), own.begin(), own.end());
        argv.insert(argv.end(),
                    plan_.workerArgs.begin() + static_cast<std::ptrdiff_t>(plan_.insertAt),
                    plan_.workerArgs.end());
        p.worker = std::make_unique<WorkerProcess>();
        std::string error;
        p.state = plan_.repeat ? "waiting for box" : "starting";
        p.phase = Phase::Running;
        p.startedAt = Clock::now();
        if (!p.worker->Start(argv, &error)) {
            p.worker.reset();
            p.lastText = error;
            FinishBox(i, kExitFailed);
        }
        Refresh(true);
    }

    // Each port and each box its own file: "{port}" and "{box}" in the name,
    // else "-ttyUSB0" (and "-box3" in a repeat run) before the extension.
    std::string LogFileOf(const Port& p) const {
        std::string path = p.entry.device.empty()
                               ? plan_.logFile
                               : PortFileName(plan_.logFile, p.entry.label, true);
        if (plan_.repeat) path = BoxFileName(path, p.box);
        return path;
    }

    // The worker has ended: its result, then what the port does next.
    void FinishBox(size_t i, int exit) {
        Port& p = ports_[i];
        FlushLogLine(p);
        BoxResult r;
        r.box = p.box;
        r.port = i;
        r.device = p.entry.device;
        r.label = p.entry.label;
        r.exit = exit;
        if (p.worker) {
            r.peakMemoryKiB = p.worker->PeakMemoryKiB();
            r.cpuSeconds = p.worker->CpuSeconds();
            if (p.worker->EndedBySignal() && stopping_) r.exit = kExitCancelled;
        }
        r.seconds = Since(p.startedAt);
        if (p.end.is_object()) {
            // Its last line decided the box; a Ctrl-C passed on while it was
            // exiting may still end the process by the signal.
            if (p.end["exit"].is_number_integer()) r.exit = p.end["exit"];
            // The worker's own document says it best; its last line says the same.
            r.error = p.document.is_object() && p.document.contains("error")
                          ? p.document["error"]
                          : p.end.value("error", nlohmann::json());
            if (p.end["seconds"].is_number()) r.seconds = p.end["seconds"];
            if (p.end["bytes"].is_number()) r.bytes = p.end["bytes"];
            if (p.end["log"].is_string()) r.log = p.end["log"];
            if (p.end["endState"].is_string()) r.endState = p.end["endState"];
            if (p.end["outcome"].is_string()) r.outcome = p.end["outcome"];
            r.verified = p.end.value("verified", false);
        }
        if (r.endState.empty()) {
            // No last line: what the parent saw of the box is all there is.
            r.endState = EndStateWord(r.exit == kExitOk ? EndState::Done
                                      : p.burning       ? EndState::Unknown
                                                        : EndState::Unchanged);
        }
        if (r.exit != kExitOk && !r.error.is_object()) {
            // No last line from the worker: it could not start, or it crashed.
            r.error = {
                {"code", nullptr},
                {"message", p.lastText.empty() ? "the worker for " + p.entry.device +
                                                     " ended without a result (exit status " +
                                                     std::to_string(r.exit) + ")"
                                               : p.lastText},
                {"reason", nullptr}};
        }
        r.document = p.document;
        p.worker.reset();

        // In a repeat run a port stopped while no box answered yet had no box.
        const bool noBox = plan_.repeat && stopping_ && !p.connected;
        if (!noBox) {
            results_.push_back(r);
            ReportBox(p, r);
        }
        p.burning = false;
        p.percent = -1;
        p.tone = r.exit == kExitOk ? PortRow::Tone::Good : PortRow::Tone::Bad;
        if (noBox) {
            p.state = "stopped";
            p.tone = PortRow::Tone::Idle;
        } else {
            p.state = RowOutcome(r);
        }
        if (!plan_.repeat || stopping_) {
            p.phase = Phase::Finished;
        } else if (plan_.repeatGap >= 0) {
            p.phase = Phase::Waiting;
            p.waitUntil = Clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(plan_.repeatGap * 1000));
            display_->EventLine(p.entry.label, "next box in " + FormatClock(plan_.repeatGap));
            WaitingLine(p, "gap");
        } else if (stdinOpen_) {
            p.phase = Phase::Waiting;
            p.operatorWait = true;
            p.waitSince = Clock::now();
            display_->EventLine(p.entry.label,
                                "waiting for the next box: a line on stdin starts it");
            WaitingLine(p, "line");
        } else {
            p.phase = Phase::Finished;
        }
        Refresh(true);
    }

    // The row has little room: the code and what happened to the box, not the
    // status text (the lines above and the final table have the whole of it).
    std::string RowOutcome(const BoxResult& r) const {
        if (r.exit == kExitOk) return r.verified ? "verified" : plan_.repeat ? "ok" : "done";
        std::string word = r.exit == kExitCancelled ? "cancelled" : "failed";
        if (r.exit != kExitCancelled && r.error.is_object() && r.error["code"].is_number())
            word += " " + std::to_string(r.error["code"].get<int64_t>());
        return word + ", " + r.endState;
    }

    // For line controllers: the port is free for the next box.
    void WaitingLine(const Port& p, const char* until) const {
        if (!plan_.jsonLines) return;
        WriteJsonLine(
            {{"event", "waiting"},
             {"port", p.entry.device},
             {"box", p.box},
             {"until", until},
             {"seconds", plan_.repeatGap >= 0 ? nlohmann::json(plan_.repeatGap) : nlohmann::json()},
             {"time", IsoTimeNow()}});
    }

    // "failed: Burn error! (code 13); burn-failed": the error and what happened to the box.
    std::string Outcome(const BoxResult& r) const {
        if (r.exit == kExitOk) return plan_.repeat ? "ok" : "done";
        const std::string what = r.exit == kExitCancelled ? "cancelled" : "failed";
        return what + ": " + ErrorLine(r.error) + "; " + r.endState;
    }

    void ReportBox(const Port& p, const BoxResult& r) {
        std::string line;
        if (plan_.repeat) {
            char seconds[32];
            snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
            line = "box " + std::to_string(r.box) + " on " + p.entry.label + ": " + Outcome(r) +
                   ", " + seconds + (r.verified ? ", verified" : "");
            display_->Note(line);
        } else {
            display_->EventLine(p.entry.label, Outcome(r) + (r.verified ? ", verified" : ""));
        }
        // What that means for the box and what to do, in the session's words.
        if (r.exit != kExitOk && !r.outcome.empty()) display_->EventLine(p.entry.label, r.outcome);
    }

    // ------------------------------------------------------------ events

    void OnWorkerLine(size_t i, const std::string& text) {
        Port& p = ports_[i];
        nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
        if (!event.is_object() || !event["event"].is_string()) {
            OnStrayLine(i, text);
            return;
        }
        const std::string name = event["event"];
        if (plan_.jsonLines && (name != "document" || plan_.json)) WriteJsonLine(event);
        if (p.entry.device.empty() && event["port"].is_string() &&
            !event["port"].get<std::string>().empty())
            LearnPort(p, event["port"]);
        if (name != "log") FlushLogLine(p);
        if (name == "sync") {
            if (!p.connected)
                p.state = (plan_.repeat ? "waiting for box, sync " : "syncing ") +
                          std::to_string(event.value("attempt", 0)) + "/" +
                          std::to_string(event.value("maxAttempts", 0));
        } else if (name == "step") {
            p.step = event.value("step", "");
            // The job connects again (and queries) after the connect.
            p.reconnecting =
                p.connected && (p.step == "connect" || (p.step == "query" && p.reconnecting));
            const std::string chunk =
                event["chunkName"].is_string() ? event["chunkName"].get<std::string>() : "";
            const bool whole = event.value("chunk", 0) < 0;
            if (p.step == "connect")
                p.state = "connecting";
            else if (p.step == "burn")
                p.state = "burning: do not power off";
            else if (p.step == "download" || p.step == "dump")
                p.state = p.step + " " + (whole ? "all chunks" : chunk);
            else
                p.state = p.step + (chunk.empty() ? "" : " " + chunk);
            p.percent = -1;
            p.done = p.total = 0;
            p.rateStarted = false;
            p.plainStep = -1;
        } else if (name == "progress") {
            OnProgress(p, event);
        } else if (name == "burn") {
            p.burning = true;
        } else if (name == "result") {
            const int code = event.value("code", STATUS_SUCCESS);
            if (!event.value("job", false) && code == STATUS_SUCCESS) {
                p.connected = true;
                p.state = "connected";
            }
        } else if (name == "log") {
            OnLogLine(p, event);
        } else if (name == "status" || name == "message") {
            const std::string line = event.value("text", "");
            if (name == "message" || !p.reconnecting) display_->EventLine(p.entry.label, line);
            if (name == "message") p.lastText = line;
        } else if (name == "document") {
            p.document = event["document"];
        } else if (name == "end") {
            p.end = event;
        }
        Refresh(false);
    }

    // The worker picked its port itself: from now on the port has that name.
    void LearnPort(Port& p, const std::string& device) {
        p.entry.device = device;
        p.entry.text = device;
        p.entry.label = PortLabel(device);
    }

    // A log line of its own, or more of the one before (the library's retry
    // dots and "OK"); the result's text is left to the port's final line.
    void OnLogLine(Port& p, const nlohmann::json& event) {
        const std::string source = event.value("source", "");
        if (source == "result") return;
        const std::string text = event.value("text", "");
        if (event.value("continues", false) && !p.logLine.empty()) {
            p.logLine += text;
            return;
        }
        FlushLogLine(p);
        if (source == "library")
            p.logLine = text;
        else
            display_->EventLine(p.entry.label, text);
    }

    void FlushLogLine(Port& p) {
        if (p.logLine.empty()) return;
        display_->EventLine(p.entry.label, p.logLine);
        p.logLine.clear();
    }

    void OnProgress(Port& p, const nlohmann::json& event) {
        p.percent = event.value("percent", -1);
        p.done = event.value("done", uint64_t{0});
        p.total = event.value("total", uint64_t{0});
        if (!p.rateStarted) {
            p.rateStarted = true;
            p.rateStart = Clock::now();
            p.done0 = p.done;
        }
        const int step = p.percent / kPlainProgressStep;
        if (p.total > 0 && p.percent >= 0 && step > p.plainStep) {
            p.plainStep = step;
            display_->EventLine(p.entry.label, p.state + " " + std::to_string(p.percent) + "% (" +
                                                   FormatBytes(static_cast<double>(p.done)) +
                                                   " of " +
                                                   FormatBytes(static_cast<double>(p.total)) + ")");
        }
    }

    void OnStrayLine(size_t i, const std::string& text) {
        if (text.empty()) return;
        ports_[i].lastText = text;
        display_->EventLine(ports_[i].entry.label, text);
    }

    // ------------------------------------------------------------ input

    void OnSignal() {
        signalfd_siginfo info{};
        while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGWINCH) {
                Refresh(true);
                continue;
            }
            const bool first = !stopping_;
            stopping_ = true;
            bool burning = false;
            for (size_t i = 0; i < ports_.size(); ++i) {
                Port& p = ports_[i];
                if (p.phase == Phase::Waiting) {
                    p.phase = Phase::Finished;
                    p.operatorWait = false;
                }
                if (p.phase != Phase::Running || !p.worker) continue;
                // A burning worker keeps burning and says so; the others cancel.
                p.worker->Signal(SIGINT);
                burning = burning || p.burning;
            }
            if (first)
                display_->Note(
                    burning ? "Stopping: ports that are not burning are cancelled; burning ports "
                              "finish their burn first (do not power off or unplug them)."
                            : "Stopping: every port is cancelled at its next step.");
            Refresh(true);
        }
    }

    void OnInput() {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
            stdinOpen_ = false;
            for (Port& p : ports_) {
                if (p.operatorWait) {
                    p.operatorWait = false;
                    p.phase = Phase::Finished;
                }
            }
            return;
        }
        for (ssize_t k = 0; k < n; ++k) {
            const char c = buffer[k];
            if (c == '\n' || c == '\r') {
                Choose(typed_);
                typed_.clear();
            } else if (c == 0x7F || c == '\b') {
                if (!typed_.empty()) typed_.pop_back();
            } else if (c >= 0x21 && c < 0x7F && typed_.size() < 64) {
                typed_ += c;
            }
        }
        Refresh(true);
    }

    // Enter alone: the port that has waited longest; a row number or a port name: that one.
    size_t LongestWaiting() const {
        size_t chosen = ports_.size();
        for (size_t i = 0; i < ports_.size(); ++i) {
            if (ports_[i].operatorWait &&
                (chosen == ports_.size() || ports_[i].waitSince < ports_[chosen].waitSince))
                chosen = i;
        }
        return chosen;
    }

    void Choose(const std::string& text) {
        size_t chosen = ports_.size();
        if (text.empty()) {
            chosen = LongestWaiting();
            if (chosen == ports_.size()) return;  // nobody waits: a stray Enter
        } else {
            for (size_t i = 0; i < ports_.size(); ++i) {
                const RunPort& e = ports_[i].entry;
                if (text == std::to_string(i + 1) ||
                    (!e.device.empty() && (text == e.label || text == e.device || text == e.text)))
                    chosen = i;
            }
            if (chosen == ports_.size()) {
                display_->Note("No port " + text + ": type a row number (1-" +
                               std::to_string(ports_.size()) + ") or a port name, then Enter.");
                return;
            }
            if (!ports_[chosen].operatorWait) {
                display_->Note(ports_[chosen].entry.label + " is not waiting for a box.");
                return;
            }
        }
        StartBox(chosen);
    }

    // ------------------------------------------------------------ loop

    bool AllFinished() const {
        return std::all_of(ports_.begin(), ports_.end(),
                           [](const Port& p) { return p.phase == Phase::Finished; });
    }

    void Step() {
        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, int>> owners;  // port, 0 stdout / 1 stderr
        fds.push_back({signalFd_, POLLIN, 0});
        const bool readInput =
            stdinOpen_ && std::any_of(ports_.begin(), ports_.end(),
                                      [](const Port& p) { return p.phase != Phase::Finished; });
        fds.push_back({readInput ? STDIN_FILENO : -1, POLLIN, 0});
        for (size_t i = 0; i < ports_.size(); ++i) {
            const Port& p = ports_[i];
            if (!p.worker) continue;
            if (p.worker->OutFd() >= 0) {
                fds.push_back({p.worker->OutFd(), POLLIN, 0});
                owners.push_back({i, 0});
            }
            if (p.worker->ErrFd() >= 0) {
                fds.push_back({p.worker->ErrFd(), POLLIN, 0});
                owners.push_back({i, 1});
            }
        }
        int timeout = display_->Redraws() ? kTerminalPollMs : kIdlePollMs;
        for (const Port& p : ports_) {
            if (p.phase != Phase::Waiting || p.operatorWait) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(p.waitUntil - Clock::now())
                    .count();
            timeout = std::min<int>(timeout, static_cast<int>(std::max<int64_t>(left, 0)));
        }
        const int rc = poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR) return;
        if (rc > 0) {
            if (fds[0].revents) OnSignal();
            if (fds[1].revents) OnInput();
            for (size_t k = 0; k < owners.size(); ++k) {
                if (fds[k + 2].revents == 0) continue;
                const size_t i = owners[k].first;
                Port& p = ports_[i];
                if (!p.worker) continue;
                if (owners[k].second == 0)
                    p.worker->ReadOut([&](const std::string& line) { OnWorkerLine(i, line); });
                else
                    p.worker->ReadErr([&](const std::string& line) { OnStrayLine(i, line); });
            }
        }
        for (size_t i = 0; i < ports_.size(); ++i) {
            Port& p = ports_[i];
            if (p.worker && p.worker->StreamsClosed()) FinishBox(i, p.worker->Reap());
            if (p.phase == Phase::Waiting && !p.operatorWait && !stopping_ &&
                Clock::now() >= p.waitUntil)
                StartBox(i);
        }
        Refresh(false);
    }

    // ------------------------------------------------------------ drawing

    void Refresh(bool force) {
        // Prefixed lines have no rows to draw.
        if (!display_->Redraws()) return;
        std::vector<PortRow> rows;
        int running = 0, ok = 0, failed = 0;
        for (const BoxResult& r : results_) (r.exit == kExitOk ? ok : failed)++;
        size_t waiting = 0;
        const size_t next = LongestWaiting();
        for (size_t i = 0; i < ports_.size(); ++i) {
            Port& p = ports_[i];
            if (p.phase == Phase::Running) ++running;
            if (p.operatorWait) ++waiting;
            PortRow row;
            row.index = operatorInput_ && ports_.size() > 1 ? static_cast<int>(i) + 1 : 0;
            row.label = p.entry.label;
            if (plan_.repeat) row.box = "box " + std::to_string(p.box);
            row.state = p.state;
            if (p.operatorWait) row.state += "; next box? Enter";
            if (p.phase == Phase::Waiting && !p.operatorWait)
                row.state +=
                    "; next in " +
                    FormatClock(std::chrono::duration<double>(p.waitUntil - Clock::now()).count());
            if (p.phase == Phase::Running && p.burning && stopping_)
                row.state = "burning: finishes, then stops";
            row.tone = p.phase == Phase::Running ? PortRow::Tone::Busy : p.tone;
            if (p.phase == Phase::Running) {
                row.percent = p.percent;
                const double seconds = p.rateStarted ? Since(p.rateStart) : 0;
                if (seconds >= kMinRateSeconds && p.done > p.done0) {
                    row.rate = static_cast<double>(p.done - p.done0) / seconds;
                    if (p.total >= p.done)
                        row.left = static_cast<double>(p.total - p.done) / row.rate;
                }
            }
            rows.push_back(row);
        }
        std::string header = "stbupgrade " + plan_.command + " on " +
                             std::to_string(ports_.size()) + " ports: " + std::to_string(running) +
                             " running, " + std::to_string(ok) + " ok, " + std::to_string(failed) +
                             " failed";
        header += stopping_ ? "   stopping" : "   Ctrl-C stops";
        std::string footer;
        if (next < ports_.size()) {
            footer = "Next box connected? Enter starts " + ports_[next].entry.label;
            if (waiting > 1) footer += " (or type a row number first)";
            footer += "  > " + typed_;
        }
        display_->Rows(header, rows, footer, force);
    }

    const RunPlan& plan_;
    std::unique_ptr<PortDisplay> display_;
    std::string program_;
    std::vector<Port> ports_;
    std::vector<BoxResult> results_;
    int boxes_ = 0;
    int signalFd_ = -1;
    bool stopping_ = false;
    bool operatorInput_ = false;
    bool stdinOpen_ = false;
    std::string typed_;
};

}  // namespace

std::string ErrorLine(const nlohmann::json& error) {
    if (!error.is_object()) return "";
    const std::string message = error.value("message", "");
    if (!error["code"].is_number()) return message;
    return message + " (code " + std::to_string(error["code"].get<int64_t>()) + ")";
}

RunOutcome RunPorts(const RunPlan& plan) {
    Runner runner(plan);
    return runner.Run();
}

}  // namespace cli
