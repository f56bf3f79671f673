/*
 * Loops over write or pwrite and read until every byte has moved, retrying calls that a signal
 * interrupted.
 */
#include "platform/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

int WriteAll(int fd, const void* data, size_t size, off_t at) {
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t n = at < 0 ? ::write(fd, p, left) : ::pwrite(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 would otherwise loop forever, so it is reported as ENOSPC.
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        p += n;
        left -= static_cast<size_t>(n);
        // Advances the position so the next pwrite continues after the bytes just written.
        if (at >= 0) at += n;
    }
    return 0;
}

bool ReadAll(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, p, size);
        if (got < 0 && errno == EINTR) continue;
        // A return of 0 is end of file; bytes already read stay in the buffer.
        if (got <= 0) return false;
        p += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace platform
