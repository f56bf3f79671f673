// A fuzz input read front to back as a script of small fields. Past the end
// every field reads as 0, so any byte string is a valid script. The buffer may
// grow while it is read: the seed generator appends what a real box answered
// just before the reader needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class Script {
  public:
    explicit Script(std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    bool Exhausted() const { return pos_ >= bytes_.size(); }
    size_t Position() const { return pos_; }

    uint8_t U8() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
    uint16_t U16() {
        const uint16_t hi = U8();
        return static_cast<uint16_t>(hi << 8 | U8());
    }
    uint32_t U32() {
        const uint32_t hi = U16();
        return hi << 16 | U16();
    }
    // At most n bytes: fewer when the script ends.
    std::vector<uint8_t> Bytes(size_t n) {
        const size_t k = pos_ + n <= bytes_.size() ? n : bytes_.size() - pos_;
        std::vector<uint8_t> out(bytes_.begin() + static_cast<ptrdiff_t>(pos_),
                                 bytes_.begin() + static_cast<ptrdiff_t>(pos_ + k));
        pos_ += k;
        return out;
    }

    std::vector<uint8_t>& Buffer() { return bytes_; }

  private:
    std::vector<uint8_t>& bytes_;
    size_t pos_ = 0;
};

// The writing side, for the seed generator.
inline void PutU8(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
}
inline void PutU16(std::vector<uint8_t>& out, uint32_t v) {
    PutU8(out, v >> 8);
    PutU8(out, v);
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    PutU16(out, v >> 16);
    PutU16(out, v);
}
inline void PutBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace fuzz
