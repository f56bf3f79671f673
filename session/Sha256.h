// SHA-256 (FIPS 180-4) of byte strings and files, for the run log: which
// files a run sent or wrote, by content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
  public:
    Sha256();
    void Update(const uint8_t* data, size_t length);
    // The digest; the object must not be updated afterwards.
    std::array<uint8_t, 32> Finish();

    // Lower-case hex digest of the bytes.
    static std::string Hex(const uint8_t* data, size_t length);
    // Lower-case hex digest of a file's content; false with *error naming the
    // file and the cause when it cannot be read.
    static bool HexOfFile(const std::string& path, std::string* hex, std::string* error);

  private:
    void Block(const uint8_t* block);

    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};
