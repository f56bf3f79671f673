/*
 * Decides whether a chosen file may be sent to one row of the box's chunk table and, if so, where
 * its data lies in the file. CheckChunkFile is the entry point. Dump mode accepts at once.
 * Otherwise the file must open, and the whole-image row goes to CheckWholeImage. Any other row is
 * checked against the table and its area size, then sorted three ways: a valid image goes to
 * CheckImageForChunk, a damaged image is refused, and raw data is checked by size. Each refusal
 * pairs a short headline message with a longer reason.
 */
#include "chunkselect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "textformat.h"

namespace {

// Headline texts shown on refusal. The two with %08X are filled by WithCapacity with the area
// size.
constexpr char kWholeImageRefused[] = "Bootloader or Maincode version not compatible.";
constexpr char kChunkNotFound[] = "could not find corresponding chunk.";
constexpr char kImageChunkTooLarge[] =
    "Select bin File chunk size large than Slave chunk size \n Chunk size: 0x%08X";
constexpr char kBootVersionRefused[] = "Bootloader version not compatible.";
constexpr char kRawFileTooLarge[] = "Select File large than Slave chunk size \n Chunk size: 0x%08X";

// A refusal keeps every other field as a default-constructed ChunkCheckResult holds it. Only
// accepting paths set accepted, offset and length.
ChunkCheckResult Refuse(std::string message, std::string reason = "") {
    ChunkCheckResult r;
    r.message = std::move(message);
    r.reason = std::move(reason);
    return r;
}

// A version text from a header or the box, quoted and safe to show.
std::string Quoted(const char* text16) {
    std::string out = "\"";
    // Reads at most 16 bytes and stops early at a NUL, so an unterminated 16-byte field is safe to
    // pass. Each byte outside printable ASCII becomes '?', so the bytes 'V', '1', 0x01 show as
    // "V1?".
    for (size_t i = 0; i < 16 && text16[i] != '\0'; ++i) {
        const auto b = static_cast<unsigned char>(text16[i]);
        out += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?';
    }
    return out + "\"";
}

std::string WithCapacity(const char* format, uint32_t capacity) {
    char text[128];
    // Output is cut at 127 characters. A capacity of 0x10000 gives "...Chunk size: 0x00010000".
    std::snprintf(text, sizeof text, format, capacity);
    return text;
}

// Opens the file only to learn that it is readable and how long it is.
bool FileLength(const std::string& path, int64_t& length, std::string& error) {
    struct stat st {};
    // Checked before fopen so that an empty row gets its own message rather than an errno text.
    if (path.empty()) {
        error = "No file was chosen. Choose a file for this row.";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    // If fstat fails, the open handle is still closed. The reported errno is that of whichever
    // call failed.
    if (!f || fstat(fileno(f), &st) != 0) {
        error = "Cannot open " + path + ": " + std::strerror(errno) +
                ". Check that the file exists and is readable, then choose it again.";
        if (f) std::fclose(f);
        return false;
    }
    std::fclose(f);
    // Tested after the open succeeds, since opening for reading alone does not rule out a
    // directory.
    if (S_ISDIR(st.st_mode)) {
        error = "Cannot open " + path + ": " + std::strerror(EISDIR) + ". Choose a file.";
        return false;
    }
    length = static_cast<int64_t>(st.st_size);
    return true;
}

// Text up to 8 characters, ending at the first NUL, bytes compared unsigned.
bool SameBootText(const char* a, const char* b) {
    // Stops at the first NUL or after 8 bytes. "AB\0x" and "AB\0y" count as equal, since nothing
    // past a shared NUL is compared.
    for (int i = 0; i < 8; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return false;
        if (x == 0) return true;
    }
    return true;
}

// The whole-image check: the same validation as every image (chain, ids, sizes,
// CRCs), a size the box's flash holds, and the box's boot loader version.
ChunkCheckResult CheckWholeImage(const std::string& path, int64_t fileLength,
                                 const ChunkTable& table) {
    const ImageReport image = InspectImageFile(path);
    if (!image.valid) {
        // A first header that is no header: say what the file is, not what its bytes claim.
        if (image.failedChunk == 0 && !LooksLikeImageFile(path.c_str())) {
            return Refuse(kWholeImageRefused,
                          "the file does not start with a chain of chunk headers, so it is not "
                          "a whole image; raw data for one chunk is given for that chunk alone. "
                          "Nothing was sent.");
        }
        return Refuse(kWholeImageRefused,
                      image.error + ". Nothing was sent; use an intact copy of the image.");
    }
    // A flash size of 0 skips the size limit.
    if (table.flashSize != 0 && fileLength > static_cast<int64_t>(table.flashSize)) {
        return Refuse(
            kWholeImageRefused,
            FormatText("the image holds %lld bytes (0x%llX), more than the box's flash of "
                       "%u bytes (0x%08X). Use an image made for this box.",
                       static_cast<long long>(fileLength),
                       static_cast<unsigned long long>(fileLength), table.flashSize,
                       table.flashSize));
    }
    // Clamped so that a table reporting too many entries cannot index past the chunks array.
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    // Every boot loader chunk in the image is compared with every boot loader entry in the box.
    // The first mismatch refuses.
    for (const ImageChunkReport& file : image.chunks) {
        if (file.id != kBootLoaderId) continue;
        for (uint32_t i = 0; i < count; ++i) {
            const ChunkInfo& box = table.chunks[i];
            if (box.id == kBootLoaderId && !SameBootText(box.version, file.version.c_str())) {
                return Refuse(kWholeImageRefused,
                              "the image's boot loader is version " + Quoted(file.version.c_str()) +
                                  ", the box's is " + Quoted(box.version) +
                                  "; their first 8 characters must match. Use an image made "
                                  "for this boot loader.");
            }
        }
    }
    ChunkCheckResult accepted;
    accepted.accepted = true;
    return accepted;
}

// A chunk row given an image: the chunk, its size against the box's, the boot loader.
ChunkCheckResult CheckImageForChunk(const std::string& path, const ImageReport& image, int row,
                                    const ChunkInfo& chunk, uint64_t capacity,
                                    const uint8_t* bootVersion16) {
    // Prefilled with 0xFF, which is what the comparison below sees wherever FindImageChunk writes
    // nothing.
    uint8_t imageBoot[16];
    std::memset(imageBoot, 0xFF, sizeof imageBoot);
    uint32_t position = 0, size = 0;
    if (!FindImageChunk(path.c_str(), chunk.id, position, size, imageBoot)) {
        std::string ids;
        for (const ImageChunkReport& c : image.chunks)
            ids += FormatText("%s0x%08X", ids.empty() ? "" : ", ", c.id);
        return Refuse(
            kChunkNotFound,
            FormatText("the image holds the chunks %s; none has the id 0x%08X of the box's "
                       "chunk %d. Choose an image that holds it, or raw data for it.",
                       ids.c_str(), chunk.id, row));
    }
    // Compared wide: a size of 2 GiB or more must not pass as negative.
    if (size > capacity) {
        return Refuse(
            WithCapacity(kImageChunkTooLarge, static_cast<uint32_t>(capacity)),
            FormatText("the image's chunk takes 0x%08X bytes; the box's area for it holds "
                       "0x%08X. Use an image made for this box.",
                       size, static_cast<uint32_t>(capacity)));
    }
    // A null box version is compared as 16 zero bytes.
    static const uint8_t kNoBootVersion[16] = {};
    const uint8_t* boot = bootVersion16 ? bootVersion16 : kNoBootVersion;
    // Unlike SameBootText, this compares exactly 8 raw bytes and does not stop at a NUL.
    if (std::memcmp(boot, imageBoot, 8) != 0) {
        bool hasBoot = false;
        // Only chooses the wording of the reason; both cases refuse.
        for (const ImageChunkReport& c : image.chunks) hasBoot = hasBoot || c.id == kBootLoaderId;
        const std::string box = Quoted(reinterpret_cast<const char*>(boot));
        return Refuse(kBootVersionRefused,
                      hasBoot ? "the image's boot loader is version " +
                                    Quoted(reinterpret_cast<const char*>(imageBoot)) +
                                    ", the box's is " + box +
                                    "; their first 8 bytes must match. Use an image made for "
                                    "this boot loader."
                              : "the image has no boot loader chunk to compare with the box's (" +
                                    box + "). Use an image that holds the boot loader.");
    }
    ChunkCheckResult result;
    result.accepted = true;
    // The size fits int32 because it passed size <= capacity, and the caller limits capacity to
    // INT32_MAX. hasHeader 1 marks data that carries its own chunk header from the image.
    result.fileOffset = static_cast<int32_t>(position);
    result.length = static_cast<int32_t>(size);
    result.hasHeader = 1;
    return result;
}

}  // namespace

bool CheckFileReadable(const std::string& path, int64_t* length, std::string* error) {
    // Both pointers are dereferenced, so neither may be null.
    return FileLength(path, *length, *error);
}

ChunkCheckResult CheckChunkFile(int operateMode, int row, const std::string& path,
                                const ChunkTable& table, const uint8_t* bootVersion16) {
    ChunkCheckResult result;
    if (operateMode == kOperateDump) {
        // The path names a file to be written: nothing to check.
        result.accepted = true;
        return result;
    }

    int64_t fileLength = 0;
    std::string openError;
    if (!FileLength(path, fileLength, openError)) return Refuse(openError);

    // The whole-image row skips the row bounds check below, which would otherwise reject it.
    if (row == kWholeImageRow) return CheckWholeImage(path, fileLength, table);

    // The row must be below both the reported count and the array's capacity.
    if (row < 0 || static_cast<uint32_t>(row) >= table.count || row >= kChunkTableCapacity) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "The box has no chunk %d. Connect again to read its chunk table.", row);
        return Refuse(text);
    }
    // An empty file, or one too long for the int32 length in the result, is refused with an empty
    // message.
    if (fileLength <= 0 || fileLength > INT32_MAX) return Refuse("");

    const ChunkInfo& chunk = table.chunks[row];
    // Wide; an area that cannot hold a header or that a signed size cannot reach takes nothing.
    const uint64_t capacity = ChunkSize(chunk);
    if (capacity < kChunkHeaderSize || capacity > INT32_MAX) {
        return Refuse(
            FormatText("The box reports chunk %d with an area of %llu bytes, which cannot "
                       "hold a chunk. Connect again; if it stays, the box's chunk table "
                       "is damaged.",
                       row, static_cast<unsigned long long>(capacity)));
    }
    // Safe to cast: capacity is at most INT32_MAX here.
    const int64_t signedCapacity = static_cast<int64_t>(capacity);

    const ImageReport image = InspectImageFile(path);
    // Only a valid image is searched for the row's chunk. A file that is not one falls through to
    // the damaged-image and raw checks.
    if (image.valid) return CheckImageForChunk(path, image, row, chunk, capacity, bootVersion16);
    // Headers that chain make the file an image: a damaged one is refused, never sent as
    // raw data under a fresh CRC.
    if (LooksLikeImageFile(path.c_str())) {
        return Refuse(kChunkNotFound, image.error +
                                          ". The file is a damaged image, not raw data; nothing "
                                          "was sent. Use an intact copy of the image.");
    }

    // A raw boot loader file holds its own header area; other raw files get one put in front.
    if (fileLength + kChunkHeaderSize > signedCapacity &&
        (ChunkTypeOf(chunk.id) != CHUNK_BOOTLOADER || fileLength > signedCapacity)) {
        // Reached when raw data plus its header overflows the area. A boot loader file is refused
        // only if it alone exceeds the area. With an area of 0x1000, other raw data fits up to
        // 0x1000 − kChunkHeaderSize bytes, and boot loader data up to 0x1000.
        return Refuse(WithCapacity(kRawFileTooLarge, static_cast<uint32_t>(capacity)),
                      FormatText("the file holds %lld bytes%s. Use a smaller file.",
                                 static_cast<long long>(fileLength),
                                 ChunkTypeOf(chunk.id) == CHUNK_BOOTLOADER
                                     ? ""
                                     : ", and the 128-byte header put in front of raw data needs "
                                       "room too"));
    }
    // Raw data is sent from offset 0 for its whole length. hasHeader 0 marks that it has no header
    // of its own.
    result.accepted = true;
    result.fileOffset = 0;
    result.length = static_cast<int32_t>(fileLength);
    result.hasHeader = 0;
    return result;
}
