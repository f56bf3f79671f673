// The job worker's body: upgrade (whole image or per chunk) and dump.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "UpgradeProcess.h"
#include "crc32.h"
#include "operations.h"
#include "platform/clock.h"

extern std::atomic<uint32_t> g_burnTotal;

namespace {

constexpr UpgradeStatus kGenericError = 1;
constexpr UpgradeStatus kUserCanceled = 6;
constexpr UpgradeStatus kFileNotOpen = 36;
constexpr UpgradeStatus kReadFileError = 37;
constexpr UpgradeStatus kWriteFileError = 38;
constexpr UpgradeStatus kMallocError = 39;

std::string Format(const char* format, const std::string& value) {
    char text[256];
    snprintf(text, sizeof(text), format, value.c_str());
    return text;
}

void Sleep(uint32_t ms) {
    platform::GetClock().SleepMs(ms);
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
        return kGenericError;
    }
    g_burnTotal.store(0);

    PostStatus("Send Address..", 1);
    UpgradeStatus result = SetAddress(0);
    if (result != 0) return result;

    if (whole) {
        result = DownloadAll(selection_[kWholeImageEntry].path);
        Sleep(1000);
    } else {
        result = DownloadChunks();
    }
    if (result != 0) return result;
    // Last point of return: a cancel requested before the burn must not burn.
    if (OnCancelPoll() == 1) return kUserCanceled;

    OnProgress(0);
    PostStatus("Burn Flash, DO NOT power off!", 1);
    Post(WM_APP_BURN_START, 0, 0);
    state_.store(STATE_BURNING);
    result = Burn(g_burnTotal.load(), &CUpgradeProcess::OnProgress);
    Reboot();
    return result;
}

UpgradeStatus CUpgradeProcess::RunDump() {
    if (!selection_[kWholeImageEntry].path.empty())
        return DumpAll(selection_[kWholeImageEntry].path);
    const ChunkTable& table = GetChunkTable();
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkSelection& entry = selection_[i + 2];
        if (entry.path.empty()) continue;
        UpgradeStatus result = DumpChunk(static_cast<int>(i), entry.path);
        if (result != 0) return result;
    }
    return 0;
}

UpgradeStatus CUpgradeProcess::DownloadAll(const std::string& path) {
    PostStatus("Download All Chunk", 1);
    File file(fopen(path.c_str(), "rb"));
    if (!file) {
        PostStatus("Cannot open image " + path + ": " + strerror(errno) + "\r\n", 0);
        return kFileNotOpen;
    }
    if (fseeko(file.get(), 0, SEEK_END) != 0) return kReadFileError;
    off_t size = ftello(file.get());
    if (size < 0 || size > INT32_MAX) {
        PostStatus("Image " + path + " is too large to send.\r\n", 0);
        return kReadFileError;
    }
    g_burnTotal.store(static_cast<uint32_t>(size));

    std::vector<uint8_t> buffer;
    try {
        buffer.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return kMallocError;
    }
    rewind(file.get());
    if (fread(buffer.data(), 1, buffer.size(), file.get()) != buffer.size()) {
        PostStatus("Cannot read image " + path + " completely.\r\n", 0);
        return kReadFileError;
    }
    file.reset();
    return Transfer(buffer.data(), static_cast<int32_t>(size), &CUpgradeProcess::OnProgress,
                    &CUpgradeProcess::OnCancelPoll);
}

UpgradeStatus CUpgradeProcess::DownloadChunks() {
    ChunkTable& table = GetChunkTable();
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i)
        table.chunks[i].selected = selection_[i + 2].path.empty() ? 0 : 1;

    UpgradeStatus result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkInfo& chunk = table.chunks[i];
        const std::string name = ChunkText(chunk.name);
        if (!chunk.selected) {
            // The user database goes back to the start of its area, whatever the box says.
            uint32_t destination = chunk.id == kUserDatabaseId ? 0 : chunk.offset;
            PostStatus(Format("Move Chunk:%s", name), 1);
            result = MoveChunk(chunk.id, destination);
            if (result != 0) return result;
        } else {
            PostStatus(Format("Download Chunk:%s", name), 1);
            result = DownloadChunk(static_cast<int>(i));
            Sleep(500);
            if (result != 0) return result;
        }
    }
    return result;
}

UpgradeStatus CUpgradeProcess::DownloadChunk(int index) {
    const ChunkTable& table = GetChunkTable();
    if (index < 0 ||
        static_cast<uint32_t>(index) >= std::min<uint32_t>(table.count, kChunkTableCapacity))
        return kGenericError;
    const ChunkInfo& chunk = table.chunks[index];
    const ChunkSelection& entry = selection_[index + 2];
    const std::string name = ChunkText(chunk.name);

    const uint32_t size = ChunkSize(chunk);
    g_burnTotal.fetch_add(size);
    if (size < kChunkHeaderSize || size > INT32_MAX) {
        char line[256];
        snprintf(line, sizeof(line),
                 "\r\n->Error:the box reports chunk %s with an area of %u bytes, which cannot "
                 "hold a chunk; reconnect and check the box.\r\n",
                 name.c_str(), size);
        PostStatus(line, 0);
        return kGenericError;
    }

    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size, 0xFF);
    } catch (const std::bad_alloc&) {
        return kMallocError;
    }

    File file(fopen(entry.path.c_str(), "rb"));
    if (!file) {
        PostStatus(
            "Cannot open " + entry.path + " for chunk " + name + ": " + strerror(errno) + "\r\n",
            0);
        return kFileNotOpen;
    }

    uint32_t write = 0;
    bool patchCrc = false;
    const int type = ChunkTypeOf(chunk.id);
    if (!entry.hasHeader && type != CHUNK_BOOTLOADER) {
        BuildChunkHeader(chunk, buffer.data());
        write = kChunkHeaderSize;
        if (chunk.crc != kNoCrcMarker) patchCrc = true;
    }

    // The file may have changed since it was checked; never write past the area.
    if (entry.fileOffset < 0 || entry.length < 0 ||
        static_cast<uint64_t>(write) + static_cast<uint32_t>(entry.length) > size) {
        char line[512];
        snprintf(line, sizeof(line),
                 "\r\n->Error:%d bytes of %s do not fit chunk %s (%u bytes); choose the file "
                 "again.\r\n",
                 entry.length, entry.path.c_str(), name.c_str(), size);
        PostStatus(line, 0);
        return kReadFileError;
    }
    if (fseeko(file.get(), entry.fileOffset, SEEK_SET) != 0 ||
        fread(buffer.data() + write, 1, static_cast<size_t>(entry.length), file.get()) !=
            static_cast<size_t>(entry.length)) {
        PostStatus("Cannot read " + entry.path + " for chunk " + name +
                       " completely; was it changed after it was chosen?\r\n",
                   0);
        return kReadFileError;
    }
    file.reset();

    if (entry.hasHeader) {
        // Chain the image's own header into the box's layout.
        PutUint32BE(buffer.data() + 8, chunk.offset);
    } else if (type == CHUNK_BOOTLOADER) {
        StampChunkHeader(chunk, buffer.data());
    }
    if (patchCrc) {
        const uint32_t length = static_cast<uint32_t>(entry.length) + 0x70;
        PutUint32BE(buffer.data() + 4, length);
        PutUint32BE(buffer.data() + 12, Crc32(kCrcStart, buffer.data() + 16, length));
    }

    Sleep(100);
    return Transfer(buffer.data(), static_cast<int32_t>(size), &CUpgradeProcess::OnProgress,
                    &CUpgradeProcess::OnCancelPoll);
}

UpgradeStatus CUpgradeProcess::DumpAll(const std::string& path) {
    PostStatus("Dump All Chunk", 1);
    return DumpToFile(path, 0, 0);
}

UpgradeStatus CUpgradeProcess::DumpChunk(int index, const std::string& path) {
    const ChunkTable& table = GetChunkTable();
    if (index < 0 ||
        static_cast<uint32_t>(index) >= std::min<uint32_t>(table.count, kChunkTableCapacity))
        return kGenericError;
    PostStatus(Format("Dump Chunk: %s ", ChunkText(table.chunks[index].name)), 1);
    uint32_t start = 0, length = 0;
    if (!ChunkDumpRange(table, static_cast<uint32_t>(index), start, length)) return kGenericError;
    return DumpToFile(path, start, length);
}

UpgradeStatus CUpgradeProcess::DumpToFile(const std::string& path, uint32_t start,
                                          uint32_t length) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDumpBufferSize]);
    if (!buffer) return kMallocError;

    int32_t total = 0;
    UpgradeStatus result = Dump(buffer.get(), kDumpBufferSize, total, &CUpgradeProcess::OnProgress,
                                &CUpgradeProcess::OnCancelPoll, start, length);
    if (result != 0 || total <= 0) return result;
    const size_t count = std::min<size_t>(static_cast<size_t>(total), kDumpBufferSize);

    // Write beside the target and rename, so a failed write never leaves a
    // truncated file under the name the user asked for.
    static std::atomic<unsigned> serial{0};
    std::string dir = ".", base = path;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    char suffix[64];
    snprintf(suffix, sizeof(suffix), ".tmp-%d-%u", static_cast<int>(getpid()), serial++);
    const std::string temp = dir + "/." + base + suffix;

    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        PostStatus("Cannot create " + path + ": " + strerror(errno) + "\r\n", 0);
        return kFileNotOpen;
    }
    const uint8_t* p = buffer.get();
    size_t left = count;
    int error = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (!error && fsync(fd) != 0 && errno != EINVAL) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(temp.c_str());
        PostStatus("Cannot write " + path + ": " + strerror(error) + "\r\n", 0);
        return kWriteFileError;
    }
    return 0;
}
