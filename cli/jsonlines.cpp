/*
 * Writes the --json-lines stream: each session event becomes one JSON object carrying event, port
 * and time (and box when one is set), written whole under a process-wide stdout mutex.
 * JsonLinesEvents keeps the running step, its progress and the job's result under its own mutex.
 * This lets it throttle progress lines and lets the final "end" line sum the bytes and choose an
 * error and end state. The process has one instance, made by StartJsonLines and closed by
 * EndJsonLines.
 */
#include "jsonlines.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "Outcome.h"
#include "jsondoc.h"
#include "options.h"
#include "sessioncli.h"
#include "status.h"

namespace cli {

namespace {

// Line controllers need the state, not every block: at most this often per port.
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

std::mutex& StdoutMutex() {
    // A function-local static shared by every WriteJsonLine caller, including lines that do not
    // come from JsonLinesEvents.
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<JsonLinesEvents>& ProcessLines() {
    // Holds the single printer; it lives until the process exits.
    static std::unique_ptr<JsonLinesEvents> lines;
    return lines;
}

std::string Trimmed(const std::string& text) {
    std::string out;
    // Drops every CR, then trailing newlines and spaces, then leading newlines: "\r\nDone \r\n"
    // becomes "Done". Leading spaces are kept.
    for (char c : text) {
        if (c != '\r') out += c;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == '\n') out.erase(out.begin());
    return out;
}

}  // namespace

void WriteJsonLine(const nlohmann::json& line) {
    // The replace handler substitutes invalid UTF-8, such as stray bytes from the serial line,
    // instead of throwing. The whole line is built before the lock is taken, so the lock covers
    // only the write. The flush makes each line reach the reader at once.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(StdoutMutex());
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

std::string IsoTimeNow() {
    const auto now = std::chrono::system_clock::now();
    // Milliseconds since the epoch are split: the seconds go to gmtime_r and strftime, and the
    // remainder becomes the fraction, so a count ending in 123 gives ".123Z". snprintf appends at
    // the offset strftime returned.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

const char* StepName(StepKind kind) {
    switch (kind) {
        case StepKind::Connect:
            return "connect";
        case StepKind::Query:
            return "query";
        case StepKind::Address:
            return "address";
        case StepKind::Move:
            return "move";
        case StepKind::Download:
            return "download";
        case StepKind::Burn:
            return "burn";
        case StepKind::Dump:
            return "dump";
        case StepKind::Reboot:
            return "reboot";
        case StepKind::Verify:
            return "verify";
        case StepKind::Backup:
            return "backup";
    }
    return "unknown";
}

JsonLinesEvents::JsonLinesEvents(std::function<std::string(int)> chunkName)
    : chunkName_(std::move(chunkName)), start_(std::chrono::steady_clock::now()) {}

void JsonLinesEvents::SetPort(const std::string& device, int box) {
    // Takes the mutex because the event callbacks read port_ and box_ under it.
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = device;
    box_ = box;
}

nlohmann::json JsonLinesEvents::Line(const char* event) {
    // An empty port gives null, and "box" is added only for a box above zero.
    nlohmann::json line = {
        {"event", event}, {"port", json::TextOrNull(port_)}, {"time", IsoTimeNow()}};
    if (box_ > 0) line["box"] = box_;
    return line;
}

void JsonLinesEvents::Emit(const nlohmann::json& line) {
    // Going through WriteJsonLine makes these lines share the stdout lock with every other writer.
    WriteJsonLine(line);
}

void JsonLinesEvents::Post(uint32_t message, uintptr_t wParam, intptr_t /*lParam*/,
                           std::string text) {
    // A status text is trimmed, and a blank one produces no line. A progress percent is stored,
    // and 100 forces a progress line past the throttle. A burn start produces a bare "burn" event.
    // Every other message is ignored.
    std::lock_guard<std::mutex> lock(mutex_);
    switch (message) {
        case WM_APP_STATUS: {
            const std::string line = Trimmed(text);
            if (line.empty()) return;
            nlohmann::json out = Line("status");
            out["text"] = line;
            Emit(out);
            break;
        }
        case WM_APP_PROGRESS:
            percent_ = static_cast<int>(wParam);
            MaybeProgress(percent_ >= 100);
            break;
        case WM_APP_BURN_START:
            Emit(Line("burn"));
            break;
        default:  // log lines come through OnLog
            break;
    }
}

const char* LogSourceName(LogSource source) {
    switch (source) {
        case LogSource::Library:
            return "library";
        case LogSource::Session:
            return "session";
        case LogSource::Result:
            return "result";
    }
    // Any value outside the listed sources is reported as "session".
    return "session";
}

void JsonLinesEvents::OnLog(const LogEvent& line) {
    // The text is trimmed before the lock is taken; an empty line is dropped.
    const std::string text = Trimmed(line.text);
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json out = Line("log");
    out["text"] = text;
    out["source"] = LogSourceName(line.source);
    out["continues"] = line.continues;
    Emit(out);
}

void JsonLinesEvents::OnStep(const StepEvent& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The finished phase's byte count is added to bytesBefore_ before data_ is cleared, so End's
    // byte total covers every phase. sentPercent_ is set back to -1 so the first progress line of
    // the new step skips the throttle.
    bytesBefore_ += data_.done;
    step_ = step.kind;
    chunk_ = step.chunk;
    percent_ = -1;
    data_ = {};
    sentPercent_ = -1;
    sentDone_ = 0;
    nlohmann::json out = Line("step");
    out["step"] = StepName(step.kind);
    out["chunk"] = step.chunk;
    // The chunk name is asked for only for a chunk index of zero or more, and only when a lookup
    // was given.
    if (step.chunk >= 0 && chunkName_) out["chunkName"] = chunkName_(step.chunk);
    out["bytes"] = step.bytes;
    Emit(out);
}

void JsonLinesEvents::OnDataProgress(const DataProgressEvent& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = progress;
    // Reaching the total (with a total above zero) forces the line, so a finished transfer is
    // always reported.
    MaybeProgress(progress.total > 0 && progress.done >= progress.total);
}

void JsonLinesEvents::MaybeProgress(bool force) {
    // With no percent and no byte total there is nothing to report. A call whose percent and byte
    // count match the last line sent writes nothing.
    if (percent_ < 0 && data_.total == 0) return;
    if (percent_ == sentPercent_ && data_.done == sentDone_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first line of a step (sentPercent_ is -1) and forced lines bypass the 500 ms throttle.
    if (!force && sentPercent_ >= 0 && now - sentAt_ < kProgressInterval) return;
    nlohmann::json out = Line("progress");
    out["step"] = StepName(step_);
    out["chunk"] = chunk_;
    int percent = percent_;
    // A percent from Post takes precedence; otherwise it is derived from bytes, so done 300 of
    // total 1200 gives 25.
    if (percent < 0 && data_.total > 0) percent = static_cast<int>(data_.done * 100 / data_.total);
    out["percent"] = percent;
    out["done"] = data_.done;
    out["total"] = data_.total;
    out["compressed"] = data_.compressed;
    Emit(out);
    sentPercent_ = percent_ < 0 ? percent : percent_;
    sentDone_ = data_.done;
    sentAt_ = now;
}

void JsonLinesEvents::OnSyncAttempt(int attempt, int maxAttempts) {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json out = Line("sync");
    out["attempt"] = attempt;
    out["maxAttempts"] = maxAttempts;
    Emit(out);
}

void JsonLinesEvents::OnResult(const ResultEvent& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is kept for End. On success, failedStep and failedChunk are null; the message is null
    // when the code has no status text.
    result_ = result;
    const bool failed = result.code != STATUS_SUCCESS;
    nlohmann::json out = Line("result");
    out["code"] = result.code;
    const char* text = StatusText(result.code);
    out["message"] = text != nullptr ? nlohmann::json(text) : nlohmann::json();
    out["job"] = result.job;
    out["cancelled"] = result.cancelled;
    out["burnStarted"] = result.burnStarted;
    out["failedStep"] = failed ? nlohmann::json(StepName(result.failedStep)) : nlohmann::json();
    out["failedChunk"] = failed ? nlohmann::json(result.failedChunk) : nlohmann::json();
    out["endState"] = EndStateWord(result.endState);
    out["stalled"] = result.stalled;
    out["reason"] = json::TextOrNull(result.reason);
    out["verified"] = result.verified;
    Emit(out);
}

void JsonLinesEvents::Message(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string line = Trimmed(text);
    if (line.empty()) return;
    nlohmann::json out = Line("message");
    out["text"] = line;
    Emit(out);
}

void JsonLinesEvents::Document(const nlohmann::json& document) {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json out = Line("document");
    // The whole document is nested under "document", so it stays on one line.
    out["document"] = document;
    Emit(out);
}

void JsonLinesEvents::SetError(const nlohmann::json& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // SetError, SetOutcome and SetLog only store their values; End is their sole reader.
    error_ = error;
}

void JsonLinesEvents::SetOutcome(const std::string& sentence) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = sentence;
}

void JsonLinesEvents::SetLog(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = path;
}

void JsonLinesEvents::End(int exitStatus) {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json out = Line("end");
    out["exit"] = exitStatus;
    // The error is chosen in this order: an object given to SetError; then a failed result's code
    // with its own reason; then a generic text naming the exit status.
    out["ok"] = exitStatus == kExitOk;
    out["error"] = nullptr;
    // A failure after a good connect (a refusal, a job that failed) changed
    // nothing unless the job's own result says so.
    const bool failedResult = result_ && result_->code != STATUS_SUCCESS;
    // A successful exit gives Done and any other exit gives Unchanged, unless a failed result
    // gives its own end state.
    EndState state = exitStatus == kExitOk ? EndState::Done : EndState::Unchanged;
    if (failedResult) state = result_->endState;
    if (exitStatus != kExitOk) {
        if (error_.is_object()) {
            out["error"] = error_;
        } else if (failedResult) {
            // Outcome builds a whole document; only its inner error object is kept, with the
            // reason taken from the result.
            nlohmann::json error = json::Outcome(static_cast<UpgradeStatus>(result_->code));
            error["error"]["reason"] = json::TextOrNull(result_->reason);
            out["error"] = error["error"];
        } else {
            out["error"] = json::Failure(
                std::nullopt, "ended with exit status " + std::to_string(exitStatus))["error"];
        }
    }
    out["endState"] = EndStateWord(state);
    // verified is true only when the exit is ok and the stored result says so.
    out["verified"] = exitStatus == kExitOk && result_ && result_->verified;
    out["outcome"] = json::TextOrNull(outcome_);
    out["seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The finished phases plus whatever the current phase has done.
    out["bytes"] = bytesBefore_ + data_.done;
    out["log"] = json::TextOrNull(log_);
    Emit(out);
}

JsonLinesEvents* StartJsonLines(std::function<std::string(int)> chunkName) {
    auto& lines = ProcessLines();
    // Only the first call constructs the printer; later calls return it and ignore their
    // chunkName.
    if (!lines) lines = std::make_unique<JsonLinesEvents>(std::move(chunkName));
    return lines.get();
}

JsonLinesEvents* ActiveJsonLines() {
    return ProcessLines().get();
}

void EndJsonLines(int exitStatus) {
    // Does nothing if no printer was ever started, so a run without --json-lines gets no end line.
    if (JsonLinesEvents* lines = ActiveJsonLines()) lines->End(exitStatus);
}

}  // namespace cli
