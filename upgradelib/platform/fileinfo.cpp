/*
 * Reads a file's identity and modification time with stat, and the running program's path from the
 * /proc/self/exe link.
 */
#include "fileinfo.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FileStamp StampFile(const std::string& path) {
    FileStamp s;
    struct stat st {};
    // exists is set only when stat succeeds; otherwise the other fields keep their defaults.
    if (stat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.inode = st.st_ino;
        s.mtimeSeconds = st.st_mtim.tv_sec;
        s.mtimeNanoseconds = st.st_mtim.tv_nsec;
    }
    return s;
}

std::string ExecutablePath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // readlink adds no terminator, so the string is built from n, and an error gives an empty
    // string.
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace platform
