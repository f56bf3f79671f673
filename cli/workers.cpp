#include "workers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

WorkerProcess::~WorkerProcess() {
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (pid_ > 0) {
        // Only reached when the parent gives up early; the worker must not outlive it.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

namespace {

// The port's box is untouched when its worker never ran; the usual cause is a
// limit on processes or open files.
std::string CannotStart(const char* what) {
    return std::string(what) + strerror(errno) +
           ". Nothing was sent to the box on this port; close other programs or give fewer ports, "
           "then run again.";
}

}  // namespace

bool WorkerProcess::Start(const std::vector<std::string>& argv, std::string* error) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = CannotStart("cannot create a pipe for a worker: ");
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        *error = CannotStart("cannot create a pipe for a worker: ");
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = CannotStart("cannot start a worker process: ");
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        // The terminal's Ctrl-C goes to the parent alone, which decides what each port does.
        setpgid(0, 0);
        // A parent that dies without cleaning up takes its workers with it (they
        // cancel unless burning, as on Ctrl-C).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    pid_ = pid;
    out_ = out[0];
    err_ = err[0];
    return true;
}

void WorkerProcess::ReadLines(int* fd, std::string* pending,
                              const std::function<void(const std::string&)>& line) {
    if (*fd < 0) return;
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(*fd, buffer, sizeof buffer);
        if (n > 0) {
            pending->append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = pending->find('\n', start)) != std::string::npos; start = nl + 1)
                line(pending->substr(start, nl - start));
            pending->erase(0, start);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // End of the stream (or an error that ends it).
        if (!pending->empty()) line(*pending);
        pending->clear();
        close(*fd);
        *fd = -1;
        return;
    }
}

void WorkerProcess::ReadOut(const std::function<void(const std::string&)>& line) {
    ReadLines(&out_, &outPending_, line);
}

void WorkerProcess::ReadErr(const std::function<void(const std::string&)>& line) {
    ReadLines(&err_, &errPending_, line);
}

int WorkerProcess::Reap() {
    if (pid_ <= 0) return 1;
    int status = 0;
    rusage usage{};
    pid_t got;
    do {
        got = wait4(pid_, &status, 0, &usage);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0) return 1;
    peakKiB_ = usage.ru_maxrss;
    cpuSeconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFSIGNALED(status)) {
        signalled_ = true;
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void WorkerProcess::Signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

}  // namespace cli
