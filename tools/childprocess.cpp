/*
 * Starts a program with posix_spawn, attaching each of the child's standard streams to the
 * parent's, to /dev/null, to an appended file or to a pipe whose read end the parent keeps in
 * Child. Finish then drains those pipes with poll while reaping the child with wait4, kills it at
 * a deadline, and reports the output, the exit code, the wall time and the CPU time. Stop ends a
 * child with a chosen signal instead. Both reset Child to its empty state, so a second call on the
 * same Child does nothing. ReadLine reads one line from a pipe a byte at a time.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The parent's environment: MergedEnvironment copies it, and Start passes it unchanged when no
// variables are given.
extern char** environ;

namespace childprocess {

namespace {

using Clock = std::chrono::steady_clock;

// Puts the stream on `fd` of the child; *parentEnd gets the read end of a pipe.
bool AddStream(posix_spawn_file_actions_t* fa, int fd, Stream s, const std::string& file,
               int* parentEnd, std::vector<int>* childEnds, std::string* error) {
    // kInherit adds no file action, so the child keeps the parent's descriptor.
    switch (s) {
        case Stream::kInherit:
            return true;
        case Stream::kNull:
            // Descriptor 0 is opened for reading; stdout and stderr are opened for writing.
            posix_spawn_file_actions_addopen(fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            return true;
        case Stream::kFile:
            // The file is appended to, and created with mode 0644 when it is missing.
            posix_spawn_file_actions_addopen(fa, fd, file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
            return true;
        case Stream::kPipe: {
            int p[2];
            // Both ends close on exec, so neither leaks into this child or later ones; the dup2
            // copy made in the child does not carry that flag, so only the target descriptor
            // survives the exec.
            if (::pipe2(p, O_CLOEXEC) != 0) {
                *error = std::string("cannot create a pipe: ") + std::strerror(errno);
                return false;
            }
            posix_spawn_file_actions_adddup2(fa, p[1], fd);
            *parentEnd = p[0];
            // The parent's copy of the write end is closed after the spawn; while it stays open,
            // the read end never reports end of file.
            childEnds->push_back(p[1]);
            return true;
        }
    }
    return true;
}

// Sums user and system time: for example, 1.5 s of user time plus 0.7 s of system time gives 2.2.
double CpuSeconds(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This program's environment with env's entries in place of the same names.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& env) {
    // Drops each inherited entry whose name (the text before the first '=') matches an entry of
    // env, then appends env; with PATH=/bin and HOME=/h inherited and env {HOME=/t}, the result is
    // PATH=/bin, HOME=/t.
    std::vector<std::string> merged;
    auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : env) replaced = replaced || name(mine) == name(entry);
        if (!replaced) merged.push_back(entry);
    }
    merged.insert(merged.end(), env.begin(), env.end());
    return merged;
}

int ExitCode(int status) {
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool Start(const std::vector<std::string>& args, const Streams& streams, Child* child,
           std::string* error, const std::vector<std::string>& env) {
    *child = Child{};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::vector<int> childEnds;
    int unusedIn = -1;
    // The && chain stops at the first stream that fails.
    bool ok = AddStream(&fa, 0, streams.in, "", &unusedIn, &childEnds, error) &&
              AddStream(&fa, 1, streams.out, "", &child->out, &childEnds, error) &&
              AddStream(&fa, 2, streams.err, streams.errFile, &child->err, &childEnds, error);
    if (ok) {
        // posix_spawn takes arrays of non-const char*, so the strings are copied and their buffers
        // are pointed at; copy and environment must live until the call returns.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = MergedEnvironment(env);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        child->started = Clock::now();
        // argv[0] is used as a path, since posix_spawn does not search PATH; the call returns an
        // error number rather than setting errno.
        const int rc = ::posix_spawn(&child->pid, argv[0], &fa, nullptr, argv.data(),
                                     env.empty() ? environ : envp.data());
        if (rc != 0) {
            *error = "cannot start " + args[0] + ": " + std::strerror(rc);
            child->pid = -1;
            ok = false;
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's pipe ends on success and on failure alike.
    for (int fd : childEnds) ::close(fd);
    if (!ok) {
        if (child->out >= 0) ::close(child->out);
        if (child->err >= 0) ::close(child->err);
        child->out = child->err = -1;
    }
    return ok;
}

Outcome Finish(Child& child, double limitSeconds, const ErrWatcher& onErr) {
    Outcome r;
    if (child.pid <= 0) return r;
    // The deadline counts from this call, while Outcome.seconds is measured from Start.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limitSeconds));
    // The child's own descriptor tells its end without polling in steps.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    int status = 0;
    rusage ru{};
    bool reaped = false;
    for (;;) {
        // Each pass reaps without blocking and also collects the child's resource use for
        // cpuSeconds.
        if (!reaped && ::wait4(child.pid, &status, WNOHANG, &ru) == child.pid) reaped = true;
        const bool pipesOpen = child.out >= 0 || child.err >= 0;
        // The loop ends only when both pipes have reached end of file and the child has been
        // reaped, so a process that inherited a pipe keeps the loop running until the deadline.
        if (!pipesOpen && reaped) break;
        const auto left = deadline - Clock::now();
        // At the deadline the child gets SIGKILL, and the blocking wait4 after the loop then reaps
        // it.
        if (left <= Clock::duration::zero()) {
            ::kill(child.pid, SIGKILL);
            r.killed = true;
            break;
        }
        const long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        // Without a pid descriptor the end of a child without pipes is polled for.
        const long waitMs = pidFd < 0 && !pipesOpen ? 5 : std::min(leftMs, 1000L);
        pollfd fds[3] = {
            {child.out, POLLIN, 0}, {child.err, POLLIN, 0}, {reaped ? -1 : pidFd, POLLIN, 0}};
        // A timeout or an interruption goes back to the top, where the child is checked again.
        if (::poll(fds, 3, static_cast<int>(std::max(waitMs, 1L))) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                // The watcher receives all of stderr collected so far, not just the new bytes.
                if (i == 1 && onErr) onErr(child.pid, r.err);
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? child.out : child.err) = -1;
            }
        }
    }
    if (!reaped) ::wait4(child.pid, &status, 0, &ru);
    if (pidFd >= 0) ::close(pidFd);
    if (child.out >= 0) ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    r.exitCode = ExitCode(status);
    r.seconds = std::chrono::duration<double>(Clock::now() - child.started).count();
    r.cpuSeconds = CpuSeconds(ru);
    // Child is reset, so a later Finish or Stop returns at once.
    child = Child{};
    return r;
}

void Stop(Child& child, int signal) {
    if (child.pid <= 0) return;
    ::kill(child.pid, signal);
    ::waitpid(child.pid, nullptr, 0);
    if (child.out >= 0) ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    child = Child{};
}

std::string ReadLine(int fd, int timeoutMs) {
    std::string line;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char c = 0;
    while (true) {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll that returns nothing loops back to recheck the remaining time.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        // Reading one byte at a time takes nothing after the newline from the descriptor; end of
        // file, an error or the newline ends the line.
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

}  // namespace childprocess
