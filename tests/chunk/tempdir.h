// A scratch directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imagebuilder.h"

// Owns one uniquely named directory under the system temp path. It is created in the constructor
// and deleted with all its contents in the destructor, and copying is disabled so that only one
// object ever removes it.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "chunktest-XXXXXX").string();
        // mkdtemp fills in the six trailing X characters in place, which is why the string's own
        // buffer is passed; if it fails, path_ stays empty and the destructor removes nothing.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor; such
        // a failure is silently ignored.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Only joins the directory path and the name; nothing is created on disk.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

    // Writes bytes to a new file in the directory and returns its path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string path = File(name);
        std::string error;
        // EXPECT rather than ASSERT, so a failed write marks the test failed but the path is still
        // returned to the caller.
        EXPECT_TRUE(imagebuilder::WriteFileBytes(path, bytes, &error)) << error;
        return path;
    }

  private:
    std::string path_;
};

// Builds a chunk description with a fixed time string and dataBytes of generated machine-code
// bytes.
inline imagebuilder::ChunkDesc Desc(uint32_t id, size_t dataBytes, const std::string& name = "c",
                                    const std::string& version = "v1") {
    imagebuilder::ChunkDesc c;
    c.id = id;
    c.name = name;
    c.version = version;
    c.time = "20240101";
    // The generator seed mixes id and size, so chunks that differ in either get different bytes;
    // e.g. id 3 with 8 bytes uses seed 3 ^ 8 = 11.
    c.data = imagebuilder::MachineCodeBytes(dataBytes, id ^ static_cast<uint32_t>(dataBytes));
    return c;
}
