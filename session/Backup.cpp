// --backup: before an upgrade replaces a chunk, its current content goes into
// a file that the chunk's row takes back (the user database above all: the
// customer's settings).
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "SessionGlobals.h"
#include "UpgradeProcess.h"
#include "status.h"

namespace {

// "4-userdb.bin": the index keeps names unique, the name makes it readable.
std::string BackupName(int index, const std::string& name) {
    std::string safe;
    for (char ch : name) {
        const unsigned char u = static_cast<unsigned char>(ch);
        safe += std::isalnum(u) || ch == '-' || ch == '_' || ch == '.' ? ch : '_';
    }
    if (safe.empty()) safe = "chunk";
    return std::to_string(index) + "-" + safe + ".bin";
}

// A chunk's content as a raw chunk file: the boot loader with its header
// area; any other chunk without the header and without the filler after the
// data its header counts, so that the header built around it again matches.
size_t RawLength(const ChunkInfo& chunk, size_t dumped) {
    constexpr uint32_t kHeaderTail = kChunkHeaderSize - 16;  // counted in `length`
    if (chunk.id == kBootLoaderId || chunk.length < kHeaderTail) return dumped;
    return std::min<size_t>(dumped, chunk.length - kHeaderTail);
}

}  // namespace

UpgradeStatus CUpgradeProcess::BackupChunks(const JobPlan& plan, const std::string& dir) {
    backups_.clear();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        PostError("cannot create the backup folder " + dir + ": " + ec.message() +
                  "; nothing was sent. Choose another folder.");
        return STATUS_FILE_NOT_OPEN;
    }
    const ChunkTable& table = GetChunkTable();
    for (int index : plan.replaced) {
        const ChunkInfo& chunk = table.chunks[index];
        const std::string name = ChunkText(chunk.name);
        uint32_t start = 0, length = 0;
        const bool known = ChunkDumpRange(table, static_cast<uint32_t>(index), start, length);
        BeginStep(StepKind::Backup, index, known ? length : 0);
        PostStatus("Backup Chunk:" + name, 1);
        if (!known) {
            PostError("chunk " + std::to_string(index) + " (" + name +
                      ") has no area that can be read; nothing was sent.");
            return STATUS_GENERIC_ERROR;
        }
        std::vector<uint8_t> bytes;
        UpgradeStatus result = ReadFlash(start, length, bytes);
        if (result != STATUS_SUCCESS) return result;
        const size_t keep = RawLength(chunk, bytes.size());
        const std::string path = (std::filesystem::path(dir) / BackupName(index, name)).string();
        result = WriteWholeFile(path, bytes.data(), keep);
        if (result != STATUS_SUCCESS) return result;
        backups_.push_back({index, name, path, keep});
        PostStatus("Saved chunk " + std::to_string(index) + " (" + name + ") in " + path +
                       "; give that file to the chunk to put it back.\r\n",
                   0);
    }
    return STATUS_SUCCESS;
}
