// One scratch file per fuzz process: the file operations under test take paths.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline std::string ScratchPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/stbfuzz-" + std::to_string(getpid()) + "-" +
           name;
}

inline void WriteScratch(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// Removes the file when the process ends normally.
struct ScratchFile {
    explicit ScratchFile(const char* name) : path(ScratchPath(name)) {}
    ~ScratchFile() { std::remove(path.c_str()); }
    std::string path;
};

}  // namespace fuzz
