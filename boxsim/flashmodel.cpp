/*
 * Models the flash, a staging image, and the chain of chunk headers walked through both. Commands
 * set an address, then "move" and transfers append bytes to the staging image at the write
 * position. CommitBurn copies the staging image over the flash from address 0. Listing and dump
 * sizes are worked out from the chain of the current flash.
 */
#include "flashmodel.h"

#include <algorithm>

#include "chunk.h"
#include "status.h"
#include "types.h"

namespace boxsim {

namespace {

constexpr size_t kMaxListRecords = 15;  // one reply packet, and the 2048-byte raw buffer

// Picks a type code by image size; above 0x200000 bytes the code is 0, which leaves the capacity
// to later fallbacks.
uint8_t DeriveFlashCode(size_t bytes) {
    if (bytes <= 0x80000) return 1;
    if (bytes <= 0x100000) return 3;
    if (bytes <= 0x200000) return 5;
    return 0;
}

}  // namespace

std::vector<ChainEntry> WalkChain(const std::vector<uint8_t>& flash) {
    std::vector<ChainEntry> chain;
    uint64_t p = 0;
    // The 4096-entry cap bounds the walk on any image.
    while (p + kChunkHeaderSize <= flash.size() && chain.size() < 4096) {
        const uint8_t* h = flash.data() + p;
        ChainEntry e;
        e.position = static_cast<uint32_t>(p);
        // Header fields are big-endian: id at byte 0, length at 4, offset at 8.
        e.id = GetUint32BE(h);
        const uint32_t length = GetUint32BE(h + 4);
        e.offset = GetUint32BE(h + 8);
        if (e.id == 0xFFFFFFFFu) break;
        // For example, a last chunk with offset 0 and length 100 is 116 bytes long.
        e.size = e.offset != 0 ? e.offset : length + 16;
        chain.push_back(e);
        // An offset smaller than a header could not move past the current one, so the walk stops
        // there.
        if (e.offset == 0 || e.offset < kChunkHeaderSize) break;
        p += e.offset;
    }
    return chain;
}

FlashModel::FlashModel(std::vector<uint8_t> image, uint8_t flashTypeCode, uint32_t capacity)
    : flash_(std::move(image)) {
    flashCode_ = flashTypeCode ? flashTypeCode : DeriveFlashCode(flash_.size());
    capacity_ = capacity;
    if (capacity_ == 0) capacity_ = FlashSizeOfCode(flashCode_);
    if (capacity_ == 0) capacity_ = std::max<uint32_t>(0x200000, flash_.size());
    // Whatever the fallback, the capacity never ends up smaller than the image.
    capacity_ = std::max<uint32_t>(capacity_, flash_.size());
}

void FlashModel::ResetSession() {
    staging_.clear();
    addressSet_ = false;
    writePos_ = 0;
    burnedSinceAddress_ = false;
}

std::vector<uint8_t> FlashModel::Read(uint64_t pos, uint32_t n) const {
    std::vector<uint8_t> v(n, 0xFF);
    for (uint32_t i = 0; i < n && pos + i < flash_.size(); ++i) v[i] = flash_[pos + i];
    return v;
}

void FlashModel::StageWrite(uint32_t pos, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    const size_t end = static_cast<size_t>(pos) + bytes.size();
    // Growing pads any gap before pos with erased 0xFF bytes.
    if (staging_.size() < end) staging_.resize(end, 0xFF);
    std::copy(bytes.begin(), bytes.end(), staging_.begin() + pos);
}

void FlashModel::SetAddress(uint32_t address) {
    // Staging is kept across addresses until a burn; the first address after a burn starts a new
    // image.
    if (burnedSinceAddress_) {
        staging_.clear();
        burnedSinceAddress_ = false;
    }
    addressSet_ = true;
    writePos_ = address;
}

void FlashModel::Append(const std::vector<uint8_t>& bytes) {
    StageWrite(writePos_, bytes);
    writePos_ += static_cast<uint32_t>(bytes.size());
}

uint32_t FlashModel::Move(uint32_t id, uint32_t value, bool* valueMismatch, uint32_t* offset) {
    *valueMismatch = false;
    if (!addressSet_) return STATUS_BOX_ADDRESS_NOT_SET;
    for (const ChainEntry& e : WalkChain(flash_)) {
        if (e.id != id) continue;
        *valueMismatch = value != 0 && value != e.offset;
        *offset = e.offset;
        // The chunk is checked against capacity before any byte is staged, so a failed move stages
        // nothing.
        if (!Fits(e.size)) return STATUS_BOX_BUFFER_TOO_SMALL;
        Append(Read(e.position, e.size));
        return STATUS_SUCCESS;
    }
    return STATUS_BOX_CHUNK_NOT_FOUND;
}

uint32_t FlashModel::CommitBurn(std::optional<uint32_t> invert) {
    const uint32_t n = static_cast<uint32_t>(staging_.size());
    if (flash_.size() < n) flash_.resize(n, 0xFF);
    // Flash past the end of the staging image keeps its old bytes.
    std::copy(staging_.begin(), staging_.end(), flash_.begin());
    if (invert && *invert < n) flash_[*invert] = static_cast<uint8_t>(~flash_[*invert]);
    burnedSinceAddress_ = true;
    ++burnCount_;
    if (burnListener_) burnListener_(flash_);
    return n;
}

std::vector<uint8_t> FlashModel::ListPayload(uint8_t descriptor) const {
    std::vector<uint8_t> p{flashCode_, descriptor};
    std::vector<ChainEntry> chain = WalkChain(flash_);
    if (chain.size() > kMaxListRecords) chain.resize(kMaxListRecords);
    for (const ChainEntry& e : chain) {
        std::vector<uint8_t> h = Read(e.position, kChunkHeaderSize);
        p.insert(p.end(), h.begin(), h.end());
    }
    return p;
}

uint32_t FlashModel::ChainLength() const {
    std::vector<ChainEntry> chain = WalkChain(flash_);
    if (chain.empty()) return 0;
    const uint64_t end = uint64_t{chain.back().position} + chain.back().size;
    // The chain end is clipped to the capacity; the 64-bit sum avoids wrapping.
    return static_cast<uint32_t>(std::min<uint64_t>(end, capacity_));
}

bool FlashModel::DumpRange(uint32_t start, uint32_t length, uint32_t* total) const {
    uint32_t t = length;
    if (length == 0) {
        const uint32_t chain = ChainLength();
        // A start at or past the chain end yields a total of 0.
        t = start < chain ? chain - start : 0;
    }
    // Widened to 64 bits, so start plus length cannot wrap past the capacity check.
    if (uint64_t{start} + t > capacity_) return false;
    *total = t;
    return true;
}

}  // namespace boxsim
