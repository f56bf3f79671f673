#include "benchsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "chunk.h"
#include "imagebuilder.h"

extern char** environ;

namespace bench {

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double WireSeconds(uint64_t bytes) {
    return static_cast<double>(bytes) / kBytesPerSecond;
}

[[noreturn]] void Die(const std::string& text) {
    std::fprintf(stderr, "stbbench: %s\n", text.c_str());
    std::exit(1);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return out;
}

std::string LoadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    if (!imagebuilder::WriteFileBytes(path.string(), bytes, &error)) Die(error);
}

std::vector<uint8_t> ChainOfSize(uint32_t size) {
    imagebuilder::ChunkDesc c;
    c.id = kBootLoaderId;
    c.name = "bootloader";
    c.version = "BL1.0.3";
    c.time = "20240514 093012";
    c.data = imagebuilder::MachineCodeBytes(size - kChunkHeaderSize, 7);
    return imagebuilder::BuildImage({c});
}

Child Spawn(const std::vector<std::string>& args, bool captureStdout, const fs::path& stderrFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipeFd[2] = {-1, -1};
    if (captureStdout) {
        if (::pipe2(pipeFd, O_CLOEXEC) != 0) Die("pipe failed");
        posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    if (::posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        Die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (captureStdout) {
        ::close(pipeFd[1]);
        c.out = pipeFd[0];
    }
    return c;
}

Finished RunChild(const std::vector<std::string>& args, const fs::path& stderrFile) {
    const auto t0 = Clock::now();
    Child c = Spawn(args, false, stderrFile);
    int status = 0;
    rusage ru{};
    if (::wait4(c.pid, &status, 0, &ru) != c.pid) Die("wait for " + args[0] + " failed");
    Finished f;
    f.wall = Seconds(Clock::now() - t0);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return f;
}

Sim::Sim(const fs::path& stbsim, const fs::path& dir, const std::string& name,
         const std::vector<uint8_t>& flash, std::vector<std::string> extra)
    : stats_(dir / (name + ".stats")), log_(dir / (name + ".log")) {
    const fs::path flashPath = dir / (name + ".flash");
    WriteFile(flashPath, flash);
    std::vector<std::string> args = {stbsim.string(),  "--flash", flashPath.string(),
                                     "--pace",         "--baud",  std::to_string(kBaud),
                                     "--burn-step-ms", "1",       "--stats",
                                     stats_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = Spawn(args, true, log_);
    std::string line;
    char ch = 0;
    pollfd p{child_.out, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(child_.out, &ch, 1) == 1 && ch != '\n')
        line.push_back(ch);
    if (line.rfind("/dev/", 0) != 0) Die("stbsim did not start; see " + log_.string());
    tty_ = line;
}

Sim::~Sim() {
    if (child_.pid > 0) {
        ::kill(child_.pid, SIGTERM);
        ::waitpid(child_.pid, nullptr, 0);
    }
    if (child_.out >= 0) ::close(child_.out);
}

Counts Sim::Snapshot() {
    ::kill(child_.pid, SIGUSR1);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        Counts c;
        std::ifstream f(stats_);
        std::string key;
        uint64_t value = 0;
        while (f >> key >> value) {
            if (key == "in") c.in = value;
            if (key == "out") c.out = value;
            if (key == "seq") c.seq = value;
        }
        if (c.seq > lastSeq_) {
            lastSeq_ = c.seq;
            return c;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Die("stbsim wrote no stats to " + stats_.string());
}

}  // namespace bench
