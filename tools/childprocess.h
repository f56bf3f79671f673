// Running another program as the tests, the soak and the benchmark do: argv[0]
// is a path (no search), each standard stream inherited, /dev/null, a pipe or
// a file appended to; waiting with a time limit, collecting what the pipes
// carry, the exit status and the CPU time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace childprocess {

// kPipe and kFile serve stdout and stderr; stdin takes kInherit or kNull.
enum class Stream { kInherit, kNull, kPipe, kFile };

struct Streams {
    Stream in = Stream::kInherit;
    Stream out = Stream::kInherit;
    Stream err = Stream::kInherit;
    std::string errFile;  // with err == kFile: appended to, created when missing
};

struct Child {
    pid_t pid = -1;
    int out = -1;  // read ends of the pipes asked for
    int err = -1;
    std::chrono::steady_clock::time_point started;
};

struct Outcome {
    int exitCode = -1;  // 128 + signal when killed
    std::string out, err;
    double seconds = 0;     // since the start
    double cpuSeconds = 0;  // user + system of the child
    bool killed = false;    // the time limit ran out
};

// Starts args[0] with this program's environment, where env ("NAME=VALUE")
// adds or replaces variables. False with *error when it cannot be started.
bool Start(const std::vector<std::string>& args, const Streams& streams, Child* child,
           std::string* error, const std::vector<std::string>& env = {});

// Sees stderr as it grows; may act on the running child (send it a signal).
using ErrWatcher = std::function<void(pid_t, const std::string&)>;

// Reads the pipes to their end and waits for the child; kills it with SIGKILL
// once limitSeconds have passed from this call. Closes the pipes.
Outcome Finish(Child& child, double limitSeconds, const ErrWatcher& onErr = nullptr);

// Sends `signal`, waits for the child and closes its pipes.
void Stop(Child& child, int signal);

// One line from fd (without "\n"), or what arrived before timeoutMs or the end.
std::string ReadLine(int fd, int timeoutMs);

}  // namespace childprocess
