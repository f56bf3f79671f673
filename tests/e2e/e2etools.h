// Running the built programs as a user does: the tool to its end with both
// output streams collected, and stbsim in the background on its own pty.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "childprocess.h"

namespace e2etest {

using Clock = std::chrono::steady_clock;

inline const std::string kTool = STB_BINARY_DIR "/cli/stbupgrade";
inline const std::string kSim = STB_BINARY_DIR "/boxsim/stbsim";

// exitCode, out, err, seconds.
using Result = childprocess::Outcome;

// Runs to its end (killed after limitSeconds), collecting both streams. onErr
// sees stderr as it grows and may act on the running child (send it a signal).
inline Result RunTool(const std::vector<std::string>& args, int limitSeconds,
                      const childprocess::ErrWatcher& onErr = nullptr) {
    childprocess::Streams streams;
    streams.out = childprocess::Stream::kPipe;
    streams.err = childprocess::Stream::kPipe;
    childprocess::Child child;
    std::string error;
    if (!childprocess::Start(args, streams, &child, &error)) {
        Result r;
        r.err = error;
        return r;
    }
    return childprocess::Finish(child, limitSeconds, onErr);
}

// stbsim in the background; it prints its tty on the first line.
class SimProcess {
  public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { Stop(); }

    // Starts stbsim with these arguments and returns its tty ("" when it did not start).
    std::string Start(const std::vector<std::string>& args) {
        Stop();
        std::vector<std::string> argv = {kSim};
        argv.insert(argv.end(), args.begin(), args.end());
        childprocess::Streams streams;
        streams.out = childprocess::Stream::kPipe;
        streams.err = childprocess::Stream::kNull;
        std::string error;
        if (!childprocess::Start(argv, streams, &sim_, &error)) return "";
        return childprocess::ReadLine(sim_.out, 10000);
    }
    void Stop() { childprocess::Stop(sim_, SIGTERM); }

  private:
    childprocess::Child sim_;
};

}  // namespace e2etest
