// What the operator types between boxes of a --repeat run, read key by key.
#include "operatorinput.h"

#include <unistd.h>

#include <cerrno>

#include "runner.h"

namespace cli {

namespace {

// Longer than any row number or port name.
constexpr size_t kMaxTyped = 64;

}  // namespace

// When not enabled, or when stdin is not a terminal (tcgetattr fails), nothing is changed and
// active_ stays false, so the destructor restores nothing. Otherwise canonical mode and echo are
// turned off, and VMIN 1 with VTIME 0 makes each read return as soon as one byte arrives.
KeyboardMode::KeyboardMode(bool enable) {
    if (!enable || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // active_ is set only when the new mode took effect, so the saved mode is written back only
    // over a change that really happened.
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

KeyboardMode::~KeyboardMode() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

void Runner::OnInput() {
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    // A zero return is end of file; EINTR and EAGAIN only mean try again on the next readable
    // event. On end of file or any other error no Enter can ever come, so every port still waiting
    // for the operator is finished instead of waiting forever.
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
    // Either '\n' or '\r' submits what was typed, DEL and backspace drop the last character, and
    // printable ASCII other than space is kept up to kMaxTyped characters. Spaces, other control
    // bytes and non-ASCII bytes are ignored.
    for (ssize_t k = 0; k < n; ++k) {
        const char c = buffer[k];
        if (c == '\n' || c == '\r') {
            Choose(typed_);
            typed_.clear();
        } else if (c == 0x7F || c == '\b') {
            if (!typed_.empty()) typed_.pop_back();
        } else if (c >= 0x21 && c < 0x7F && typed_.size() < kMaxTyped) {
            typed_ += c;
        }
    }
    // One forced refresh per read, not per byte.
    Refresh(true);
}

// Enter alone: the port that has waited longest; a row number or a port name: that one.
size_t Runner::LongestWaiting() const {
    // ports_.size() stands for no port. The strict < keeps the earlier row on equal waitSince.
    size_t chosen = ports_.size();
    for (size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i].operatorWait &&
            (chosen == ports_.size() || ports_[i].waitSince < ports_[chosen].waitSince))
            chosen = i;
    }
    return chosen;
}

void Runner::Choose(const std::string& text) {
    size_t chosen = ports_.size();
    if (text.empty()) {
        chosen = LongestWaiting();
        if (chosen == ports_.size()) return;  // nobody waits: a stray Enter
    } else {
        // Row numbers are 1-based, so "2" picks ports_[1]. Names match only rows with a device,
        // and a later matching row overrides an earlier one.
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
        // A known port that is busy or finished gets a note instead of a new box.
        if (!ports_[chosen].operatorWait) {
            display_->Note(ports_[chosen].entry.label + " is not waiting for a box.");
            return;
        }
    }
    // StartBox replaces the whole Port, which also clears operatorWait.
    StartBox(chosen);
}

}  // namespace cli
