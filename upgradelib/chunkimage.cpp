/*
 * Checks and reads chunk images: chains of 128-byte headers in which each header's offset leads to
 * the next and an offset of 0 ends the chain. WalkImage reads from an ImageSource, either an open
 * file or a memory block. It checks one header after another, stops at the first failure or the
 * last chunk, and reports each visited chunk to a callback. WalkKind decides how much is checked
 * and whether one chunk is enough. The public functions differ mainly in what their callbacks
 * collect, and those that check CRCs call Crc32InitTable before walking. LooksLikeImageFile only
 * peeks at two headers without walking.
 */
#include "chunkimage.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

#include "crc32.h"
#include "textformat.h"
#include "types.h"

namespace {

// CRCs are computed block by block, so a large chunk never needs to be held in memory whole.
constexpr uint32_t kCrcBlock = 1024;

// Where the walk reads an image from: a file or bytes already in memory.
class ImageSource {
  public:
    virtual ~ImageSource() = default;
    virtual uint64_t Size() const = 0;
    // True only when all count bytes were read.
    virtual bool ReadAt(uint64_t position, uint8_t* out, size_t count) = 0;
};

// Read-only image file, closed on every path.
class FileSource : public ImageSource {
  public:
    // On any failure file_ stays null and error_ holds the reason, so callers must check IsOpen.
    // After the size is found, the stream sits at the end of the file, which is why next_ is set
    // to size_.
    explicit FileSource(const char* path) {
        if (!path || !*path) {
            error_ = "no file name given";
            return;
        }
        file_ = std::fopen(path, "rb");
        if (!file_) {
            error_ = FormatText("cannot open %s: %s", path, std::strerror(errno));
            return;
        }
        const long end = std::fseek(file_, 0, SEEK_END) == 0 ? std::ftell(file_) : -1;
        if (end < 0) {
            error_ = FormatText("cannot read %s: %s", path, std::strerror(errno));
            Close();
            return;
        }
        size_ = static_cast<uint64_t>(end);
        next_ = size_;
    }
    ~FileSource() override { Close(); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    const std::string& Error() const { return error_; }
    uint64_t Size() const override { return size_; }

    // next_ is where the stream currently sits. A failed read sets it to UINT64_MAX, which forces
    // a seek on the next call.
    bool ReadAt(uint64_t position, uint8_t* out, size_t count) override {
        // Sequential reads (the CRC blocks) keep the stream's buffer.
        if (position != next_ && std::fseek(file_, static_cast<long>(position), SEEK_SET) != 0) {
            next_ = UINT64_MAX;
            return false;
        }
        const bool ok = std::fread(out, 1, count, file_) == count;
        next_ = ok ? position + count : UINT64_MAX;
        return ok;
    }

  private:
    void Close() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    FILE* file_ = nullptr;
    uint64_t size_ = 0;
    uint64_t next_ = 0;
    std::string error_;
};

class MemorySource : public ImageSource {
  public:
    // A null pointer yields size 0, so every read of one or more bytes fails.
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t position, uint8_t* out, size_t count) override {
        // The check is written as count > size_ - position, after ensuring position <= size_, so
        // that position + count cannot wrap.
        if (position > size_ || count > size_ - position) return false;
        std::memcpy(out, data_ + position, count);
        return true;
    }

  private:
    const uint8_t* data_;
    uint64_t size_;
};

// crcChecked stays false for kHeaders walks and for chunks that carry the no-CRC marker.
struct WalkChunk {
    uint32_t index = 0;
    uint64_t position = 0;
    uint32_t id = 0, length = 0, offset = 0, crc = 0;
    uint8_t header[kChunkHeaderSize];
    bool crcChecked = false;
    bool crcOk = false;
};

enum class WalkKind {
    kValidate,  // the full image check: ids, sizes, bounds, CRCs, at least two chunks
    kFind,      // the same tests, but one chunk is enough
    kHeaders,   // the chain only: header bounds and the id rule
};

struct WalkResult {
    bool ok = false;
    std::string error;
};

// passed is false for the header at which the walk failed.
using ChunkVisitor = std::function<void(const WalkChunk& chunk, bool passed)>;

// Header text made safe for a message: up to the NUL, other bytes as '?'.
std::string PrintableField(const uint8_t* field) {
    std::string out;
    for (size_t i = 0; i < 16 && field[i] != 0; ++i)
        out += field[i] >= 0x20 && field[i] < 0x7F ? static_cast<char>(field[i]) : '?';
    return out;
}

// With an empty name, the output reads like "chunk 3 (id 0x01FE0000) at file offset 0x00004000".
std::string Where(const WalkChunk& c) {
    const std::string name = PrintableField(c.header + 16);
    return FormatText("chunk %u (%s%sid 0x%08X) at file offset 0x%08llX", c.index, name.c_str(),
                      name.empty() ? "" : ", ", c.id, static_cast<unsigned long long>(c.position));
}

// A nonzero offset always moves p forward, and a header past the end of the file stops the walk,
// so the loop ends even when offsets go unchecked in kHeaders walks.
WalkResult WalkImage(ImageSource& source, WalkKind kind, const ChunkVisitor& visit) {
    WalkResult result;
    const uint64_t fileSize = source.Size();
    const bool checkContent = kind != WalkKind::kHeaders;
    std::vector<uint8_t> block(kCrcBlock);

    uint64_t p = 0;
    for (uint32_t k = 0;; ++k) {
        if (p + kChunkHeaderSize > fileSize) {
            result.error =
                k == 0 ? FormatText(
                             "the file holds %llu bytes, less than one 128-byte chunk header: "
                             "it is not a chunk image",
                             static_cast<unsigned long long>(fileSize))
                       : FormatText(
                             "the image is truncated: chunk %u at file offset 0x%08llX: the "
                             "header runs past the end of the file (%llu bytes), so the chain "
                             "never reaches a last chunk (offset 0)",
                             k, static_cast<unsigned long long>(p),
                             static_cast<unsigned long long>(fileSize));
            return result;
        }
        WalkChunk c;
        c.index = k;
        c.position = p;
        if (!source.ReadAt(p, c.header, kChunkHeaderSize)) {
            result.error = FormatText("chunk %u at file offset 0x%08llX: the header cannot be read",
                                      k, static_cast<unsigned long long>(p));
            return result;
        }
        c.id = GetUint32BE(c.header);
        c.length = GetUint32BE(c.header + 4);
        c.offset = GetUint32BE(c.header + 8);
        c.crc = GetUint32BE(c.header + 12);

        // The failing chunk is still passed to the visitor, with passed false, so Inspect can list
        // it and mark it.
        auto fail = [&](std::string why) {
            result.error = Where(c) + ": " + why;
            if (visit) visit(c, false);
            return result;
        };

        // The first chunk is exempt from the id rule; every later chunk must keep it.
        if (k > 0 && !ChunkIdRuleHolds(c.id)) {
            return fail(
                FormatText("the id breaks the chain rule (its first two bytes 0x%02X + 0x%02X "
                           "must add up to 0xFF)",
                           (c.id >> 24) & 0xFF, (c.id >> 16) & 0xFF));
        }
        if (checkContent) {
            if (c.offset > kMaxChunkOffset) {
                return fail(FormatText("offset 0x%08X is larger than the 4 MiB limit (0x%08X)",
                                       c.offset, kMaxChunkOffset));
            }
            // Wide: a length near 4 GiB must not wrap to a chunk of a few bytes.
            const uint64_t size = ChunkAreaSize(c.offset, c.length);
            // The message names the field the size came from: the offset, or length + 16 when the
            // offset is 0.
            if (size < kChunkHeaderSize) {
                return fail(
                    FormatText("its size 0x%llX (%s) is smaller than its own 128-byte header",
                               static_cast<unsigned long long>(size),
                               c.offset != 0 ? "offset" : "length + 16"));
            }
            // length counts bytes from header byte 16, so at most offset - 16 bytes fit. For
            // example, offset 0x1000 allows a length of up to 0xFF0.
            if (c.offset != 0 && c.length > c.offset - 16) {
                return fail(
                    FormatText("length 0x%08X does not fit in offset 0x%08X (at most offset - "
                               "16 bytes may follow header byte 16)",
                               c.length, c.offset));
            }
            if (p + size > fileSize) {
                return fail(
                    FormatText("the image is truncated: the chunk's 0x%llX bytes run past "
                               "the end of the file (%llu bytes)",
                               static_cast<unsigned long long>(size),
                               static_cast<unsigned long long>(fileSize)));
            }
            // The CRC covers length bytes starting at header byte 16, so the header's text fields
            // are included as well as the data.
            if (c.crc != kNoCrcMarker) {
                c.crcChecked = true;
                uint32_t crc = kCrcStart;
                uint64_t at = p + 16;
                uint32_t left = c.length;
                bool readOk = true;
                while (left > 0 && readOk) {
                    const uint32_t n = left < kCrcBlock ? left : kCrcBlock;
                    readOk = source.ReadAt(at, block.data(), n);
                    if (readOk) crc = Crc32(crc, block.data(), n);
                    at += n;
                    left -= n;
                }
                if (!readOk) return fail("the chunk data cannot be read");
                c.crcOk = crc == c.crc;
                if (!c.crcOk) {
                    return fail(FormatText(
                        "CRC mismatch: the header says 0x%08X, the data gives 0x%08X", c.crc, crc));
                }
            }
        }
        if (visit) visit(c, true);
        if (c.offset == 0) {
            // Only kValidate rejects a lone first chunk. kFind and kHeaders accept it.
            if (kind == WalkKind::kValidate && k == 0) {
                result.error = FormatText(
                    "the file holds a single chunk (id 0x%08X, offset 0): a one-chunk file is not "
                    "an image; given for one chunk it is taken as raw data",
                    c.id);
                return result;
            }
            result.ok = true;
            return result;
        }
        p += c.offset;
    }
}

// The walk over a file; an unopenable file fails with the reason.
WalkResult WalkImageFile(const char* path, WalkKind kind, const ChunkVisitor& visit) {
    // The file is closed by FileSource's destructor when this returns, whatever the outcome.
    FileSource file(path);
    if (!file.IsOpen()) return {false, file.Error()};
    return WalkImage(file, kind, visit);
}

void CopyRaw(char (&field)[16], const uint8_t* source) {
    std::memcpy(field, source, 16);
}

// Every visited chunk is recorded, including the one that failed. failedChunk is set only when a
// chunk fails.
ImageReport Inspect(ImageSource& source) {
    Crc32InitTable();
    ImageReport report;
    report.fileSize = source.Size();
    const WalkResult walk =
        WalkImage(source, WalkKind::kValidate, [&](const WalkChunk& c, bool passed) {
            if (!passed) report.failedChunk = static_cast<int>(c.index);
            ImageChunkReport r;
            r.index = c.index;
            r.position = c.position;
            r.id = c.id;
            r.length = c.length;
            r.offset = c.offset;
            r.crc = c.crc;
            // The 17th zero byte ends a full 16-byte field. Each copy overwrites all 16 bytes, so
            // no text from the previous field remains.
            char text[17] = {};
            std::memcpy(text, c.header + 16, 16);
            r.name = text;
            std::memcpy(text, c.header + 32, 16);
            r.version = text;
            std::memcpy(text, c.header + 48, 16);
            r.time = text;
            r.size = ChunkAreaSize(c.offset, c.length);
            r.crcChecked = c.crcChecked;
            r.crcOk = c.crcOk;
            report.chunks.push_back(std::move(r));
        });
    report.valid = walk.ok;
    report.error = walk.error;
    // truncated means the walk saw more chunks than a ChunkTable can hold.
    report.truncated = report.chunks.size() > static_cast<size_t>(kChunkTableCapacity);
    return report;
}

}  // namespace

bool ValidateImageFile(const char* path) {
    Crc32InitTable();
    return WalkImageFile(path, WalkKind::kValidate, nullptr).ok;
}

// A kHeaders walk reads no data and computes no CRC, so the CRC table is not set up here. CopyRaw
// keeps all 16 bytes of each text field. masked is always 0 here, unlike in ParseChunkList.
bool ReadAllImageHeaders(const char* path, std::vector<ChunkInfo>& headers) {
    headers.clear();
    const WalkResult walk = WalkImageFile(path, WalkKind::kHeaders, [&](const WalkChunk& c, bool) {
        ChunkInfo r;
        std::memset(&r, 0xFF, sizeof r);
        r.id = c.id;
        r.length = c.length;
        r.offset = c.offset;
        r.crc = c.crc;
        CopyRaw(r.name, c.header + 16);
        CopyRaw(r.version, c.header + 32);
        CopyRaw(r.time, c.header + 48);
        r.selected = 0;
        r.masked = 0;
        headers.push_back(r);
    });
    return walk.ok;
}

bool ReadImageHeaders(const char* path, ChunkTable& table) {
    // The table is emptied first, so a failed read leaves a table with no entries.
    table.flashSize = 0;
    table.descriptor = 0;
    table.count = 0;
    table.droppedRecords = 0;
    std::vector<ChunkInfo> headers;
    if (!ReadAllImageHeaders(path, headers)) return false;
    // The table has room for 16; the rest is counted so that callers can say so.
    const size_t kept = std::min<size_t>(headers.size(), kChunkTableCapacity);
    std::copy(headers.begin(), headers.begin() + static_cast<ptrdiff_t>(kept), table.chunks);
    table.count = static_cast<uint32_t>(kept);
    table.droppedRecords = static_cast<uint32_t>(headers.size() - kept);
    return true;
}

// The whole chain must pass even if the wanted chunk comes early. If an id repeats, the last match
// wins. bootVersion16 is filled from any bootloader chunk passed on the way, whatever id is
// wanted. The user database's size ignores its offset.
bool FindImageChunk(const char* path, uint32_t wantedId, uint32_t& position, uint32_t& size,
                    uint8_t* bootVersion16) {
    if (!bootVersion16) return false;
    Crc32InitTable();
    bool found = false;
    uint64_t foundPosition = 0, foundSize = 0;
    const WalkResult walk =
        WalkImageFile(path, WalkKind::kFind, [&](const WalkChunk& c, bool passed) {
            if (!passed) return;
            if (c.id == kBootLoaderId) std::memcpy(bootVersion16, c.header + 32, 16);
            if (c.id == wantedId) {
                found = true;
                foundPosition = c.position;
                foundSize = c.id == kUserDatabaseId ? ChunkAreaSize(0, c.length)
                                                    : ChunkAreaSize(c.offset, c.length);
            }
        });
    // The walk keeps every chunk inside the file; a file past 4 GiB cannot be addressed.
    if (!walk.ok || !found || foundPosition + foundSize > UINT32_MAX) return false;
    position = static_cast<uint32_t>(foundPosition);
    size = static_cast<uint32_t>(foundSize);
    return true;
}

// This is a quick test of two headers only. The first offset must lie between 128 and
// kMaxChunkOffset, and the header it points at must fit in the file and keep the id rule. No CRC
// is checked.
bool LooksLikeImageFile(const char* path) {
    FileSource file(path);
    if (!file.IsOpen() || file.Size() < kChunkHeaderSize) return false;
    uint8_t header[kChunkHeaderSize];
    if (!file.ReadAt(0, header, kChunkHeaderSize)) return false;
    const uint32_t offset = GetUint32BE(header + 8);
    if (offset < kChunkHeaderSize || offset > kMaxChunkOffset) return false;
    if (uint64_t{offset} + kChunkHeaderSize > file.Size()) return false;
    if (!file.ReadAt(offset, header, kChunkHeaderSize)) return false;
    return ChunkIdRuleHolds(GetUint32BE(header));
}

ImageReport InspectImageFile(const std::string& path) {
    FileSource file(path.c_str());
    if (!file.IsOpen()) {
        ImageReport report;
        report.error = file.Error();
        // unreadable marks a file that could not be opened, as opposed to one that opened but
        // failed the check.
        report.unreadable = true;
        return report;
    }
    return Inspect(file);
}

ImageReport InspectImageBytes(const uint8_t* data, size_t size) {
    MemorySource memory(data, size);
    return Inspect(memory);
}
