// The signals of a multi-port run read from a descriptor the loop polls:
// Ctrl-C and SIGTERM stop the run port by port, SIGWINCH redraws the rows.
#pragma once

#include <signal.h>

namespace cli {

// For its lifetime SIGINT, SIGTERM and SIGWINCH are blocked and queued on
// Fd(); afterwards the signal mask is as it was.
class SignalWatch {
  public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // -1 when the system gave no descriptor (signals then stay blocked).
    int Fd() const { return fd_; }
    // The next signal that came, 0 when none is queued.
    int Next();

  private:
    int fd_ = -1;
    sigset_t old_{};
};

}  // namespace cli
