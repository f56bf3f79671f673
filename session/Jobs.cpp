// The job worker's body: upgrade (whole image or per chunk) and dump.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "SessionGlobals.h"
#include "UpgradeProcess.h"
#include "chunkbuffer.h"
#include "chunkimage.h"
#include "filewrite.h"
#include "link.h"
#include "operations.h"
#include "status.h"
#include "textformat.h"

namespace {

void Sleep(uint32_t ms) {
    WaitMs(ms);
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

UpgradeStatus CUpgradeProcess::RunUpgrade() {
    const bool whole = !selection_[kWholeImageEntry].path.empty();
    ChunkTable& table = GetChunkTable();
    if (!whole && table.droppedRecords > 0) {
        // Chunks the table could not hold would be neither moved nor sent.
        PostStatus(
            "\r\n->Error:the box reports more chunks than this program holds; "
            "upgrade it with a whole image instead.\r\n",
            0);
        return STATUS_GENERIC_ERROR;
    }
    g_burnTotal.store(0);

    BeginStep(StepKind::Address);
    PostStatus("Send Address..", 1);
    UpgradeStatus result = SetAddress(0);
    if (result != STATUS_SUCCESS) return result;

    if (whole) {
        result = DownloadAll(selection_[kWholeImageEntry].path);
        Sleep(1000);
    } else {
        result = DownloadChunks();
    }
    if (result != STATUS_SUCCESS) return result;
    // Last point of return: a cancel requested before the burn must not burn.
    if (OnCancelPoll() == 1) return STATUS_USER_CANCELED;

    OnProgress(0);
    BeginStep(StepKind::Burn, -1, g_burnTotal.load());
    PostStatus("Burn Flash, DO NOT power off!", 1);
    Post(WM_APP_BURN_START, 0, 0);
    burnStarted_.store(true);
    state_.store(STATE_BURNING);
    // Never cancelled: past the stall limit of silence the tool only stops waiting.
    SetLineSilenceLimit(stallLimitMs_.load());
    result = Burn(g_burnTotal.load(), &CUpgradeProcess::OnProgress);
    const bool silent = LineWentSilent();
    SetLineSilenceLimit(0);
    if (silent && result != STATUS_SUCCESS) {
        // Whatever the cut-short waits made of it, the box just went quiet; and a
        // box that may still be burning must not be told to reboot.
        stalled_ = true;
        return STATUS_READ_TIMEOUT;
    }
    const StepKind burnStep = step_;
    BeginStep(StepKind::Reboot);
    Reboot();
    // A failed burn is the burn's failure, not the reboot's.
    if (result != STATUS_SUCCESS) step_ = burnStep;
    return result;
}

UpgradeStatus CUpgradeProcess::RunDump() {
    if (!selection_[kWholeImageEntry].path.empty())
        return DumpAll(selection_[kWholeImageEntry].path);
    const ChunkTable& table = GetChunkTable();
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkSelection& entry = *SelectionFor(static_cast<int>(i));
        if (entry.path.empty()) continue;
        UpgradeStatus result = DumpChunk(static_cast<int>(i), entry.path);
        if (result != STATUS_SUCCESS) return result;
    }
    return STATUS_SUCCESS;
}

UpgradeStatus CUpgradeProcess::DownloadAll(const std::string& path) {
    std::error_code sizeError;
    const uintmax_t expected = std::filesystem::file_size(path, sizeError);
    BeginStep(StepKind::Download, -1, sizeError ? 0 : static_cast<uint64_t>(expected));
    PostStatus("Download All Chunk", 1);
    File file(fopen(path.c_str(), "rb"));
    if (!file) {
        PostStatus("Cannot open image " + path + ": " + strerror(errno) + "\r\n", 0);
        return STATUS_FILE_NOT_OPEN;
    }
    if (fseeko(file.get(), 0, SEEK_END) != 0) return STATUS_READ_FILE_DATA_ERROR;
    off_t size = ftello(file.get());
    if (size < 0 || size > INT32_MAX) {
        PostStatus("Image " + path + " is too large to send.\r\n", 0);
        return STATUS_READ_FILE_DATA_ERROR;
    }
    g_burnTotal.store(static_cast<uint32_t>(size));

    std::vector<uint8_t> buffer;
    try {
        buffer.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return STATUS_MALLOC_ERROR;
    }
    rewind(file.get());
    if (fread(buffer.data(), 1, buffer.size(), file.get()) != buffer.size()) {
        PostStatus("Cannot read image " + path + " completely.\r\n", 0);
        return STATUS_READ_FILE_DATA_ERROR;
    }
    file.reset();
    // The file may have changed since it was checked: send only bytes that still validate.
    const ImageReport image = InspectImageBytes(buffer.data(), buffer.size());
    if (!image.valid) {
        PostStatus("Image " + path + " no longer checks out; was it changed after it was chosen? " +
                       image.error + "\r\n",
                   0);
        return STATUS_READ_FILE_DATA_ERROR;
    }
    return Transfer(buffer.data(), static_cast<int32_t>(size), &CUpgradeProcess::OnProgress,
                    &CUpgradeProcess::OnCancelPoll);
}

UpgradeStatus CUpgradeProcess::DownloadChunks() {
    ChunkTable& table = GetChunkTable();
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i)
        table.chunks[i].selected = SelectionFor(static_cast<int>(i))->path.empty() ? 0 : 1;

    UpgradeStatus result = STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkInfo& chunk = table.chunks[i];
        const std::string name = ChunkText(chunk.name);
        if (!chunk.selected) {
            // The user database goes back to the start of its area, whatever the box says.
            uint32_t destination = chunk.id == kUserDatabaseId ? 0 : chunk.offset;
            BeginStep(StepKind::Move, static_cast<int>(i));
            PostStatus(FormatText("Move Chunk:%s", name.c_str()), 1);
            result = MoveChunk(chunk.id, destination);
            if (result != STATUS_SUCCESS) return result;
        } else {
            BeginStep(StepKind::Download, static_cast<int>(i), ChunkSize(chunk));
            PostStatus(FormatText("Download Chunk:%s", name.c_str()), 1);
            result = DownloadChunk(static_cast<int>(i));
            Sleep(500);
            if (result != STATUS_SUCCESS) return result;
        }
    }
    return result;
}

UpgradeStatus CUpgradeProcess::DownloadChunk(int index) {
    const ChunkTable& table = GetChunkTable();
    if (index < 0 ||
        static_cast<uint32_t>(index) >= std::min<uint32_t>(table.count, kChunkTableCapacity))
        return STATUS_GENERIC_ERROR;
    const ChunkInfo& chunk = table.chunks[index];
    const ChunkSelection& entry = *SelectionFor(index);
    const std::string name = ChunkText(chunk.name);

    // Wide: a length near 4 GiB must not wrap to an area of a few bytes.
    const uint64_t size = ChunkSize(chunk);
    if (size < kChunkHeaderSize || size > INT32_MAX) {
        char line[256];
        snprintf(line, sizeof(line),
                 "\r\n->Error:the box reports chunk %s with an area of %llu bytes, which cannot "
                 "hold a chunk; reconnect and check the box.\r\n",
                 name.c_str(), static_cast<unsigned long long>(size));
        PostStatus(line, 0);
        return STATUS_GENERIC_ERROR;
    }
    g_burnTotal.fetch_add(static_cast<uint32_t>(size));

    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size, 0xFF);
    } catch (const std::bad_alloc&) {
        return STATUS_MALLOC_ERROR;
    }

    File file(fopen(entry.path.c_str(), "rb"));
    if (!file) {
        PostStatus(
            "Cannot open " + entry.path + " for chunk " + name + ": " + strerror(errno) + "\r\n",
            0);
        return STATUS_FILE_NOT_OPEN;
    }

    const uint32_t write = BeginChunkBuffer(chunk, entry.hasHeader != 0, buffer.data());

    // The file may have changed since it was checked; never write past the area,
    // and never send a chunk image smaller than its own header.
    if (entry.fileOffset < 0 || entry.length < 0 ||
        (entry.hasHeader && static_cast<uint32_t>(entry.length) < kChunkHeaderSize) ||
        static_cast<uint64_t>(write) + static_cast<uint32_t>(entry.length) > size) {
        char line[512];
        snprintf(line, sizeof(line),
                 "\r\n->Error:%d bytes of %s do not fit chunk %s (%u bytes); choose the file "
                 "again.\r\n",
                 entry.length, entry.path.c_str(), name.c_str(), static_cast<uint32_t>(size));
        PostStatus(line, 0);
        return STATUS_READ_FILE_DATA_ERROR;
    }
    if (fseeko(file.get(), entry.fileOffset, SEEK_SET) != 0 ||
        fread(buffer.data() + write, 1, static_cast<size_t>(entry.length), file.get()) !=
            static_cast<size_t>(entry.length)) {
        PostStatus("Cannot read " + entry.path + " for chunk " + name +
                       " completely; was it changed after it was chosen?\r\n",
                   0);
        return STATUS_READ_FILE_DATA_ERROR;
    }
    file.reset();

    FinishChunkBuffer(chunk, entry.hasHeader != 0, static_cast<uint32_t>(entry.length),
                      buffer.data());

    Sleep(100);
    return Transfer(buffer.data(), static_cast<int32_t>(size), &CUpgradeProcess::OnProgress,
                    &CUpgradeProcess::OnCancelPoll);
}

UpgradeStatus CUpgradeProcess::DumpAll(const std::string& path) {
    BeginStep(StepKind::Dump);
    PostStatus("Dump All Chunk", 1);
    return DumpToFile(path, 0, 0);
}

UpgradeStatus CUpgradeProcess::DumpChunk(int index, const std::string& path) {
    const ChunkTable& table = GetChunkTable();
    if (index < 0 ||
        static_cast<uint32_t>(index) >= std::min<uint32_t>(table.count, kChunkTableCapacity))
        return STATUS_GENERIC_ERROR;
    uint32_t start = 0, length = 0;
    const bool known = ChunkDumpRange(table, static_cast<uint32_t>(index), start, length);
    BeginStep(StepKind::Dump, index, known ? length : 0);
    PostStatus(FormatText("Dump Chunk: %s ", ChunkText(table.chunks[index].name).c_str()), 1);
    if (!known) {
        PostStatus("\r\n->Error:the box reports chunk " + ChunkText(table.chunks[index].name) +
                       " (or one before it) with an area smaller than a chunk header, or past "
                       "4 GiB; it cannot be dumped. Reconnect and check the box.\r\n",
                   0);
        return STATUS_GENERIC_ERROR;
    }
    return DumpToFile(path, start, length);
}

UpgradeStatus CUpgradeProcess::DumpToFile(const std::string& path, uint32_t start,
                                          uint32_t length) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDumpBufferSize]);
    if (!buffer) return STATUS_MALLOC_ERROR;

    int32_t total = 0;
    UpgradeStatus result = Dump(buffer.get(), kDumpBufferSize, total, &CUpgradeProcess::OnProgress,
                                &CUpgradeProcess::OnCancelPoll, start, length);
    if (result != STATUS_SUCCESS || total <= 0) return result;
    const size_t count = std::min<size_t>(static_cast<size_t>(total), kDumpBufferSize);

    // Through links, keeping the file's mode; never a partial file under the name.
    const platform::FileWriteResult written = platform::WriteWholeFile(path, buffer.get(), count);
    if (!written.ok()) {
        PostStatus(written.message + "\r\n", 0);
        return written.failure == platform::FileWriteResult::kCreate ? STATUS_FILE_NOT_OPEN
                                                                     : STATUS_WRITE_FILE_ERROR;
    }
    dumpBytes_ += count;
    LogWrittenFile(path, buffer.get(), count);
    return STATUS_SUCCESS;
}
