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
// Where the programs keep their run logs during the tests, never the user's own.
inline const std::string kStateHome = STB_BINARY_DIR "/e2e-state";
inline const std::string kSim = STB_BINARY_DIR "/boxsim/stbsim";

// exitCode, out, err, seconds.
using Result = childprocess::Outcome;

// Runs to its end (killed after limitSeconds), collecting both streams. onErr
// sees stderr as it grows and may act on the running child (send it a signal).
// env ("NAME=VALUE") comes after XDG_STATE_HOME=kStateHome and may replace it.
inline Result RunTool(const std::vector<std::string>& args, int limitSeconds,
                      const childprocess::ErrWatcher& onErr = nullptr,
                      const std::vector<std::string>& env = {}) {
    childprocess::Streams streams;
    streams.out = childprocess::Stream::kPipe;
    streams.err = childprocess::Stream::kPipe;
    childprocess::Child child;
    std::string error;
    std::vector<std::string> environment = {"XDG_STATE_HOME=" + kStateHome};
    for (const std::string& e : env) {
        if (e.rfind("XDG_STATE_HOME=", 0) == 0) environment.clear();
        environment.push_back(e);
    }
    if (!childprocess::Start(args, streams, &child, &error, environment)) {
        Result r;
        r.err = error;
        return r;
    }
    return childprocess::Finish(child, limitSeconds, onErr);
}

// The last n lines of a text (fewer when it has fewer), without their newlines.
inline std::vector<std::string> LastLines(const std::string& text, size_t n) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
    return lines;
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
