// The parent of a multi-port run: workers started, their output, stdin and
// signals polled in one loop until every port has finished.
#include "portrunner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fileinfo.h"
#include "operatorinput.h"
#include "runner.h"
#include "runsignals.h"

namespace cli {

namespace {

// Without a terminal nothing is redrawn: wake only for events and timers.
constexpr int kIdlePollMs = 1000;
constexpr int kTerminalPollMs = 150;

}  // namespace

// Each port is copied from the plan and starts Finished until StartBox runs it.
Runner::Runner(const RunPlan& plan)
    : plan_(plan), display_(MakePortDisplay(plan.quiet)), program_(platform::ExecutablePath()) {
    ports_.resize(plan.ports.size());
    for (size_t i = 0; i < ports_.size(); ++i) {
        ports_[i].entry = plan.ports[i];
        // Until the worker says which port it picked.
        if (ports_[i].entry.device.empty()) ports_[i].entry.label = "(port)";
    }
    // Enter from the operator starts the next box only in a repeat run with a negative gap; a gap
    // of zero or more uses timers instead.
    operatorInput_ = plan.repeat && plan.repeatGap < 0;
}

RunOutcome Runner::Run() {
    // The watch is created before any worker starts, so SIGINT, SIGTERM and SIGWINCH are queued on
    // its descriptor from the first box on.
    signals_ = std::make_unique<SignalWatch>();
    // Keyboard mode applies only when stdin is a terminal and the display redraws rows in place.
    KeyboardMode keyboard(operatorInput_ && isatty(STDIN_FILENO) && display_->Redraws());
    stdinOpen_ = operatorInput_;

    for (size_t i = 0; i < ports_.size(); ++i) StartBox(i);
    while (!AllFinished()) Step();

    // The last forced refresh shows the final states before Close leaves them on screen; resetting
    // signals_ then restores the earlier signal mask.
    Refresh(true);
    display_->Close();
    signals_.reset();
    RunOutcome outcome;
    outcome.interrupted = stopping_;
    // results_ is kept in finishing order; this regroups it by port while keeping each port's
    // boxes in the order they finished.
    for (size_t i = 0; i < ports_.size(); ++i) {
        for (const BoxResult& r : results_) {
            if (r.port == i) outcome.boxes.push_back(r);
        }
    }
    return outcome;
}

bool Runner::AllFinished() const {
    return std::all_of(ports_.begin(), ports_.end(),
                       [](const Port& p) { return p.phase == Phase::Finished; });
}

// One wait for a signal, a key, a worker's output or a timer, and what it brought.
void Runner::Step() {
    // fds[0] is the signal descriptor, fds[1] stdin, and from fds[2] on the worker streams, with
    // owners[k] naming the port and stream of fds[k + 2].
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> owners;  // port, 0 stdout / 1 stderr
    fds.push_back({signals_->Fd(), POLLIN, 0});
    const bool readInput =
        stdinOpen_ && std::any_of(ports_.begin(), ports_.end(),
                                  [](const Port& p) { return p.phase != Phase::Finished; });
    // poll ignores a negative descriptor, so stdin keeps its slot even when it is not read and the
    // indexes stay fixed.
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
    // The wait is cut to the nearest due box: a terminal's 150 ms becomes 40 ms when a port's next
    // box is due in 40 ms, and 0 when it is already due.
    int timeout = display_->Redraws() ? kTerminalPollMs : kIdlePollMs;
    for (const Port& p : ports_) {
        if (p.phase != Phase::Waiting || p.operatorWait) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(p.waitUntil - Clock::now())
                .count();
        timeout = std::min<int>(timeout, static_cast<int>(std::max<int64_t>(left, 0)));
    }
    const int rc = poll(fds.data(), fds.size(), timeout);
    // EINTR falls through, so finished workers and due boxes are still handled on this turn.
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
        // A worker is reaped only once both its streams have closed, so all its output has been
        // read before its box is finished.
        if (p.worker && p.worker->StreamsClosed()) FinishBox(i, p.worker->Reap());
        // Due timed waits start their next box, but none starts once the run is stopping.
        if (p.phase == Phase::Waiting && !p.operatorWait && !stopping_ &&
            Clock::now() >= p.waitUntil)
            StartBox(i);
    }
    Refresh(false);
}

RunOutcome RunPorts(const RunPlan& plan) {
    Runner runner(plan);
    return runner.Run();
}

}  // namespace cli
