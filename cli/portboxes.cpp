// A port's boxes in a multi-port run: the worker started for each, its result
// kept and reported, and what the port does next (wait for a gap or Enter).
#include <cstdio>

#include "Outcome.h"
#include "jsonlines.h"
#include "runner.h"
#include "sessioncli.h"

namespace cli {

void Runner::StartBox(size_t i) {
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
    argv.insert(argv.end(), plan_.workerArgs.begin() + static_cast<std::ptrdiff_t>(plan_.insertAt),
                plan_.workerArgs.end());
    p.worker = std::make_unique<WorkerProcess>();
    std::string error;
    p.state = plan_.repeat ? "waiting for box" : "starting";
    p.phase = Phase::Running;
    p.startedAt = Clock::now();
    if (program_.empty())
        error =
            "cannot find this program's own file (/proc/self/exe) to start a worker. Nothing "
            "was sent to the box on this port; run the command with one --port instead.";
    if (!error.empty() || !p.worker->Start(argv, &error)) {
        p.worker.reset();
        p.lastText = error;
        FinishBox(i, kExitFailed);
    }
    Refresh(true);
}

// Each port and each box its own file: "{port}" and "{box}" in the name,
// else "-ttyUSB0" (and "-box3" in a repeat run) before the extension.
std::string Runner::LogFileOf(const Port& p) const {
    std::string path =
        p.entry.device.empty() ? plan_.logFile : PortFileName(plan_.logFile, p.entry.label, true);
    if (plan_.repeat) path = BoxFileName(path, p.box);
    return path;
}

// The worker has ended: its result, then what the port does next.
void Runner::FinishBox(size_t i, int exit) {
    Port& p = ports_[i];
    FlushLogLine(p);
    const BoxResult r = ResultOf(i, exit);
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
    NextForPort(p);
    Refresh(true);
}

// The box as its worker's last line tells it, or as the parent saw it when
// there was none.
BoxResult Runner::ResultOf(size_t i, int exit) {
    Port& p = ports_[i];  // not const: a missing key of its end line reads as null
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
        r.error = {{"code", nullptr},
                   {"message", p.lastText.empty() ? "the worker for " + p.entry.device +
                                                        " ended without a result (exit status " +
                                                        std::to_string(r.exit) + ")"
                                                  : p.lastText},
                   {"reason", nullptr}};
    }
    r.document = p.document;
    return r;
}

// One box done: the port is finished, or waits for the gap or the operator.
void Runner::NextForPort(Port& p) {
    if (!plan_.repeat || stopping_) {
        p.phase = Phase::Finished;
    } else if (plan_.repeatGap >= 0) {
        p.phase = Phase::Waiting;
        p.waitUntil =
            Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(plan_.repeatGap * 1000));
        display_->EventLine(p.entry.label, "next box in " + FormatClock(plan_.repeatGap));
        WaitingLine(p, "gap");
    } else if (stdinOpen_) {
        p.phase = Phase::Waiting;
        p.operatorWait = true;
        p.waitSince = Clock::now();
        display_->EventLine(p.entry.label, "waiting for the next box: a line on stdin starts it");
        WaitingLine(p, "line");
    } else {
        p.phase = Phase::Finished;
    }
}

// The row has little room: the code and what happened to the box, not the
// status text (the lines above and the final table have the whole of it).
std::string Runner::RowOutcome(const BoxResult& r) const {
    if (r.exit == kExitOk) return r.verified ? "verified" : plan_.repeat ? "ok" : "done";
    std::string word = r.exit == kExitCancelled ? "cancelled" : "failed";
    if (r.exit != kExitCancelled && r.error.is_object() && r.error["code"].is_number())
        word += " " + std::to_string(r.error["code"].get<int64_t>());
    return word + ", " + r.endState;
}

// For line controllers: the port is free for the next box.
void Runner::WaitingLine(const Port& p, const char* until) const {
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
std::string Runner::Outcome(const BoxResult& r) const {
    if (r.exit == kExitOk) return plan_.repeat ? "ok" : "done";
    const std::string what = r.exit == kExitCancelled ? "cancelled" : "failed";
    return what + ": " + ErrorLine(r.error) + "; " + r.endState;
}

void Runner::ReportBox(const Port& p, const BoxResult& r) {
    std::string line;
    if (plan_.repeat) {
        line = "box " + std::to_string(r.box) + " on " + p.entry.label + ": " + Outcome(r) + ", " +
               BoxSeconds(r.seconds) + (r.verified ? ", verified" : "");
        display_->Note(line);
    } else {
        display_->EventLine(p.entry.label, Outcome(r) + (r.verified ? ", verified" : ""));
    }
    // What that means for the box and what to do, in the session's words.
    if (r.exit != kExitOk && !r.outcome.empty()) display_->EventLine(p.entry.label, r.outcome);
}

// "Burn error! (code 13)", or a refusal's message.
std::string ErrorLine(const nlohmann::json& error) {
    if (!error.is_object()) return "";
    const std::string message = error.value("message", "");
    if (!error["code"].is_number()) return message;
    return message + " (code " + std::to_string(error["code"].get<int64_t>()) + ")";
}

std::string BoxSeconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

}  // namespace cli
