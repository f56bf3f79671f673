// Kept apart from posixserial.cpp: the kernel's termios2 types clash with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace platform {

// Sets both directions to an arbitrary rate through termios2. BOTHER replaces the CBAUD bits and
// their input copy shifted by IBSHIFT, so the kernel takes c_ispeed and c_ospeed as given. Returns
// 0, or the errno of the ioctl that failed.
int SetCustomBaud(int fd, uint32_t baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_cflag &= ~(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
    return 0;
}

int ReadBaud(int fd, uint32_t* baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
    *baud = tio.c_ospeed;
    return 0;
}

}  // namespace platform
