/*
 * Builds a JobPreview from the session's selection rows and the box's chunk table, reading at most
 * the chosen files and never the box. PreviewJob checks the whole-image row first, and a path
 * there decides the preview. An upgrade reads that image's chunk headers and lists each one as
 * sent. Any other mode lists every table chunk as read. Without a whole image, PreviewChunks walks
 * the table and classifies each chunk by its own row. Both helpers add to totalBytes and
 * chosenCount on the one preview, and ChunkNames later joins the names of one action into readable
 * text.
 */
#include "JobPreview.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "UpgradeProcess.h"
#include "chunk.h"
#include "chunkselect.h"

namespace {

// Where a chunk header keeps its version text.
constexpr long kHeaderVersionAt = 32;
// The version field is read as 16 raw bytes and handed to ChunkText to become a string.
constexpr size_t kTextField = 16;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen is never passed to
// fclose.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// The version text of the chunk header at headerAt; false when it cannot be read.
bool ReadHeaderVersion(const std::string& path, int64_t headerAt, std::string* version) {
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    char field[kTextField] = {};
    // The field sits 32 bytes into the header: a header at file offset 0x100 gives a 16-byte read
    // at 0x120. A failed open, a failed seek or a short read returns false and leaves *version
    // untouched.
    if (!file || fseeko(file.get(), static_cast<off_t>(headerAt + kHeaderVersionAt), SEEK_SET) ||
        fread(field, 1, sizeof field, file.get()) != sizeof field)
        return false;
    *version = ChunkText(field);
    return true;
}

// Linear search returning the first table row with this id, or -1. The count is clamped to the
// capacity so a large reported count cannot index past the array.
int BoxIndexOf(const ChunkTable& table, uint32_t id) {
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        if (table.chunks[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

void PreviewWholeImage(const ChunkTable& table, JobPreview& preview) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(preview.path, error);
    // An unreadable size leaves totalBytes at 0, which means not known. The file's size stands for
    // the whole transfer, so per-chunk bytes below are not added to it.
    preview.totalBytes = error ? 0 : static_cast<uint64_t>(size);
    std::vector<ChunkInfo> headers;
    // Headers that cannot be read leave the preview with no chunks and chosenCount 0, but
    // totalBytes is kept.
    if (!ReadAllImageHeaders(preview.path.c_str(), headers)) return;
    for (const ChunkInfo& header : headers) {
        ChunkPreview chunk;
        // An image chunk the box lacks gets index -1 and keeps an empty boxVersion.
        chunk.index = BoxIndexOf(table, header.id);
        chunk.name = ChunkText(header.name);
        if (chunk.index >= 0) chunk.boxVersion = ChunkText(table.chunks[chunk.index].version);
        chunk.fileVersion = ChunkText(header.version);
        chunk.fileHasVersion = true;
        chunk.action = ChunkAction::Sent;
        chunk.bytes = ChunkSize(header);
        preview.chunks.push_back(std::move(chunk));
        ++preview.chosenCount;
    }
}

void PreviewChunks(CUpgradeProcess& session, const ChunkTable& table, JobPreview& preview) {
    const bool dump = preview.operateMode == kOperateDump;
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkInfo& info = table.chunks[i];
        const ChunkSelection& entry = *session.SelectionFor(static_cast<int>(i));
        // A dump reads only the chunks chosen; the others are not touched.
        if (dump && entry.path.empty()) continue;
        ChunkPreview chunk;
        chunk.index = static_cast<int>(i);
        chunk.name = ChunkText(info.name);
        chunk.boxVersion = ChunkText(info.version);
        chunk.path = entry.path;
        // A dump chunk whose range cannot be worked out still counts as chosen, with bytes 0.
        if (dump) {
            uint32_t start = 0, length = 0;
            chunk.action = ChunkAction::Read;
            if (ChunkDumpRange(table, i, start, length)) chunk.bytes = length;
        } else if (!entry.path.empty()) {
            chunk.action = ChunkAction::Sent;
            // The whole area goes on the line, padded after the file's bytes.
            chunk.bytes = ChunkSize(info);
            // Only a chunk image carries its own header. Raw data, or a header that cannot be
            // read, leaves fileHasVersion false.
            if (entry.hasHeader)
                chunk.fileHasVersion =
                    ReadHeaderVersion(entry.path, entry.fileOffset, &chunk.fileVersion);
        }
        // Kept chunks are still listed for display, but they add nothing to the totals.
        if (chunk.action != ChunkAction::Kept) {
            preview.totalBytes += chunk.bytes;
            ++preview.chosenCount;
        }
        preview.chunks.push_back(std::move(chunk));
    }
}

}  // namespace

JobPreview PreviewJob(CUpgradeProcess& session) {
    JobPreview preview;
    preview.operateMode = session.GetOperateMode();
    const ChunkTable& table = session.GetChunkTable();
    const ChunkSelection& whole = *session.SelectionFor(kWholeImageRow);
    // A whole-image path overrides every per-chunk row.
    if (!whole.path.empty()) {
        preview.wholeImage = true;
        preview.path = whole.path;
        // Only upgrade mode reads the image. Every other mode takes the branch below, which lists
        // each table chunk as read and leaves totalBytes at 0.
        if (preview.operateMode == kOperateUpgrade) {
            PreviewWholeImage(table, preview);
        } else {
            const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
            for (uint32_t i = 0; i < count; ++i) {
                ChunkPreview chunk;
                chunk.index = static_cast<int>(i);
                chunk.name = ChunkText(table.chunks[i].name);
                chunk.boxVersion = ChunkText(table.chunks[i].version);
                chunk.action = ChunkAction::Read;
                preview.chunks.push_back(std::move(chunk));
            }
            preview.chosenCount = static_cast<int>(count);
        }
        return preview;
    }
    PreviewChunks(session, table, preview);
    return preview;
}

std::string ChunkNames(const JobPreview& preview, ChunkAction action) {
    std::vector<std::string> names;
    for (const ChunkPreview& chunk : preview.chunks) {
        if (chunk.action == action) names.push_back(chunk.name);
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // Every gap gets ", " except the last, which gets " and ". For names a, b, c this gives
        // "a, b and c". No matching chunk gives "".
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}
