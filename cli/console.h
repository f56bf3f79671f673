// How the command line draws the session's events on stderr.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "RunLog.h"
#include "SessionEvents.h"

namespace cli {

// Prints the worker's messages: status lines, log lines and, on a terminal, a
// progress bar with percent, bytes, rate and time left. Everything goes to
// stderr so that stdout carries only results (and JSON).
class Console : public SessionEvents {
  public:
    Console(bool quiet, bool progressBar);
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) override;
    void OnStep(const StepEvent& step) override;
    void OnDataProgress(const DataProgressEvent& progress) override;
    void OnSyncAttempt(int attempt, int maxAttempts) override;
    void OnResult(const ResultEvent& result) override;
    void OnLog(const LogEvent& line) override;
    // A line of the tool's own (Ctrl-C notices, warnings); also into the run
    // log unless logged is false (a line the session logged already).
    void Notice(const std::string& text, bool logged = true);
    // One of the run's closing lines (its error, what happened to the box, the
    // log file): printed like a notice but not tapped, since the JSON lines
    // carry them in their end line.
    void Closing(const std::string& text, bool logged = true);
    // Every notice also goes to tap; print false keeps notices and closing
    // lines off stderr (a worker, whose parent draws its JSON lines).
    void SetNoticeTap(std::function<void(const std::string&)> tap, bool print);
    // Between the burn announcement and the job's end.
    bool Burning() const { return burning_.load(); }
    // Where notices are logged too (nullptr: nowhere).
    void SetRunLog(RunLog* log) { runLog_.store(log); }

  private:
    void EndProgressLine();  // with mutex_ held
    void ClearTransient();   // with mutex_ held: removes a bar or attempt counter
    void DrawProgress(int percent);

    std::mutex mutex_;
    std::atomic<bool> burning_{false};
    std::atomic<RunLog*> runLog_{nullptr};
    std::function<void(const std::string&)> noticeTap_;
    bool printNotices_ = true;
    bool quiet_;
    bool bar_;
    bool midLine_ = false;     // something without a newline is on screen
    bool barShown_ = false;    // the line on screen is a bar or counter, redrawn in place
    uint64_t phaseTotal_ = 0;  // bytes of the running step, 0 when unknown
    // Byte counts of the running data phase (total 0: none reported yet).
    uint64_t phaseDone_ = 0;
    uint64_t phaseLineTotal_ = 0;
    int lastPercent_ = -1;  // drawn in this step; a lower one is stale
    // A job connects again after the connect: its status lines were shown once already.
    bool connected_ = false;
    bool reconnecting_ = false;
    std::chrono::steady_clock::time_point syncStart_;
    std::chrono::steady_clock::time_point phaseStart_;
};

}  // namespace cli
