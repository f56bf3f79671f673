// Signals in a multi-port run: caught on a descriptor, and what Ctrl-C does to
// each port (a burning worker finishes its burn, the others cancel).
#include "runsignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include "runner.h"

namespace cli {

SignalWatch::SignalWatch() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGWINCH);
    sigprocmask(SIG_BLOCK, &set, &old_);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalWatch::~SignalWatch() {
    if (fd_ >= 0) close(fd_);
    sigprocmask(SIG_SETMASK, &old_, nullptr);
}

int SignalWatch::Next() {
    signalfd_siginfo info{};
    if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

void Runner::OnSignal() {
    while (const int signal = signals_->Next()) {
        if (signal == SIGWINCH) {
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

}  // namespace cli
