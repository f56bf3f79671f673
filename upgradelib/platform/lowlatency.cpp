// Kept apart from posixserial.cpp: <linux/serial.h> brings the kernel's own
// serial types, which have no business beside <termios.h>.
#include "platform/lowlatency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr unsigned kUsbSerialMajor = 188;  // /dev/ttyUSB*, every usbserial driver

}  // namespace

bool IsUsbSerial(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kUsbSerialMajor;
}

LowLatency RequestLowLatency(int fd, const std::string& device) {
    LowLatency state;
    const std::string head = device + ": low latency ";
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        state.note = head + "not requested: the driver does not report its settings (" +
                     std::strerror(errno) + "); replies may wait for the adapter's latency timer.";
        return state;
    }
    if (ss.flags & ASYNC_LOW_LATENCY) {
        state.note = head + "was already on.";
        return state;
    }
    serial_struct want = ss;
    want.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &want) != 0) {
        state.note = head + "refused by the driver (" + std::strerror(errno) +
                     "); replies may wait for the adapter's latency timer (16 ms on FTDI).";
        return state;
    }
    serial_struct check{};
    state.restore = true;  // whatever it reports now, the request went through
    if (::ioctl(fd, TIOCGSERIAL, &check) == 0 && (check.flags & ASYNC_LOW_LATENCY)) {
        state.note = head + "on: accepted by the driver.";
    } else {
        state.note = head + "requested, but the driver does not report it as on.";
    }
    return state;
}

void RestoreLowLatency(int fd, const LowLatency& state) {
    if (!state.restore) return;
    serial_struct ss{};
    // An unplugged adapter fails here; there is nothing left to restore then.
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &ss);
}

}  // namespace platform
