// The files chosen for the next job, row by row: the whole image (row -1) or
// one file per chunk of the box's table.
#include <algorithm>

#include "SessionGlobals.h"
#include "UpgradeProcess.h"

void CUpgradeProcess::ClearSelection() {
    // Clears entry 0 through the last chunk's entry: with 3 chunks, last is 3 + 1 = 4 and entries
    // 0..4 are cleared. The clamp keeps last inside the array.
    int last = std::min<int>(
        static_cast<int>(std::min<uint32_t>(g_chunkTable.count, kChunkTableCapacity)) + 1,
        kSelectionEntries - 1);
    for (int i = 0; i <= last; ++i) selection_[i] = ChunkSelection{};
}

ChunkSelection* CUpgradeProcess::SelectionFor(int row) {
    const int entry = row + 2;  // entry 1 is the whole image, entry i + 2 chunk i
    // Rows below the whole-image row, or past the array, get nullptr; entry 0 is never handed out.
    if (row < kWholeImageRow || entry >= kSelectionEntries) return nullptr;
    return &selection_[entry];
}

const ChunkSelection* CUpgradeProcess::SelectionFor(int row) const {
    return const_cast<CUpgradeProcess*>(this)->SelectionFor(row);
}

bool CUpgradeProcess::AttachFile(int row, const std::string& path, const ChunkCheckResult& check) {
    ChunkSelection* entry = SelectionFor(row);
    if (!entry) return false;
    if (row == kWholeImageRow) {
        // A whole image replaces any per-chunk choice, so every chunk row is emptied first.
        for (int i = 0; i < kChunkTableCapacity; ++i) DetachFile(i);
    }
    *entry = ChunkSelection{};
    entry->path = path;
    // Only chunk rows outside dump mode keep where the chunk lies in the file; a dump needs just
    // the path.
    if (row != kWholeImageRow && operateMode_ != kOperateDump) {
        entry->fileOffset = check.fileOffset;
        entry->length = check.length;
        entry->hasHeader = check.hasHeader;
    }
    return true;
}

void CUpgradeProcess::DetachFile(int row) {
    if (ChunkSelection* entry = SelectionFor(row)) *entry = ChunkSelection{};
}

bool CUpgradeProcess::AnyFileAttached() const {
    const int count = static_cast<int>(std::min<uint32_t>(g_chunkTable.count, kChunkTableCapacity));
    // Checks the whole-image row and one row per chunk the table holds, capped at its capacity.
    for (int row = kWholeImageRow; row < count; ++row) {
        const ChunkSelection* entry = SelectionFor(row);
        if (entry && !entry->path.empty()) return true;
    }
    return false;
}
