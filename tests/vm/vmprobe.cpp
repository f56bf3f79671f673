// vmprobe: what the guest's kernel holds for a serial device, read from a
// second process while stbupgrade has the port open (root may open a tty that
// another process holds with TIOCEXCL).
//   vmprobe serial DEV    the driver's serial_struct (TIOCGSERIAL): flags, low latency
//   vmprobe termios DEV   the line settings the driver reports (TCGETS2)
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int OpenDevice(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::fprintf(stderr, "vmprobe: cannot open %s: %s\n", device, strerror(errno));
    return fd;
}

int PrintSerial(int fd, const char* device) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        std::fprintf(stderr, "vmprobe: TIOCGSERIAL on %s: %s\n", device, strerror(errno));
        return 1;
    }
    std::printf("flags=0x%x low_latency=%d type=%d baud_base=%d custom_divisor=%d\n", ss.flags,
                (ss.flags & ASYNC_LOW_LATENCY) ? 1 : 0, ss.type, ss.baud_base, ss.custom_divisor);
    return 0;
}

const char* ParityName(tcflag_t c) {
    if (!(c & PARENB)) return "none";
    if (c & CMSPAR) return (c & PARODD) ? "mark" : "space";
    return (c & PARODD) ? "odd" : "even";
}

int PrintTermios(int fd, const char* device) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        std::fprintf(stderr, "vmprobe: TCGETS2 on %s: %s\n", device, strerror(errno));
        return 1;
    }
    std::printf("ospeed=%u ispeed=%u parity=%s stop=%d bother=%d\n", t.c_ospeed, t.c_ispeed,
                ParityName(t.c_cflag), (t.c_cflag & CSTOPB) ? 2 : 1,
                (t.c_cflag & CBAUD) == BOTHER ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 ||
        (std::strcmp(argv[1], "serial") != 0 && std::strcmp(argv[1], "termios") != 0)) {
        std::fprintf(stderr, "usage: vmprobe serial|termios DEVICE\n");
        return 2;
    }
    const int fd = OpenDevice(argv[2]);
    if (fd < 0) return 1;
    const int rc =
        std::strcmp(argv[1], "serial") == 0 ? PrintSerial(fd, argv[2]) : PrintTermios(fd, argv[2]);
    close(fd);
    return rc;
}
