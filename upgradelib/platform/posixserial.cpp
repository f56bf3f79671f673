#include "platform/posixserial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "parity.h"
#include "platform/clock.h"
#include "platform/lowlatency.h"

namespace platform {

namespace {

struct BaudEntry {
    uint32_t baud;
    speed_t code;
};

constexpr BaudEntry kStandardBauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

bool StandardBaud(uint32_t baud, speed_t* code) {
    for (const BaudEntry& e : kStandardBauds) {
        if (e.baud == baud) {
            *code = e.code;
            return true;
        }
    }
    return false;
}

std::string Describe(const LineSettings& s) {
    return std::to_string(s.baud) + " baud, parity " + ParityName(static_cast<Parity>(s.parity)) +
           ", " + (s.stopBits == 1 ? "1 stop bit" : "2 stop bits");
}

std::string OpenFailure(const std::string& device, int err) {
    const std::string head = "cannot open serial device " + device + ": ";
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return head +
                   "no such device. Check the port name and the cable or adapter; "
                   "`stbupgrade ports` lists the serial devices present.";
        case EACCES:
        case EPERM:
            return head +
                   "permission denied. Add your user to the dialout group "
                   "(sudo usermod -aG dialout $USER), then log in again.";
        case EBUSY:
        case EWOULDBLOCK:
            return head +
                   "the device is busy: another program is using it. Close that program and "
                   "try again.";
        case ENOTTY:
            return head + "not a serial device. Choose a serial port (`stbupgrade ports`).";
        default:
            return head + std::strerror(err) + ".";
    }
}

const tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

Parity ParityOf(tcflag_t cflag) {
    if (!(cflag & PARENB)) return Parity::None;
    if (cflag & CMSPAR) return (cflag & PARODD) ? Parity::Mark : Parity::Space;
    return (cflag & PARODD) ? Parity::Odd : Parity::Even;
}

int DataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

// A driver that rounds a custom rate to its clock still runs the line: 8N1
// framing survives about 5 % of rate error (half a bit in ten), shared with
// the box's own clock. Beyond this the rate counts as dropped.
constexpr uint32_t kBaudTolerancePercent = 3;

// Below this a nap saves nothing over waking on the next arrival.
constexpr double kMinNapUs = 500;
// A nap never lets more than this pile up in the driver: its buffer is 4 KiB.
constexpr size_t kMaxNapBytes = 2048;

// UNIX98 pty slaves have majors 136 to 143.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

}  // namespace

std::string LineSettingsDifference(const termios& asked, uint32_t askedBaud, const termios& got,
                                   uint32_t gotBaud) {
    std::string diff;
    auto add = [&](const std::string& what) { diff += (diff.empty() ? "" : ", ") + what; };
    const uint32_t off = gotBaud > askedBaud ? gotBaud - askedBaud : askedBaud - gotBaud;
    if (static_cast<uint64_t>(off) * 100 > static_cast<uint64_t>(askedBaud) * kBaudTolerancePercent)
        add(std::to_string(gotBaud) + " baud instead of " + std::to_string(askedBaud));
    if (ParityOf(got.c_cflag) != ParityOf(asked.c_cflag))
        add(std::string("parity ") + ParityName(ParityOf(got.c_cflag)) + " instead of " +
            ParityName(ParityOf(asked.c_cflag)));
    if ((got.c_cflag & CSTOPB) != (asked.c_cflag & CSTOPB))
        add((got.c_cflag & CSTOPB) ? "2 stop bits instead of 1" : "1 stop bit instead of 2");
    if ((got.c_cflag & CSIZE) != (asked.c_cflag & CSIZE))
        add(std::to_string(DataBitsOf(got.c_cflag)) + " data bits instead of " +
            std::to_string(DataBitsOf(asked.c_cflag)));
    return diff;
}

void ApplyLineSettings(const LineSettings& settings, termios* tio) {
    ::cfmakeraw(tio);
    tio->c_cflag &= ~(kFrameBits | CRTSCTS);
    tio->c_cflag |= CS8 | CLOCAL | CREAD;
    Parity parity = Parity::None;
    ParityFromCode(settings.parity, &parity);
    switch (parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            tio->c_cflag |= PARENB | PARODD;
            break;
        case Parity::Even:
            tio->c_cflag |= PARENB;
            break;
        case Parity::Mark:
            tio->c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case Parity::Space:
            tio->c_cflag |= PARENB | CMSPAR;
            break;
    }
    if (parity != Parity::None) tio->c_iflag |= INPCK;
    if (settings.stopBits != 1) tio->c_cflag |= CSTOPB;
    tio->c_iflag &= ~(IXON | IXOFF | IXANY);
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 0;
    speed_t code = B38400;  // placeholder for rates set through termios2 afterwards
    (void)StandardBaud(settings.baud, &code);
    ::cfsetispeed(tio, code);
    ::cfsetospeed(tio, code);
}

PosixSerialBackend::~PosixSerialBackend() {
    Close();
}

bool PosixSerialBackend::Open(const std::string& device, const LineSettings& settings,
                              std::string* error) {
    Close();
    device_ = device;
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        Close();
        return false;
    };

    speed_t code = B38400;
    const bool standard = StandardBaud(settings.baud, &code);
    if (settings.baud == 0) {
        return fail("cannot configure serial device " + device +
                    ": 0 baud is not a line rate. "
                    "Choose a rate such as 115200.");
    }
    Parity known;
    if (!ParityFromCode(settings.parity, &known)) {
        return fail("cannot configure serial device " + device + ": parity code " +
                    std::to_string(settings.parity) +
                    " is unknown. Use none, odd, even, mark or space.");
    }

    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail(OpenFailure(device, errno));
    if (!::isatty(fd_)) return fail(OpenFailure(device, ENOTTY));
    // TIOCEXCL alone does not stop root; the advisory lock covers that case
    // and other programs that honour it.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail(OpenFailure(device, EBUSY));
    if (::ioctl(fd_, TIOCEXCL) != 0) return fail(OpenFailure(device, errno));
    exclusive_ = true;

    auto rejected = [&](int err) {
        const std::string cause =
            err == EINVAL ? "the device does not support them" : std::strerror(err);
        return "cannot configure serial device " + device + ": the line settings (" +
               Describe(settings) + ") were rejected (" + cause +
               "). Choose other settings or another device.";
    };
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return fail(rejected(errno));
    ApplyLineSettings(settings, &tio);
    // A pty has no parity and C libraries report a parity request on one as an error.
    const bool pty = IsPseudoTerminal(fd_);
    if (pty) {
        tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
        tio.c_iflag &= ~INPCK;
    }
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return fail(rejected(errno));
    if (!standard) {
        int err = SetCustomBaud(fd_, settings.baud);
        if (err != 0) return fail(rejected(err));
    }
    // tcsetattr succeeds when any part applies, and a driver may replace what
    // it cannot do (ftdi_sio answers a rate above 3 Mbaud with 9600): read back.
    termios check{};
    uint32_t baudBack = 0;
    if (::tcgetattr(fd_, &check) != 0) return fail(rejected(errno));
    if (int err = ReadBaud(fd_, &baudBack); err != 0) return fail(rejected(err));
    const std::string dropped = LineSettingsDifference(tio, settings.baud, check, baudBack);
    if (!dropped.empty()) {
        return fail("cannot configure serial device " + device + ": the driver reads back " +
                    dropped + " (asked for " + Describe(settings) +
                    "). The device cannot run these settings; choose others or another device.");
    }

    // Hold DTR and RTS inactive; ptys and some adapters lack modem lines.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd_, TIOCMBIC, &lines);

    notes_.clear();
    if (IsUsbSerial(fd_)) {
        lowLatency_ = RequestLowLatency(fd_, device);
        notes_.push_back(lowLatency_.note);
    }

    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        return fail("cannot open serial device " + device + ": " + std::strerror(errno) + ".");

    rx_.clear();
    head_ = 0;
    aborted_ = false;
    failed_ = false;
    // Start bit, 8 data bits, parity, stop bits: what one byte costs on the line.
    byteTimeUs_ = (1.0 + 8 + (settings.parity != 0 ? 1 : 0) + (settings.stopBits == 1 ? 1 : 2)) *
                  1e6 / settings.baud;
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        ioError_.clear();
    }
    return true;
}

void PosixSerialBackend::Close() {
    if (fd_ >= 0) {
        // Without this the next non-root open of the device fails with EBUSY.
        // Only the holder may clear it: the flag belongs to the device, not the fd.
        RestoreLowLatency(fd_, lowLatency_);
        lowLatency_ = {};
        if (exclusive_) (void)::ioctl(fd_, TIOCNXCL);
        exclusive_ = false;
        ::close(fd_);
        fd_ = -1;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    rx_.clear();
    head_ = 0;
    aborted_ = false;
    failed_ = false;
}

bool PosixSerialBackend::Usable() const {
    return fd_ >= 0 && !aborted_ && !failed_;
}

void PosixSerialBackend::Fail(const std::string& cause) {
    failed_ = true;
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (ioError_.empty()) {
        ioError_ = "device " + device_ + " disappeared (" + cause +
                   "). Reconnect the cable or adapter and connect again.";
    }
}

std::vector<std::string> PosixSerialBackend::TakeNotes() {
    return std::exchange(notes_, {});
}

std::string PosixSerialBackend::LastIoError() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return ioError_;
}

void PosixSerialBackend::Drain() {
    if (!Usable()) return;
    if (head_ > 0 && head_ == rx_.size()) {
        rx_.clear();
        head_ = 0;
    } else if (head_ > 65536 && head_ * 2 > rx_.size()) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    uint8_t chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            rx_.insert(rx_.end(), chunk, chunk + got);
            // Less than asked for: the driver had no more; asking again costs a call.
            if (static_cast<size_t>(got) < sizeof chunk) return;
            continue;
        }
        if (got == 0) return;  // VMIN=0: nothing queued (a hang-up shows in poll)
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        Fail(std::strerror(errno));
        return;
    }
}

size_t PosixSerialBackend::BytesQueued() {
    Drain();
    return Usable() ? Buffered() : 0;
}

size_t PosixSerialBackend::Read(uint8_t* buffer, size_t n) {
    // Bytes already taken from the driver need no system call.
    if (Buffered() < n) Drain();
    if (!Usable()) return 0;
    size_t k = std::min(n, Buffered());
    // An empty buffer may have no storage yet: memcpy must not see its null.
    if (k == 0) return 0;
    std::memcpy(buffer, rx_.data() + head_, k);
    head_ += k;
    return k;
}

bool PosixSerialBackend::PurgeRx() {
    if (!Usable()) return false;
    if (::tcflush(fd_, TCIFLUSH) != 0) return false;
    rx_.clear();
    head_ = 0;
    return true;
}

bool PosixSerialBackend::PurgeTx() {
    if (!Usable()) return false;
    return ::tcflush(fd_, TCOFLUSH) == 0;
}

bool PosixSerialBackend::WaitReadable(size_t minBytes, uint32_t timeoutMs) {
    return WaitForData(minBytes, minBytes, timeoutMs);
}

bool PosixSerialBackend::Nap(uint64_t us) {
    pollfd wake = {wakeFd_, POLLIN, 0};
    const timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (::ppoll(&wake, 1, &ts, nullptr) < 0 && errno == EINTR) {
    }
    return !aborted_ && wake.revents == 0;
}

// Waking for every few bytes that arrive costs more than the bytes: once data
// flows, sleep for the line time of what is still missing (never past the
// time-out), then look again. A 1 KiB packet costs a handful of wake-ups.
bool PosixSerialBackend::WaitForData(size_t minBytes, size_t expectBytes, uint32_t timeoutMs) {
    if (Usable() && Buffered() >= minBytes) return true;
    expectBytes = std::max(expectBytes, minBytes);
    Clock& clock = GetClock();
    const uint32_t t0 = clock.TickMs();
    bool flowing = false, napped = false;
    for (;;) {
        const size_t had = Buffered();
        Drain();
        if (!Usable()) return false;
        const bool grew = Buffered() > had;
        if (napped) {
            flowing = grew;
            // The flow stopped with enough for the caller: it decides what comes next.
            if (!grew && Buffered() >= minBytes) return true;
        } else if (grew) {
            flowing = true;
        }
        napped = false;
        if (Buffered() >= expectBytes) return true;
        const uint32_t elapsed = clock.TickMs() - t0;
        if (elapsed >= timeoutMs) return Buffered() >= minBytes;
        uint64_t waitUs = uint64_t{timeoutMs - elapsed} * 1000;
        const size_t missing = std::min(expectBytes - Buffered(), kMaxNapBytes);
        const double missingUs = static_cast<double>(missing) * byteTimeUs_;
        if (flowing && missingUs >= kMinNapUs) {
            if (!Nap(std::min(static_cast<uint64_t>(missingUs), waitUs))) return false;
            napped = true;
            continue;
        }
        // A few bytes short of what may never come: do not hold what is there for long.
        const bool enough = Buffered() >= minBytes;
        if (enough) waitUs = std::min<uint64_t>(waitUs, static_cast<uint64_t>(missingUs) + 2000);
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int rc =
            ::poll(fds, 2, static_cast<int>(std::min<uint64_t>((waitUs + 999) / 1000, 1u << 30)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            Fail(std::strerror(errno));
            return false;
        }
        if (rc == 0 && enough) return true;
        if (fds[1].revents != 0 || aborted_) return false;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            Drain();
            Fail(fds[0].revents & POLLHUP ? "the line hung up" : "I/O error");
            return false;
        }
    }
}

size_t PosixSerialBackend::Write(const uint8_t* data, size_t n, uint32_t timeoutMs) {
    if (!Usable()) return 0;
    Clock& clock = GetClock();
    const uint32_t t0 = clock.TickMs();
    size_t done = 0;
    while (done < n) {
        ssize_t put = ::write(fd_, data + done, n - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) {
            Fail(std::strerror(errno));
            return done;
        }
        const uint32_t elapsed = clock.TickMs() - t0;
        if (elapsed >= timeoutMs) return done;
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        int rc =
            ::poll(fds, 2, static_cast<int>(std::min<uint32_t>(timeoutMs - elapsed, 1u << 30)));
        if (rc < 0 && errno != EINTR) {
            Fail(std::strerror(errno));
            return done;
        }
        if (fds[1].revents != 0 || aborted_) return done;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            Fail(fds[0].revents & POLLHUP ? "the line hung up" : "I/O error");
            return done;
        }
    }
    return done;
}

void PosixSerialBackend::Abort() {
    aborted_ = true;
    // wakeFd_ lives until Close(), which the port serialises against Abort().
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
}

}  // namespace platform
