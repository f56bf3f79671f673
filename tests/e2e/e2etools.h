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

namespace e2etest {

using Clock = std::chrono::steady_clock;

inline const std::string kTool = STB_BINARY_DIR "/cli/stbupgrade";
inline const std::string kSim = STB_BINARY_DIR "/boxsim/stbsim";

struct Spawned {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts args[0] with stdout and stderr on pipes.
inline Spawned Spawn(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

struct Result {
    int exitCode = -1;
    std::string out, err;
    double seconds = 0;
};

// Runs to its end (killed after limitSeconds), collecting both streams. onErr
// sees stderr as it grows and may act on the running child (send it a signal).
inline Result RunTool(const std::vector<std::string>& args, int limitSeconds,
                      const std::function<void(pid_t, const std::string&)>& onErr = nullptr) {
    const auto t0 = Clock::now();
    const Spawned p = Spawn(args);
    Result r;
    if (p.pid < 0) return r;
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::seconds(limitSeconds) - (Clock::now() - t0);
        if (left <= Clock::duration::zero()) {
            kill(p.pid, SIGKILL);
            break;
        }
        const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (poll(fds, 2, static_cast<int>(std::min<long>(leftMs, 100))) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                if (i == 1 && onErr) onErr(p.pid, r.err);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(p.pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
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
        sim_ = Spawn(argv);
        std::string line;
        const auto t0 = Clock::now();
        while (sim_.pid > 0 && line.find('\n') == std::string::npos &&
               Clock::now() - t0 < std::chrono::seconds(10)) {
            pollfd f = {sim_.out, POLLIN, 0};
            if (poll(&f, 1, 200) <= 0) continue;
            char c[256];
            const ssize_t n = read(sim_.out, c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }
    void Stop() {
        if (sim_.pid <= 0) return;
        kill(sim_.pid, SIGTERM);
        waitpid(sim_.pid, nullptr, 0);
        close(sim_.out);
        close(sim_.err);
        sim_ = {};
    }

private:
    Spawned sim_;
};

}  // namespace e2etest
