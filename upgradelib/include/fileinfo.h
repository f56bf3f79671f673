// What the fronts and the session ask the system about files: whether a file
// changed under a name, and where the running program lives.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A file's identity at one moment, to tell afterwards whether something wrote
// or replaced it (a new file under the name has another inode).
struct FileStamp {
    bool exists = false;
    uint64_t inode = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp StampFile(const std::string& path);

// The running program's file as an absolute path; "" when the system does not say.
std::string ExecutablePath();

}  // namespace platform
