// stbsim: the simulated set-top box on a pseudo-terminal. Prints the tty path
// the tool should open as its first line, answers on it in real time until
// SIGTERM or SIGINT, and writes the flash back to its file after every burn.
// With --pace both directions of the line run at baud/11 bytes per second,
// timed in microseconds, so that benchmarks see a line and not a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "box.h"
#include "faultplan.h"
#include "ptyline.h"

namespace {

// Reads errno at call time, so each error path below calls it right after the failing call and
// before any cleanup call could change errno.
std::string Errno() {
    return std::strerror(errno);
}

// The first call fixes the origin through the function-local static, and every result is offset by
// 1000 µs. For example, 2.5 ms after the first call it returns 3500, which ToMs turns into 3
// rather than 2.
uint64_t NowUs() {
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()) +
           1000;
}

// Byte counts of both directions for benchmarks: "in" is what the tool wrote,
// "out" what the box sent; "seq" grows with every report.
bool WriteStats(const std::string& path, uint64_t in, uint64_t out, uint64_t seq,
                std::string* error) {
    // The counts go to a fixed temp name first and are then renamed over the target, so a reader
    // of the stats file sees either the old three lines or the new ones, never a partial write.
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write the stats file " + tmp + ": " + Errno();
        return false;
    }
    std::fprintf(f, "in %llu\nout %llu\nseq %llu\n", static_cast<unsigned long long>(in),
                 static_cast<unsigned long long>(out), static_cast<unsigned long long>(seq));
    // fprintf's result is not checked, so a buffered write error only shows up here through
    // fclose. The rename runs only when fclose succeeded, because the || stops at the first
    // failure.
    if (std::fclose(f) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write the stats file " + path + ": " + Errno();
        return false;
    }
    return true;
}

// Reads the whole file into out. An empty file is not an error: it gives an empty vector and true.
bool ReadFile(const std::string& path, std::vector<uint8_t>& out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open flash image " + path + ": " + Errno() +
                 ". Give an existing file, e.g. one made with `mkimage sample`.";
        return false;
    }
    // istreambuf_iterator copies raw bytes with no newline or whitespace handling. Reaching the
    // end sets eof, not bad, so bad() catches only a real read error.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "cannot read flash image " + path + ": " + Errno() + ".";
        return false;
    }
    return true;
}

// Temp file beside the target, then rename: a reader never sees half a flash.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error) {
    // The pid in the temp name keeps two processes that write the same flash path from sharing one
    // temp file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + tmp + ": " + Errno();
        return false;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop advances by what was taken. EINTR retries
    // the same call. Any other error removes the temp file and leaves the old flash untouched.
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            *error = "cannot write " + tmp + ": " + Errno();
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(w);
    }
    // The data is flushed to disk before the rename, so the name never points at a file whose
    // contents were not yet stored. Any failure here or at rename unlinks the temp file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        *error = "cannot write " + tmp + ": " + Errno();
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot replace " + path + ": " + Errno();
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

struct Pty {
    int master = -1;
    int slave = -1;  // held open so that the master never sees a hang-up
    std::string path;
};

// grantpt and unlockpt must both succeed before ptsname_r gives a slave path that can be opened.
// The slave is then opened here and stays open for the whole run.
bool OpenPty(Pty* pty, std::string* error) {
    pty->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty->master < 0 || ::grantpt(pty->master) != 0 || ::unlockpt(pty->master) != 0) {
        *error = "cannot create a pseudo-terminal: " + Errno();
        return false;
    }
    char name[128];
    if (::ptsname_r(pty->master, name, sizeof name) != 0) {
        *error = "cannot name the pseudo-terminal: " + Errno();
        return false;
    }
    pty->path = name;
    pty->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty->slave < 0) {
        *error = "cannot open " + pty->path + ": " + Errno();
        return false;
    }
    // Raw until the tool sets its own mode: no echo, no line editing.
    termios tio{};
    // Raw mode is applied only when the current attributes can be read; if they cannot, the pty
    // keeps its defaults and setup continues.
    if (::tcgetattr(pty->slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(pty->slave, TCSANOW, &tio);
    }
    // The master is made non-blocking so that reads in the loop and PtyOutput::Flush return EAGAIN
    // instead of stalling the single poll loop.
    int flags = ::fcntl(pty->master, F_GETFL);
    ::fcntl(pty->master, F_SETFL, flags | O_NONBLOCK);
    return true;
}

// lstat inspects the link itself, not what it points to. An existing symlink is replaced, while
// any other kind of file at that path is refused, so a regular file is never deleted.
bool MakeLink(const std::string& link, const std::string& target, std::string* error) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = "--link " + link + " exists and is not a symbolic link; choose another path.";
            return false;
        }
        ::unlink(link.c_str());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        *error = "cannot create the link " + link + " -> " + target + ": " + Errno();
        return false;
    }
    return true;
}

// Counts the programs that hold the tty open, from the watch's open and close
// events; tells when a program opens a line that nobody held.
class Holders {
  public:
    // Reads the pending events; true when one of them began a new session.
    bool Update(int inoFd) {
        // The buffer is aligned so that each record can be read as an inotify_event in place.
        // Reading repeats until read returns no more data, which on this non-blocking descriptor
        // ends the batch.
        alignas(inotify_event) char buf[4096];
        bool started = false;
        ssize_t n;
        while ((n = ::read(inoFd, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->mask & IN_OPEN) {
                    // A session starts only on the open that takes the count from zero. For
                    // example, the tool opens (0→1, new session), a second program opens (1→2,
                    // nothing), both close (back to 0), and the next open starts a new session
                    // again.
                    started = started || count_ == 0;
                    ++count_;
                }
                // IN_CLOSE covers closes with and without writing. The guard keeps the count from
                // going negative on a close whose open was not counted.
                if ((ev->mask & IN_CLOSE) && count_ > 0) --count_;
                // Each record is the fixed header followed by ev->len bytes of name, so the next
                // record starts after both.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return started;
    }

  private:
    int count_ = 0;
};

constexpr const char* kFaultHelp =
    R"(Faults (--fault, items separated by , or ;; a block fault fires once):
  drop-reply=N          no answer to block N of a data phase (raw transfers excepted)
  corrupt-crc=N         the answer for block N carries a wrong CRC
  stray=K               K junk bytes before every packet
  status1=CODE[@N|@cmd] answer block N, or the first command cmd, with status 1 and CODE
  reject-raw=K          the first K raw transfer blocks are answered "E"
  silent-handshake=K    the first K correct banners get no answer
  busy-burn=K[@MS]      K busy answers, MS apart, before a packet burn makes progress
  burn-fail             the burn ends with "E"; nothing is written
  bytewise=MS           the box's output leaves one byte every MS ms
  marker=0x21           raw "version -r" carries the version marker (checked block dump)
  blank-blocks          erased dump blocks travel as blank packets / BLANKPCK
  unplug-after=N        after N bytes from the tool the line goes dead for good
  mute-after=N          the box answers the first N data blocks of a transfer or dump
                        (stream dump: N KiB), then hangs with the line up, answering
                        nothing, not even an echo, until the line is opened anew
  burn-flip=ADDR        the burn that reaches flash address ADDR writes that byte
                        inverted and still reports success)";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated set-top box on a pseudo-terminal (protocol 2.0 or 3.0)"};
    app.set_version_flag("--version", std::string("stbsim ") + STB_VERSION);
    std::string proto = "3.0";
    bool slave = false;
    std::string flashPath;
    std::string linkPath;
    bool pace = false;
    uint32_t baud = 115200;
    std::vector<std::string> faultTexts;
    std::string markerText;
    uint32_t latency = 0;
    uint32_t usbLatency = 0;
    uint32_t dumpBlock = 1024;
    uint32_t burnStepMs = 100;
    bool verbose = false;
    app.add_option("--proto", proto, "protocol generation: 3.0 or 2.0")
        ->check(CLI::IsMember({"3.0", "2.0"}));
    app.add_flag("--slave", slave, "answer \"comtest\" (slave family) instead of \"signalx\"");
    app.add_option("--flash", flashPath, "flash image file; rewritten after every burn")
        ->required();
    app.add_option("--link", linkPath, "make this path a symbolic link to the pty");
    app.add_flag("--pace", pace, "run both directions at the line rate (baud/11 bytes per second)");
    app.add_option("--baud", baud, "line rate for --pace")->check(CLI::Range(50u, 4000000u));
    app.add_option("--fault", faultTexts,
                   "fault plan, e.g. drop-reply=5,stray=16 (repeatable; the faults are listed "
                   "below)");
    app.footer(kFaultHelp);
    app.add_option("--marker", markerText, "raw version marker, e.g. 0xB721 or 0x21");
    app.add_option("--latency", latency, "ms before every answer")->check(CLI::Range(0u, 60000u));
    app.add_option("--usb-latency", usbLatency,
                   "hold the box's output like a USB serial adapter's latency timer: it goes "
                   "on every MS ms, or at once when 62 bytes are waiting (FTDI; 16 is the "
                   "Linux default, 1 with low latency)")
        ->check(CLI::Range(0u, 1000u));
    app.add_option("--dump-block", dumpBlock, "flash bytes per packet dump block (1..2040)")
        ->check(CLI::Range(1u, 2040u));
    app.add_option("--burn-step-ms", burnStepMs, "ms between burn progress messages")
        ->check(CLI::Range(1u, 10000u));
    app.add_flag("--verbose", verbose, "log every command received to stderr");
    std::string statsPath;
    app.add_option("--stats", statsPath,
                   "write the byte counts of both directions to this file on SIGUSR1 and at exit");
    // On a parse error, --help or --version this returns from main before anything is opened.
    CLI11_PARSE(app, argc, argv);

    std::string error;
    boxsim::BoxConfig cfg;
    // Any value other than "2.0" selects 3.0; the IsMember check already limits proto to those
    // two.
    cfg.generation = proto == "2.0" ? boxsim::Generation::k20 : boxsim::Generation::k30;
    cfg.family = slave ? boxsim::Family::kSlave : boxsim::Family::kMaster;
    cfg.latencyMs = latency;
    cfg.dumpBlockSize = dumpBlock;
    cfg.burnStepMs = burnStepMs;
    // The line is timed here, in microseconds; the model would round to ms.
    const double gapUs = pace ? 11.0e6 / baud : 0.0;
    // Every --fault text is parsed into the same cfg.faults, and the first one that fails to parse
    // ends the program with status 2.
    for (const std::string& text : faultTexts) {
        if (!boxsim::FaultPlan::Parse(text, &cfg.faults, &error)) {
            std::fprintf(stderr, "stbsim: %s\n", error.c_str());
            return 2;
        }
    }
    if (!markerText.empty()) {
        // The marker reuses the fault parser on a throwaway plan, and only its versionMarker is
        // kept.
        boxsim::FaultPlan m;
        if (!boxsim::FaultPlan::Parse("marker=" + markerText, &m, &error)) {
            std::fprintf(stderr, "stbsim: --marker %s: use 0x21..0xFF or 0xB721..0xB7FF.\n",
                         markerText.c_str());
            return 2;
        }
        cfg.rawVersionMarker = m.versionMarker;
    }

    std::vector<uint8_t> flash;
    if (!ReadFile(flashPath, flash, &error)) {
        std::fprintf(stderr, "stbsim: %s\n", error.c_str());
        return 1;
    }

    // Signals arrive through a descriptor so that the loop only ever waits in poll().
    sigset_t mask;
    // The signals are blocked before signalfd is made, so they queue on the descriptor instead of
    // running their default actions. SIGPIPE is ignored so that a failed write comes back as an
    // errno.
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGUSR1);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sigFd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    Pty pty;
    // The link is made only once the pty exists, pointing at its slave path.
    if (!OpenPty(&pty, &error) || (!linkPath.empty() && !MakeLink(linkPath, pty.path, &error))) {
        std::fprintf(stderr, "stbsim: %s\n", error.c_str());
        return 1;
    }
    // A program that opens the tty while no other holds it starts a new
    // session: the box starts over. Another program's attempt while the tool
    // holds the line (refused by the lock, as root) goes unnoticed.
    const int inoFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Failing to watch is only a warning: the loop still runs, but Holders never reports a new
    // session.
    if (inoFd < 0 || ::inotify_add_watch(inoFd, pty.path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        std::fprintf(stderr,
                     "stbsim: warning: cannot watch %s for opens (%s); a box left in a "
                     "data phase then waits for a new handshake.\n",
                     pty.path.c_str(), Errno().c_str());
    }

    // The path goes out as the first stdout line and is flushed at once, so a parent reading that
    // line is not held up by buffering.
    std::printf("%s\n", pty.path.c_str());
    std::fflush(stdout);

    boxsim::Box box(cfg, flash);
    // Runs on each burn with the new image. A failed save is only logged, and the box keeps
    // running with its in-memory flash.
    box.SetBurnListener([&](const std::vector<uint8_t>& image) {
        std::string why;
        if (!WriteFileAtomically(flashPath, image, &why)) {
            std::fprintf(stderr, "stbsim: the burn is not saved: %s\n", why.c_str());
        } else if (verbose) {
            std::fprintf(stderr, "stbsim: flash written to %s (%zu bytes)\n", flashPath.c_str(),
                         image.size());
        }
    });
    if (verbose) {
        box.SetCommandListener([](const std::string& line) {
            std::fprintf(stderr, "stbsim: command: %s\n", line.c_str());
        });
    }

    // --usb-latency is in ms and LineQueue works in µs. The input side gets no adapter, only the
    // line gap.
    boxsim::PtyOutput output(gapUs, uint64_t{usbLatency} * 1000);
    boxsim::LineQueue input(gapUs);  // written by the tool, not yet at the box
    uint64_t inBytes = 0;
    uint64_t statsSeq = 0;
    // Each report, including the final one at exit, increments seq, so a reader can tell a fresh
    // file from one it has already read.
    auto reportStats = [&]() {
        if (statsPath.empty()) return;
        std::string why;
        if (!WriteStats(statsPath, inBytes, output.Written(), ++statsSeq, &why))
            std::fprintf(stderr, "stbsim: %s\n", why.c_str());
    };
    Holders holders;
    bool blocked = false;
    int status = 0;
    uint8_t buf[4096];
    std::vector<uint8_t> arrived;
    for (;;) {
        uint64_t now = NowUs();
        // Input is handed to the box in groups. With a gap set, WakeAt is at most 1000 µs after
        // the first queued byte, and every byte due by then is delivered in one OnReceive call.
        if (!input.Empty() && input.WakeAt() <= now && input.TakeDue(now, &arrived) > 0) {
            // SetNow must come before OnReceive: Send turns the box's ms times into µs relative to
            // this moment.
            output.SetNow(now);
            box.OnReceive(arrived.data(), arrived.size(), boxsim::ToMs(now), output);
        }
        if (!output.Empty() && output.WakeAt() <= now) {
            // Flush returns false on a partial write or EAGAIN, and also on a hard error. Only a
            // non-empty error string ends the loop.
            blocked = !output.Flush(pty.master, now, &error);
            if (!error.empty()) {
                std::fprintf(stderr, "stbsim: %s\n", error.c_str());
                status = 1;
                break;
            }
        }
        uint64_t wake = UINT64_MAX;
        // While the pty would block, the output timer is ignored and POLLOUT wakes the loop
        // instead, so it does not spin on bytes it cannot write.
        if (!output.Empty() && !blocked) wake = output.WakeAt();
        if (!input.Empty()) wake = std::min(wake, input.WakeAt());
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (wake != UINT64_MAX) {
            now = NowUs();
            // Converts the µs until wake into a timespec. For example, 2500 µs gives tv_sec 0 and
            // tv_nsec 2,500,000. A wake time already past gives a zero timeout.
            const uint64_t us = wake > now ? wake - now : 0;
            timeout.tv_sec = static_cast<time_t>(us / 1000000);
            timeout.tv_nsec = static_cast<long>(us % 1000000) * 1000;
            timeoutPtr = &timeout;
        }
        pollfd fds[3] = {{pty.master, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0},
                         {sigFd, POLLIN, 0},
                         {inoFd, POLLIN, 0}};
        int r = ::ppoll(fds, 3, timeoutPtr, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "stbsim: waiting on %s failed: %s\n", pty.path.c_str(),
                         Errno().c_str());
            status = 1;
            break;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            bool stop = false;
            // Every pending signal is drained first. SIGUSR1 writes stats and the loop keeps
            // running; SIGTERM or SIGINT ends it only after the drain.
            while (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGUSR1) {
                    reportStats();
                } else {
                    stop = true;
                }
            }
            if (stop) break;
        }
        now = NowUs();
        // Opens first: the bytes that follow belong to the new session.
        if (fds[2].revents & POLLIN) {
            // On a new session, bytes still queued for the old one are dropped in both directions
            // and the blocked flag is reset before the box starts over.
            if (holders.Update(inoFd)) {
                output.Clear(now);
                input.Clear(now);
                blocked = false;
                box.OnOpen(boxsim::ToMs(now));
            }
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
            // Not expected while our own slave descriptor is open; do not spin.
            ::poll(nullptr, 0, 10);
        }
        if (fds[0].revents & POLLOUT) blocked = false;
        if (fds[0].revents & POLLIN) {
            // Bytes are timestamped now and go through the input queue, so with --pace they reach
            // the box one gap apart. A read of 0 or an error is ignored here.
            ssize_t n = ::read(pty.master, buf, sizeof buf);
            if (n > 0) {
                inBytes += static_cast<uint64_t>(n);
                input.Push(now, buf, static_cast<size_t>(n));
            }
        }
    }
    // The final report always runs, so the stats file holds the totals even when no SIGUSR1
    // arrived.
    reportStats();

    // Only the link is removed. The flash file keeps whatever the last saved burn wrote.
    if (!linkPath.empty()) ::unlink(linkPath.c_str());
    ::close(pty.slave);
    ::close(pty.master);
    return status;
}
