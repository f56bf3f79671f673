#include "chunk.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

#include "crc32.h"
#include "types.h"

namespace {

constexpr uint32_t kCrcBlock = 1024;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Read-only image file, closed on every path.
class ImageFile {
  public:
    explicit ImageFile(const char* path) {
        if (!path || !*path) {
            error_ = "no file name given";
            return;
        }
        file_ = std::fopen(path, "rb");
        if (!file_) {
            error_ = Format("cannot open %s: %s", path, std::strerror(errno));
            return;
        }
        if (std::fseek(file_, 0, SEEK_END) != 0) {
            error_ = Format("cannot read %s: %s", path, std::strerror(errno));
            Close();
            return;
        }
        const long end = std::ftell(file_);
        if (end < 0) {
            error_ = Format("cannot read %s: %s", path, std::strerror(errno));
            Close();
            return;
        }
        size_ = static_cast<uint64_t>(end);
    }
    ~ImageFile() { Close(); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    const std::string& Error() const { return error_; }
    uint64_t Size() const { return size_; }

    // True only when all count bytes were read.
    bool ReadAt(uint64_t position, uint8_t* out, size_t count) {
        if (std::fseek(file_, static_cast<long>(position), SEEK_SET) != 0) return false;
        return std::fread(out, 1, count, file_) == count;
    }
    // Continues where the last read ended.
    bool ReadNext(uint8_t* out, size_t count) { return std::fread(out, 1, count, file_) == count; }

  private:
    void Close() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    FILE* file_ = nullptr;
    uint64_t size_ = 0;
    std::string error_;
};

struct WalkChunk {
    uint32_t index = 0;
    uint64_t position = 0;
    uint32_t id = 0, length = 0, offset = 0, crc = 0;
    uint8_t header[kChunkHeaderSize];
    bool crcChecked = false;
    bool crcOk = false;
};

enum class WalkKind {
    kValidate,  // the full image check: ids, bounds, CRCs, at least two chunks
    kFind,      // the same tests, but one chunk is enough
    kHeaders,   // the chain only: header bounds and the id rule
};

struct WalkResult {
    bool ok = false;
    std::string error;
};

// passed is false for the header at which the walk failed.
using ChunkVisitor = std::function<void(const WalkChunk& chunk, bool passed)>;

std::string Where(const WalkChunk& c) {
    return Format("chunk %u (id 0x%08X) at file offset 0x%08llX", c.index, c.id,
                  static_cast<unsigned long long>(c.position));
}

WalkResult WalkImage(const char* path, WalkKind kind, const ChunkVisitor& visit) {
    WalkResult result;
    ImageFile file(path);
    if (!file.IsOpen()) {
        result.error = file.Error();
        return result;
    }
    const uint64_t fileSize = file.Size();
    const bool checkContent = kind != WalkKind::kHeaders;
    std::vector<uint8_t> block(kCrcBlock);

    uint64_t p = 0;
    for (uint32_t k = 0;; ++k) {
        if (p + kChunkHeaderSize > fileSize) {
            result.error = Format(
                "chunk %u at file offset 0x%08llX: the header runs past the end of the file "
                "(%llu bytes); the chain never reaches a last chunk (offset 0)",
                k, static_cast<unsigned long long>(p), static_cast<unsigned long long>(fileSize));
            return result;
        }
        WalkChunk c;
        c.index = k;
        c.position = p;
        if (!file.ReadAt(p, c.header, kChunkHeaderSize)) {
            result.error = Format("chunk %u at file offset 0x%08llX: the header cannot be read", k,
                                  static_cast<unsigned long long>(p));
            return result;
        }
        c.id = GetUint32BE(c.header);
        c.length = GetUint32BE(c.header + 4);
        c.offset = GetUint32BE(c.header + 8);
        c.crc = GetUint32BE(c.header + 12);

        auto fail = [&](std::string why) {
            result.error = Where(c) + ": " + why;
            if (visit) visit(c, false);
            return result;
        };

        if (k > 0 && !ChunkIdRuleHolds(c.id)) {
            return fail(
                Format("the id breaks the chain rule (its first two bytes 0x%02X + 0x%02X "
                       "must add up to 0xFF)",
                       (c.id >> 24) & 0xFF, (c.id >> 16) & 0xFF));
        }
        if (checkContent) {
            if (c.offset > kMaxChunkOffset) {
                return fail(Format("offset 0x%08X is larger than the 4 MiB limit (0x%08X)",
                                   c.offset, kMaxChunkOffset));
            }
            // 32-bit on purpose: an offset of 1..15 wraps and passes, as on the box.
            if (c.offset != 0 && c.length > c.offset - 16) {
                return fail(
                    Format("length 0x%08X does not fit in offset 0x%08X (at most offset - "
                           "16 bytes may follow header byte 16)",
                           c.length, c.offset));
            }
            if (c.crc != kNoCrcMarker) {
                c.crcChecked = true;
                if (p + c.length + 16 > fileSize) {
                    return fail(
                        Format("the data (0x%08X bytes from header byte 16) runs past the "
                               "end of the file (%llu bytes)",
                               c.length, static_cast<unsigned long long>(fileSize)));
                }
                uint32_t crc = kCrcStart;
                uint32_t left = c.length;
                bool readOk = true, first = true;
                while (left > 0 && readOk) {
                    const uint32_t n = left < kCrcBlock ? left : kCrcBlock;
                    readOk = first ? file.ReadAt(p + 16, block.data(), n)
                                   : file.ReadNext(block.data(), n);
                    first = false;
                    if (readOk) crc = Crc32(crc, block.data(), n);
                    left -= n;
                }
                if (!readOk) return fail("the chunk data cannot be read");
                c.crcOk = crc == c.crc;
                if (!c.crcOk) {
                    return fail(Format(
                        "CRC mismatch: the header says 0x%08X, the data gives 0x%08X", c.crc, crc));
                }
            }
        }
        if (visit) visit(c, true);
        if (c.offset == 0) {
            if (kind == WalkKind::kValidate && k == 0) {
                result.error = Format(
                    "the file holds a single chunk (id 0x%08X, offset 0): a one-chunk file is not "
                    "an image and is sent as raw data",
                    c.id);
                return result;
            }
            result.ok = true;
            return result;
        }
        p += c.offset;
    }
}

void CopyText(char (&field)[16], const uint8_t* source) {
    for (size_t i = 0; i < 16; ++i) {
        field[i] = static_cast<char>(source[i]);
        if (source[i] == 0) break;
    }
}

void CopyRaw(char (&field)[16], const uint8_t* source) {
    std::memcpy(field, source, 16);
}

}  // namespace

std::string ChunkText(const char (&field)[16]) {
    size_t n = 0;
    while (n < 16 && field[n] != '\0') ++n;
    return std::string(field, n);
}

uint32_t ChunkSize(const ChunkInfo& chunk) {
    return chunk.offset != 0 ? chunk.offset : chunk.length + 16;
}

bool ChunkIdRuleHolds(uint32_t id) {
    return ((id >> 24) & 0xFF) + ((id >> 16) & 0xFF) == 0xFF;
}

int ChunkTypeOf(uint32_t id) {
    static constexpr uint32_t kRows[] = {0xE3000010, 0x02FD0200, 0x03FC0100, 0x04FB0100,
                                         0x01FE0000};
    for (int i = 0; i < 5; ++i) {
        if ((kRows[i] & 0xFFFF0000u) == (id & 0xFFFF0000u)) return i + 1;
    }
    return CHUNK_NONE;
}

uint32_t FlashSizeOfCode(uint32_t code) {
    switch (code) {
        case 1:
        case 2:
        case 7:
        case 10:
            return 0x80000;
        case 3:
        case 4:
        case 8:
        case 9:
        case 11:
        case 13:
            return 0x100000;
        case 5:
        case 6:
        case 12:
        case 14:
        case 15:
        case 16:
            return 0x200000;
        default:
            return 0;
    }
}

void ParseChunkList(const uint8_t* payload, uint32_t length, ChunkTable& table) {
    if (!payload) length = 0;
    table.flashSize = length >= 1 ? FlashSizeOfCode(payload[0]) : 0;
    table.descriptor = length >= 2 ? payload[1] : 0;
    const uint32_t announced = length >= 2 ? (length - 2) / kChunkHeaderSize : 0;
    // The table has room for 16; the rest is counted so that callers can say so.
    const uint32_t kept =
        announced < static_cast<uint32_t>(kChunkTableCapacity) ? announced : kChunkTableCapacity;
    table.count = kept;
    table.droppedRecords = announced - kept;
    for (uint32_t i = 0; i < kept; ++i) {
        const uint8_t* r = payload + 2 + kChunkHeaderSize * i;
        ChunkInfo& c = table.chunks[i];
        std::memset(&c, 0xFF, sizeof c);
        c.id = GetUint32BE(r);
        c.length = GetUint32BE(r + 4);
        c.offset = GetUint32BE(r + 8);
        c.crc = GetUint32BE(r + 12);
        CopyText(c.name, r + 16);
        CopyText(c.version, r + 32);
        CopyText(c.time, r + 48);
        const int type = ChunkTypeOf(c.id);
        if (type == CHUNK_BOOTLOADER || type == CHUNK_USER_DB) c.crc = kNoCrcMarker;
        c.selected = 0;
        c.masked = c.id == kAlwaysMaskedId ? 1 : 0;
    }
}

bool ValidateImageFile(const char* path) {
    Crc32InitTable();
    return WalkImage(path, WalkKind::kValidate, nullptr).ok;
}

bool ReadAllImageHeaders(const char* path, std::vector<ChunkInfo>& headers) {
    headers.clear();
    const WalkResult walk = WalkImage(path, WalkKind::kHeaders, [&](const WalkChunk& c, bool) {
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

bool FindImageChunk(const char* path, uint32_t wantedId, uint32_t& position, uint32_t& size,
                    uint8_t* bootVersion16) {
    if (!bootVersion16) return false;
    Crc32InitTable();
    bool found = false;
    uint32_t foundPosition = 0, foundSize = 0;
    const WalkResult walk = WalkImage(path, WalkKind::kFind, [&](const WalkChunk& c, bool passed) {
        if (!passed) return;
        if (c.id == kBootLoaderId) std::memcpy(bootVersion16, c.header + 32, 16);
        if (c.id == wantedId) {
            found = true;
            foundPosition = static_cast<uint32_t>(c.position);
            foundSize = (c.id == kUserDatabaseId || c.offset == 0) ? c.length + 16 : c.offset;
        }
    });
    if (!walk.ok || !found) return false;
    position = foundPosition;
    size = foundSize;
    return true;
}

void BuildChunkHeader(const ChunkInfo& chunk, uint8_t* header128) {
    std::memset(header128, 0xFF, kChunkHeaderSize);
    PutUint32BE(header128 + 0, chunk.id);
    PutUint32BE(header128 + 4, chunk.length);
    PutUint32BE(header128 + 8, chunk.offset);
    PutUint32BE(header128 + 12, chunk.crc);
    std::memcpy(header128 + 16, chunk.name, 16);
    std::memcpy(header128 + 32, chunk.version, 16);
    std::memcpy(header128 + 48, chunk.time, 16);
}

void StampChunkHeader(const ChunkInfo& chunk, uint8_t* header128) {
    PutUint32BE(header128 + 0, chunk.id);
    PutUint32BE(header128 + 4, chunk.length);
    PutUint32BE(header128 + 8, chunk.offset);
    PutUint32BE(header128 + 12, chunk.crc);
    const char* texts[] = {chunk.name, chunk.version, chunk.time};
    for (int f = 0; f < 3; ++f) {
        uint8_t* out = header128 + 16 + 16 * f;
        for (size_t i = 0; i < 16; ++i) {
            out[i] = static_cast<uint8_t>(texts[f][i]);
            if (texts[f][i] == '\0') break;
        }
    }
}

bool ChunkDumpRange(const ChunkTable& table, uint32_t index, uint32_t& start, uint32_t& length) {
    if (index >= table.count || index >= static_cast<uint32_t>(kChunkTableCapacity)) return false;
    uint64_t first = 0;
    for (uint32_t i = 0; i < index; ++i) first += ChunkSize(table.chunks[i]);
    uint64_t size = ChunkSize(table.chunks[index]);
    if (table.chunks[index].id != kBootLoaderId) {
        // A chunk smaller than its own header has no content to read.
        if (size < kChunkHeaderSize) return false;
        first += kChunkHeaderSize;
        size -= kChunkHeaderSize;
    }
    // A range past 4 GiB cannot be addressed on the box.
    if (first + size > 0xFFFFFFFFull) return false;
    start = static_cast<uint32_t>(first);
    length = static_cast<uint32_t>(size);
    return true;
}

ImageReport InspectImageFile(const std::string& path) {
    Crc32InitTable();
    ImageReport report;
    const WalkResult walk =
        WalkImage(path.c_str(), WalkKind::kValidate, [&](const WalkChunk& c, bool) {
            ImageChunkReport r;
            r.index = c.index;
            r.position = static_cast<uint32_t>(c.position);
            r.id = c.id;
            r.length = c.length;
            r.offset = c.offset;
            r.crc = c.crc;
            char text[17] = {};
            std::memcpy(text, c.header + 16, 16);
            r.name = text;
            std::memcpy(text, c.header + 32, 16);
            r.version = text;
            std::memcpy(text, c.header + 48, 16);
            r.time = text;
            r.size = c.offset != 0 ? c.offset : c.length + 16;
            r.crcChecked = c.crcChecked;
            r.crcOk = c.crcOk;
            report.chunks.push_back(std::move(r));
        });
    report.valid = walk.ok;
    report.error = walk.error;
    report.truncated = report.chunks.size() > static_cast<size_t>(kChunkTableCapacity);
    return report;
}
