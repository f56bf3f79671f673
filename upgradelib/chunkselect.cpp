#include "chunkselect.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr char kWholeImageRefused[] = "Bootloader or Maincode version not compatible.";
constexpr char kChunkNotFound[] = "could not find corresponding chunk.";
constexpr char kImageChunkTooLarge[] =
    "Select bin File chunk size large than Slave chunk size \n Chunk size: 0x%08X";
constexpr char kBootVersionRefused[] = "Bootloader version not compatible.";
constexpr char kRawFileTooLarge[] = "Select File large than Slave chunk size \n Chunk size: 0x%08X";

ChunkCheckResult Refuse(std::string message) {
    ChunkCheckResult r;
    r.message = std::move(message);
    return r;
}

std::string WithCapacity(const char* format, uint32_t capacity) {
    char text[128];
    std::snprintf(text, sizeof text, format, capacity);
    return text;
}

// Opens the file only to learn that it is readable and how long it is.
bool FileLength(const std::string& path, int64_t& length, std::string& error) {
    struct stat st {};
    if (path.empty()) {
        error = "No file was chosen. Choose a file for this row.";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || fstat(fileno(f), &st) != 0) {
        error = "Cannot open " + path + ": " + std::strerror(errno) +
                ". Check that the file exists and is readable, then choose it again.";
        if (f) std::fclose(f);
        return false;
    }
    std::fclose(f);
    if (S_ISDIR(st.st_mode)) {
        error = "Cannot open " + path + ": " + std::strerror(EISDIR) + ". Choose a file.";
        return false;
    }
    length = static_cast<int64_t>(st.st_size);
    return true;
}

// Text up to 8 characters, ending at the first NUL, bytes compared unsigned.
bool SameBootText(const char* a, const char* b) {
    for (int i = 0; i < 8; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return false;
        if (x == 0) return true;
    }
    return true;
}

bool WholeImageCompatible(const std::string& path, const ChunkTable& table) {
    std::vector<ChunkInfo> headers;
    if (!ReadAllImageHeaders(path.c_str(), headers)) return false;
    const uint32_t count = table.count < static_cast<uint32_t>(kChunkTableCapacity)
                               ? table.count
                               : kChunkTableCapacity;
    for (const ChunkInfo& file : headers) {
        if (file.id != kBootLoaderId) continue;
        for (uint32_t i = 0; i < count; ++i) {
            const ChunkInfo& box = table.chunks[i];
            if (box.id == kBootLoaderId && !SameBootText(box.version, file.version)) return false;
        }
    }
    return true;
}

}  // namespace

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

    if (row == kWholeImageRow) {
        if (!WholeImageCompatible(path, table)) return Refuse(kWholeImageRefused);
        result.accepted = true;
        return result;
    }

    if (row < 0 || static_cast<uint32_t>(row) >= table.count || row >= kChunkTableCapacity) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "The box has no chunk %d. Connect again to read its chunk table.", row);
        return Refuse(text);
    }
    if (fileLength <= 0 || fileLength > INT32_MAX) return Refuse("");

    const ChunkInfo& chunk = table.chunks[row];
    const uint32_t capacity = ChunkSize(chunk);
    // Signed like the box's own rule: a capacity of 2 GiB or more takes no file.
    const int64_t signedCapacity = static_cast<int32_t>(capacity);

    if (ValidateImageFile(path.c_str())) {
        uint8_t imageBoot[16];
        std::memset(imageBoot, 0xFF, sizeof imageBoot);
        uint32_t position = 0, size = 0;
        if (!FindImageChunk(path.c_str(), chunk.id, position, size, imageBoot)) {
            return Refuse(kChunkNotFound);
        }
        // Compared wide: a size of 2 GiB or more must not pass as negative.
        if (static_cast<int64_t>(size) > signedCapacity) {
            return Refuse(WithCapacity(kImageChunkTooLarge, capacity));
        }
        static const uint8_t kNoBootVersion[16] = {};
        const uint8_t* boot = bootVersion16 ? bootVersion16 : kNoBootVersion;
        if (std::memcmp(boot, imageBoot, 8) != 0) return Refuse(kBootVersionRefused);
        result.accepted = true;
        result.fileOffset = static_cast<int32_t>(position);
        result.length = static_cast<int32_t>(size);
        result.hasHeader = 1;
        return result;
    }

    // A raw boot loader file holds its own header area; other raw files get one put in front.
    if (fileLength + kChunkHeaderSize > signedCapacity &&
        (ChunkTypeOf(chunk.id) != CHUNK_BOOTLOADER || fileLength > signedCapacity)) {
        return Refuse(WithCapacity(kRawFileTooLarge, capacity));
    }
    result.accepted = true;
    result.fileOffset = 0;
    result.length = static_cast<int32_t>(fileLength);
    result.hasHeader = 0;
    return result;
}
