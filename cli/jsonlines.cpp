#include "jsonlines.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "options.h"
#include "status.h"

namespace cli {

namespace {

// Line controllers need the state, not every block: at most this often per port.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

std::mutex& StdoutMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<JsonLinesEvents>& ProcessLines() {
    static std::unique_ptr<JsonLinesEvents> lines;
    return lines;
}

std::string Trimmed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    while (!out.empty() && out.front() == '\n') out.erase(out.begin());
    return out;
}

}  // namespace

void WriteJsonLine(const nlohmann::json& line) {
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(StdoutMutex());
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

std::string IsoTimeNow() {
    const auto now = std::chrono::system_clock::now();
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
    }
    return "unknown";
}

JsonLinesEvents::JsonLinesEvents(std::function<std::string(int)> chunkName)
    : chunkName_(std::move(chunkName)), start_(std::chrono::steady_clock::now()) {}

void JsonLinesEvents::SetPort(const std::string& device, int box) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = device;
    box_ = box;
}

nlohmann::json JsonLinesEvents::Line(const char* event) {
    nlohmann::json line = {{"event", event}, {"port", port_}, {"time", IsoTimeNow()}};
    if (box_ > 0) line["box"] = box_;
    return line;
}

void JsonLinesEvents::Emit(const nlohmann::json& line) {
    WriteJsonLine(line);
}

void JsonLinesEvents::Post(uint32_t message, uintptr_t wParam, intptr_t /*lParam*/,
                           std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (message) {
        case WM_APP_STATUS:
        case WM_APP_LOG: {
            const std::string line = Trimmed(text);
            if (line.empty()) return;
            if (message == WM_APP_LOG) lastLog_ = line;
            nlohmann::json out = Line(message == WM_APP_STATUS ? "status" : "log");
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
        default:
            break;
    }
}

void JsonLinesEvents::OnStep(const StepEvent& step) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    if (step.chunk >= 0 && chunkName_) out["chunkName"] = chunkName_(step.chunk);
    out["bytes"] = step.bytes;
    Emit(out);
}

void JsonLinesEvents::OnDataProgress(const DataProgressEvent& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = progress;
    MaybeProgress(progress.total > 0 && progress.done >= progress.total);
}

void JsonLinesEvents::MaybeProgress(bool force) {
    if (percent_ < 0 && data_.total == 0) return;
    if (percent_ == sentPercent_ && data_.done == sentDone_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && sentPercent_ >= 0 && now - sentAt_ < kProgressInterval) return;
    nlohmann::json out = Line("progress");
    out["step"] = StepName(step_);
    out["chunk"] = chunk_;
    int percent = percent_;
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
    result_ = result;
    // The library's last line before a failure usually names its cause.
    if (result.code != STATUS_SUCCESS) failureLog_ = lastLog_;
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
    Emit(out);
}

void JsonLinesEvents::Message(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string line = Trimmed(text);
    if (line.empty()) return;
    // The status line repeats the result; the message worth keeping is the one before it.
    if (!result_ || line != StatusLine(result_->code)) lastMessage_ = line;
    nlohmann::json out = Line("message");
    out["text"] = line;
    Emit(out);
}

void JsonLinesEvents::Document(const nlohmann::json& document) {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json out = Line("document");
    out["document"] = document;
    Emit(out);
}

void JsonLinesEvents::End(int exitStatus) {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json out = Line("end");
    out["exit"] = exitStatus;
    out["ok"] = exitStatus == 0;
    out["error"] = nullptr;
    if (exitStatus != 0) {
        // A refusal (even after a good connect) has no code: its text is the message.
        const bool coded = result_ && result_->code != STATUS_SUCCESS;
        const std::string& reason = lastMessage_.empty() ? failureLog_ : lastMessage_;
        nlohmann::json error = {{"code", nullptr}, {"message", lastMessage_}, {"reason", nullptr}};
        if (coded) {
            const char* text = StatusText(result_->code);
            error["code"] = result_->code;
            error["message"] = text != nullptr ? text : "Unknown error";
            if (!reason.empty() && !result_->cancelled) error["reason"] = reason;
        }
        out["error"] = error;
    }
    out["seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    out["bytes"] = bytesBefore_ + data_.done;
    out["log"] = nullptr;
    Emit(out);
}

JsonLinesEvents* StartJsonLines(std::function<std::string(int)> chunkName) {
    auto& lines = ProcessLines();
    if (!lines) lines = std::make_unique<JsonLinesEvents>(std::move(chunkName));
    return lines.get();
}

JsonLinesEvents* ActiveJsonLines() {
    return ProcessLines().get();
}

void EndJsonLines(int exitStatus) {
    if (JsonLinesEvents* lines = ActiveJsonLines()) lines->End(exitStatus);
}

}  // namespace cli
