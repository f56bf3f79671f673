// The box's flash and its staging image: "address" sets where the next bytes
// land, "move" copies a chunk of the flash there, a transfer appends, and a
// burn writes the staging image over the flash from address 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace boxsim {

struct ChainEntry {
    uint32_t position;
    uint32_t id;
    uint32_t offset;
    uint32_t size;  // chunk size: offset, or length + 16 for the last chunk
};

// Walks the flash by the header offsets. Erased flash (id 0xFFFFFFFF) or a
// header past the end ends the walk; an offset that cannot advance ends it too.
std::vector<ChainEntry> WalkChain(const std::vector<uint8_t>& flash);

class FlashModel {
  public:
    // flashTypeCode 0 derives the code from the image size; capacity 0 takes
    // the size of the flash type (or the image size, at least 2 MiB).
    FlashModel(std::vector<uint8_t> image, uint8_t flashTypeCode, uint32_t capacity);

    const std::vector<uint8_t>& Flash() const { return flash_; }
    const std::vector<uint8_t>& Staging() const { return staging_; }
    uint32_t Capacity() const { return capacity_; }
    uint8_t FlashCode() const { return flashCode_; }
    bool AddressSet() const { return addressSet_; }
    uint32_t WritePos() const { return writePos_; }
    int BurnCount() const { return burnCount_; }
    void SetBurnListener(std::function<void(const std::vector<uint8_t>&)> listener) {
        burnListener_ = std::move(listener);
    }

    // A new session: nothing staged, no address.
    void ResetSession();

    // Flash bytes; beyond the image they read as erased.
    std::vector<uint8_t> Read(uint64_t pos, uint32_t n) const;
    // "address A": the staging image starts afresh after a burn.
    void SetAddress(uint32_t address);
    // Stages bytes at the write position and advances it.
    void Append(const std::vector<uint8_t>& bytes);
    // Whether n more bytes fit behind the write position.
    bool Fits(uint32_t n) const { return uint64_t{writePos_} + n <= capacity_; }
    // "move ID VALUE": copies the chunk with `id` to the write position; returns
    // the box's status code. *valueMismatch tells that VALUE was neither 0 nor
    // the chunk's offset (*offset holds that offset).
    uint32_t Move(uint32_t id, uint32_t value, bool* valueMismatch, uint32_t* offset);
    // Writes the staging image over the flash and returns its length. With
    // `invert`, the byte at that address is written inverted (a flash that took
    // one byte wrong while the burn reports success).
    uint32_t CommitBurn(std::optional<uint32_t> invert = std::nullopt);

    // Flash type code, descriptor, then the first 128 bytes of each header of
    // the chain (at most 15).
    std::vector<uint8_t> ListPayload(uint8_t descriptor) const;
    // Bytes covered by the chain: the sum of its chunk sizes ("dump 0 0").
    uint32_t ChainLength() const;
    // Resolves "dump S L" (0 0 = the whole chain; S with 0 = from S to its end);
    // false when the range runs past the flash.
    bool DumpRange(uint32_t start, uint32_t length, uint32_t* total) const;

  private:
    void StageWrite(uint32_t pos, const std::vector<uint8_t>& bytes);

    std::vector<uint8_t> flash_;
    uint32_t capacity_ = 0;
    uint8_t flashCode_ = 0;
    std::vector<uint8_t> staging_;
    bool addressSet_ = false;
    uint32_t writePos_ = 0;
    bool burnedSinceAddress_ = false;
    int burnCount_ = 0;
    std::function<void(const std::vector<uint8_t>&)> burnListener_;
};

}  // namespace boxsim
