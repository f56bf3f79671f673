// --json-lines: one JSON object per line on stdout for every session event,
// stamped with the port and the time (the schema is in docs/json.md). Workers
// of a multi-port run speak it to their parent, line controllers read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "SessionEvents.h"

namespace cli {

// One whole line per call on stdout, flushed; callers on several threads never interleave.
void WriteJsonLine(const nlohmann::json& line);
// UTC with milliseconds: 2024-05-01T10:00:00.123Z.
std::string IsoTimeNow();
// "connect", "download", ...: the step names of the schema.
const char* StepName(StepKind kind);
// "library", "session" or "result": where a log line comes from.
const char* LogSourceName(LogSource source);

class JsonLinesEvents : public SessionEvents {
  public:
    // chunkName gives a chunk's name for step events ("" when unknown).
    explicit JsonLinesEvents(std::function<std::string(int)> chunkName);

    // Stamped on every line from now on; box 0 leaves "box" out.
    void SetPort(const std::string& device, int box);

    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) override;
    void OnStep(const StepEvent& step) override;
    void OnDataProgress(const DataProgressEvent& progress) override;
    void OnSyncAttempt(int attempt, int maxAttempts) override;
    void OnResult(const ResultEvent& result) override;
    void OnLog(const LogEvent& line) override;

    // A line of the tool's own (warnings, Ctrl-C notices).
    void Message(const std::string& text);
    // The --json document, on one line.
    void Document(const nlohmann::json& document);
    // What the run came to, for the end line: its error as the documents have
    // it ({code, message, reason}; null on success), what happened to the box
    // in words, and the run's log file.
    void SetError(const nlohmann::json& error);
    void SetOutcome(const std::string& sentence);
    void SetLog(const std::string& path);
    // The last line: the exit status and what the run came to.
    void End(int exitStatus);

  private:
    nlohmann::json Line(const char* event);  // with mutex_ held
    void Emit(const nlohmann::json& line);
    void MaybeProgress(bool force);  // with mutex_ held

    std::mutex mutex_;
    std::function<std::string(int)> chunkName_;
    std::string port_;
    int box_ = 0;
    std::chrono::steady_clock::time_point start_;
    // The running step and its progress.
    StepKind step_ = StepKind::Connect;
    int chunk_ = -1;
    int percent_ = -1;
    DataProgressEvent data_;
    int sentPercent_ = -1;
    uint64_t sentDone_ = 0;
    std::chrono::steady_clock::time_point sentAt_;
    // Bytes of finished data phases plus the running one.
    uint64_t bytesBefore_ = 0;
    std::optional<ResultEvent> result_;
    nlohmann::json error_;
    std::string outcome_, log_;
};

// The process's JSON-lines printer: made once by the command that was asked
// for --json-lines; End (from main, with the exit status) writes the last line.
JsonLinesEvents* StartJsonLines(std::function<std::string(int)> chunkName);
JsonLinesEvents* ActiveJsonLines();
void EndJsonLines(int exitStatus);

// Hands every event to two sinks in turn (the console and the JSON lines).
class TeeEvents : public SessionEvents {
  public:
    TeeEvents(SessionEvents* first, SessionEvents* second) : first_(first), second_(second) {}
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) override {
        first_->Post(message, wParam, lParam, text);
        second_->Post(message, wParam, lParam, std::move(text));
    }
    void OnStep(const StepEvent& step) override {
        first_->OnStep(step);
        second_->OnStep(step);
    }
    void OnDataProgress(const DataProgressEvent& progress) override {
        first_->OnDataProgress(progress);
        second_->OnDataProgress(progress);
    }
    void OnSyncAttempt(int attempt, int maxAttempts) override {
        first_->OnSyncAttempt(attempt, maxAttempts);
        second_->OnSyncAttempt(attempt, maxAttempts);
    }
    void OnResult(const ResultEvent& result) override {
        first_->OnResult(result);
        second_->OnResult(result);
    }
    void OnLog(const LogEvent& line) override {
        first_->OnLog(line);
        second_->OnLog(line);
    }

  private:
    SessionEvents* first_;
    SessionEvents* second_;
};

}  // namespace cli
