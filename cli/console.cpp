/*
 * Turns session events into stderr output: status and log lines, a progress bar and handshake
 * counter redrawn in place, and the tool's own notices. Every drawing method takes mutex_, and
 * midLine_ and barShown_ record whether the cursor sits after unterminated text or after a bar, so
 * that EndProgressLine and ClearTransient can finish or erase it before anything else is printed.
 * OnStep resets the per-step counters, which OnDataProgress and the progress messages in Post then
 * feed into DrawProgress. OnResult and OnStep together detect a job's second connect, so that its
 * status lines are not shown twice. burning_ and runLog_ are atomics, so they can be read without
 * the lock.
 */
#include "console.h"

#include <cstdio>
#include <utility>

#include "Outcome.h"
#include "status.h"

namespace cli {

namespace {

// Drops every \r, so an embedded carriage return cannot move the cursor back and overwrite a line.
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

// Adds a newline only when text is left unterminated; a bar then stays on screen as a finished
// line.
void Console::EndProgressLine() {
    if (midLine_) fputc('\n', stderr);
    midLine_ = false;
    barShown_ = false;
}

// "\r\033[K" returns to the line start and erases it, so the bar or counter disappears; with none
// shown this does nothing.
void Console::ClearTransient() {
    if (!barShown_) return;
    fputs("\r\033[K", stderr);
    midLine_ = false;
    barShown_ = false;
}

void Console::SetNoticeTap(std::function<void(const std::string&)> tap, bool print) {
    std::lock_guard<std::mutex> lock(mutex_);
    noticeTap_ = std::move(tap);
    printNotices_ = print;
}

void Console::Notice(const std::string& text, bool logged) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The tap is called under the lock, and printing goes through Closing, which never taps,
        // so closing lines reach only the end line.
        if (noticeTap_) noticeTap_(text);
    }
    Closing(text, logged);
}

void Console::Closing(const std::string& text, bool logged) {
    // The run log line is written before the mutex is taken.
    RunLog* log = logged ? runLog_.load() : nullptr;
    if (log) log->Line("tool", text);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!printNotices_) return;
    EndProgressLine();
    fprintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
}

void Console::Post(uint32_t message, uintptr_t wParam, intptr_t /*lParam*/, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (message) {
        case WM_APP_STATUS: {
            // The job's own connect repeats lines the connect already showed.
            if (quiet_ || reconnecting_) return;
            ClearTransient();
            EndProgressLine();
            std::string line = WithoutCarriageReturns(text);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            fprintf(stderr, "%s\n", line.c_str());
            break;
        }
        case WM_APP_PROGRESS: {
            const int percent = static_cast<int>(wParam);
            // A step's bar never goes back: a lower value (the 0 before the burn) is stale.
            if (quiet_ || !bar_ || percent < lastPercent_) return;
            lastPercent_ = percent;
            DrawProgress(percent);
            break;
        }
        case WM_APP_BURN_START:
            // burning_ is set here and cleared by connect done, job done, or a Verify step in
            // OnStep.
            burning_.store(true);
            break;
        case WM_APP_CONNECT_DONE:
        case WM_APP_JOB_DONE:
            burning_.store(false);
            ClearTransient();
            EndProgressLine();
            break;
        default:  // log lines arrive through OnLog
            return;
    }
    fflush(stderr);
}

void Console::OnLog(const LogEvent& line) {
    // The tool prints the result itself, once, with its code.
    if (quiet_ || line.source == LogSource::Result) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = WithoutCarriageReturns(line.text);
    ClearTransient();
    // Every line but the library's retry dots and "OK" starts a line of its own.
    if (!line.continues) EndProgressLine();
    fputs(text.c_str(), stderr);
    // midLine_ stays true once set until EndProgressLine runs; empty text leaves it unchanged.
    midLine_ = !text.empty() || midLine_;
    // Only library lines may be continued by the next one; every other source ends its line at
    // once.
    if (line.source != LogSource::Library) EndProgressLine();
    fflush(stderr);
}

void Console::OnStep(const StepEvent& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The read-back after a burn may be interrupted: the flash is written.
    if (step.kind == StepKind::Verify) burning_.store(false);
    // A Connect step after a successful connect result marks a reconnect; OnResult clears it
    // again.
    reconnecting_ = step.kind == StepKind::Connect && connected_;
    phaseTotal_ = step.bytes;
    phaseDone_ = 0;
    phaseLineTotal_ = 0;
    // -1 lets the first progress of a new step, even 0, be drawn.
    lastPercent_ = -1;
    phaseStart_ = std::chrono::steady_clock::now();
}

void Console::OnDataProgress(const DataProgressEvent& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    phaseDone_ = progress.done;
    phaseLineTotal_ = progress.total;
}

void Console::OnSyncAttempt(int attempt, int maxAttempts) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // An attempt of 1 or lower restarts the clock that later attempts are timed from.
    if (attempt <= 1) syncStart_ = now;
    // Only a handshake that takes more than its first attempt is worth a counter.
    if (quiet_ || !bar_ || attempt <= 1) return;
    // Unterminated text that is not a bar gets a newline first, so the counter does not overwrite
    // it.
    if (midLine_ && !barShown_) fputc('\n', stderr);
    const double seconds = std::chrono::duration<double>(now - syncStart_).count();
    fprintf(stderr, "\r\033[K  attempt %d of %d, %.1f s", attempt, maxAttempts, seconds);
    midLine_ = true;
    barShown_ = true;
    fflush(stderr);
}

void Console::OnResult(const ResultEvent& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a successful non-job result counts as connected.
    if (!result.job && result.code == STATUS_SUCCESS) connected_ = true;
    reconnecting_ = false;
}

void Console::DrawProgress(int percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    if (midLine_ && !barShown_) fputc('\n', stderr);
    constexpr int kWidth = 30;
    // 45 percent gives 45*30/100 = 13 '#' followed by 17 '-'.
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
        // Without reported bytes, done is estimated from the percent, e.g. a total of 2,000,000 at
        // 25 percent gives 500,000.
        const double done = counted ? static_cast<double>(phaseDone_) : total * percent / 100.0;
        detail = "  " + FormatBytes(done) + " / " + FormatBytes(total);
        // Rate and ETA appear only after 0.2 s with some bytes done, e.g. 512 KiB in 4 s shows 128
        // KiB/s.
        if (elapsed > 0.2 && done > 0) {
            const double rate = done / elapsed;
            detail += "  " + FormatBytes(rate) + "/s";
            if (percent < 100) detail += "  ETA " + FormatClock((total - done) / rate);
        }
    } else {
        detail = "  " + FormatClock(elapsed);
    }
    fprintf(stderr, "\r\033[K[%s] %3d%%%s", bar.c_str(), percent, detail.c_str());
    midLine_ = true;
    barShown_ = true;
}

}  // namespace cli
