// Whole reads and writes on a file descriptor: short transfers and
// interruptions by a signal are carried on until every byte has moved.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// 0, or the errno of the write that failed (ENOSPC for one that took nothing).
// With at >= 0 the bytes go to that file position (pwrite).
int WriteAll(int fd, const void* data, size_t size, off_t at = -1);

// True when all size bytes were read; false on an error or an early end of file.
bool ReadAll(int fd, void* data, size_t size);

}  // namespace platform
