// Read-back: compare the box's flash with what an upgrade sent, or with files
// (the verify job). The flash is read through the dump while the box is still
// in its command loop: after the burn and before the reboot, so no second
// handshake is needed and the reading cannot race the box's own start-up.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "SessionGlobals.h"
#include "UpgradeProcess.h"
#include "operations.h"
#include "status.h"

namespace {

// Compares what the box's flash holds with the bytes a plan expects, and records each chunk that
// differs for the job's result. RunVerify builds a plan that reads the files and passes it to
// VerifyPlan. For each chunk, VerifyPlan builds the expected bytes, reads the same flash range
// through ReadFlash, and scans both with FindDifference. ReadFlash uses ranged dumps from protocol
// 0x20 up; below that it dumps the whole chain once into chainCopy_ and cuts every range from that
// copy while chainCopyValid_ is set. The outcome is left in differences_, verified_,
// comparedBytes_ and stepChunk_.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Reads source.length bytes from source.fileOffset; a negative length gives an empty buffer, and a
// file that is now shorter fails as a read error. error must point to a string.
UpgradeStatus ReadFileRange(const ChunkSource& source, std::vector<uint8_t>& out,
                            std::string* error) {
    std::unique_ptr<FILE, FileCloser> file(fopen(source.path.c_str(), "rb"));
    if (!file) {
        *error = "Cannot open " + source.path + " to verify against: " + strerror(errno) + "\r\n";
        return STATUS_FILE_NOT_OPEN;
    }
    out.assign(static_cast<size_t>(std::max<int32_t>(source.length, 0)), 0);
    if (fseeko(file.get(), source.fileOffset, SEEK_SET) != 0 ||
        fread(out.data(), 1, out.size(), file.get()) != out.size()) {
        *error =
            "Cannot read " + source.path + " completely; was it changed after it was chosen?\r\n";
        return STATUS_READ_FILE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

// The first difference in [from, to) and how many bytes differ; false when equal.
bool FindDifference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual,
                    size_t from, size_t to, uint32_t base, FlashDifference& d) {
    bool found = false;
    for (size_t i = from; i < to; ++i) {
        if (expected[i] == actual[i]) continue;
        // Only the first differing byte sets the address and the two values; each later one only
        // adds to the count. Example: expected 10 20 30, actual 10 21 31, base 0x1000 gives
        // 0x1001, sent 0x20, read 0x21, two bytes.
        if (!found) {
            d.flashAddress = base + static_cast<uint32_t>(i);
            d.sent = expected[i];
            d.read = actual[i];
            found = true;
        }
        ++d.differingBytes;
    }
    return found;
}

}  // namespace

UpgradeStatus CUpgradeProcess::RunVerify() {
    JobPlan plan;
    // inspectFiles is true, so the files are read and each chunk's action is known before any
    // flash is read.
    const UpgradeStatus result = PlanJob(plan, true);
    if (result != STATUS_SUCCESS) return result;
    return VerifyPlan(plan);
}

UpgradeStatus CUpgradeProcess::VerifyPlan(const JobPlan& plan) {
    differences_.clear();
    verified_ = false;
    comparedBytes_ = 0;
    size_t compared = 0;
    // Every mode but verify counts as an upgrade's read-back: the whole chunk is compared and
    // messages say "sent" rather than "file".
    const bool upgrade = operateMode_ != kOperateVerify;
    const ChunkTable& table = GetChunkTable();
    bool differs = false;
    for (const PlannedChunk& c : plan.chunks) {
        // Moved chunks are neither read back nor counted.
        if (c.action == PlanAction::kMoved) continue;
        std::vector<uint8_t> expected;
        std::string error;
        // A whole-image plan compares the file's bytes as they are; otherwise AssembleChunk builds
        // the chunk image from the table entry and the source.
        UpgradeStatus result =
            plan.wholeImage ? ReadFileRange(c.source, expected, &error)
                            : AssembleChunk(table.chunks[c.index], c.source, expected, &error);
        if (result != STATUS_SUCCESS) {
            if (!error.empty()) PostStatus(error, 0);
            return result;
        }
        // The step begins before the read, so a failure or stall inside ReadFlash is reported
        // against this chunk.
        BeginStep(StepKind::Verify, c.index, expected.size());
        PostStatus("Verify Chunk:" + c.name, 1);
        std::vector<uint8_t> actual;
        result = ReadFlash(c.flashAddress, static_cast<uint32_t>(expected.size()), actual);
        if (result != STATUS_SUCCESS) return result;

        FlashDifference d;
        d.chunk = c.index;
        d.id = c.id;
        d.name = c.name;
        d.notice = c.bootLoaderArea;
        // Without an upgrade, a raw file speaks only for its data: the header
        // and filler around it would be the tool's own.
        size_t from = 0, to = expected.size();
        // For a raw file of 100 bytes, only [kChunkHeaderSize, kChunkHeaderSize + 100) is
        // compared, clamped to the expected size; both bounds are clamped so that from never
        // exceeds to.
        if (!upgrade && !plan.wholeImage && !c.source.hasHeader &&
            ChunkTypeOf(c.id) != CHUNK_BOOTLOADER) {
            from = std::min<size_t>(kChunkHeaderSize, to);
            to = std::min<size_t>(from + static_cast<size_t>(std::max(c.source.length, 0)), to);
        }
        comparedBytes_ += to - from;
        ++compared;
        // A chunk that matches adds to the counts but gets no record and no line.
        if (!FindDifference(expected, actual, from, to, c.flashAddress, d)) continue;
        differences_.push_back(d);
        LogVerify(&d, compared, comparedBytes_);
        // A difference in the boot-loader area is recorded and shown as a notice but does not make
        // the job fail.
        differs = differs || !d.notice;
        char line[512];
        snprintf(line, sizeof(line),
                 "\r\n->%s:verify: chunk %d (%s) differs at flash 0x%08X: %s 0x%02X, read 0x%02X "
                 "(%u byte%s differ%s).%s\r\n",
                 d.notice ? "Notice" : "Error", d.chunk, d.name.c_str(), d.flashAddress,
                 upgrade ? "sent" : "file", d.sent, d.read, d.differingBytes,
                 d.differingBytes == 1 ? "" : "s", d.differingBytes == 1 ? "s" : "",
                 d.notice ? " A box may keep its own boot loader in a whole-image upgrade; this "
                            "is not counted as a failure."
                          : "");
        PostStatus(line, 0);
    }
    if (differs) {
        // The failure belongs to the first chunk that differs, not the last one read.
        for (const FlashDifference& d : differences_) {
            if (d.notice) continue;
            stepChunk_ = d.chunk;
            break;
        }
        PostStatus(upgrade ? "The flash does not hold what was sent: run the upgrade again; if "
                             "the difference stays, the box's flash may be worn.\r\n"
                           : "The box's flash differs from the given files: upgrade the box with "
                             "them if it should hold them.\r\n",
                   0);
        return STATUS_VERIFY_MISMATCH;
    }
    // verified_ is set even when notices were recorded, as long as no counted difference was
    // found.
    verified_ = true;
    LogVerify(nullptr, compared, comparedBytes_);
    PostStatus(upgrade ? "Verified: the flash holds what was sent.\r\n"
                       : "Verified: the flash holds the given files.\r\n",
               0);
    return STATUS_SUCCESS;
}

UpgradeStatus CUpgradeProcess::ReadFlash(uint32_t start, uint32_t length,
                                         std::vector<uint8_t>& out) {
    if (protocolVersion_ < 0x20) {
        // The stream form takes no range: the box sends its whole chain.
        if (!chainCopyValid_) {
            std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDumpBufferSize]);
            // The nothrow allocation returns null instead of throwing, which becomes
            // STATUS_MALLOC_ERROR.
            if (!buffer) return STATUS_MALLOC_ERROR;
            int32_t total = 0;
            const UpgradeStatus result =
                Dump(buffer.get(), kDumpBufferSize, total, &CUpgradeProcess::OnProgress,
                     &CUpgradeProcess::OnCancelPoll, 0, 0);
            if (result != STATUS_SUCCESS) return result;
            // total is clamped to [0, kDumpBufferSize] before the copy is made.
            chainCopy_.assign(buffer.get(),
                              buffer.get() + std::min<size_t>(std::max(total, 0), kDumpBufferSize));
            chainCopyValid_ = true;
        }
        // The sum is taken in 64 bits: 0xFFFFFF00 + 0x200 would wrap to 0x100 in 32 bits and
        // wrongly pass the check.
        if (uint64_t{start} + length > chainCopy_.size()) {
            char line[256];
            snprintf(line, sizeof(line),
                     "the box sent %zu bytes of its chunk chain, which end before flash 0x%08X + "
                     "%u; a box of this protocol reads no other part of its flash.",
                     chainCopy_.size(), start, length);
            PostError(line);
            return STATUS_DUMP_LENGTH_ERROR;
        }
        out.assign(chainCopy_.begin() + start, chainCopy_.begin() + start + length);
        return STATUS_SUCCESS;
    }
    try {
        // A huge length makes assign throw bad_alloc, which is turned into the status code here.
        out.assign(length, 0);
    } catch (const std::bad_alloc&) {
        return STATUS_MALLOC_ERROR;
    }
    int32_t total = 0;
    const UpgradeStatus result = Dump(out.data(), out.size(), total, &CUpgradeProcess::OnProgress,
                                      &CUpgradeProcess::OnCancelPoll, start, length);
    if (result != STATUS_SUCCESS) return result;
    // A short or negative count fails the read instead of comparing against zero filler left in
    // out.
    if (total < 0 || static_cast<uint32_t>(total) != length) {
        char line[256];
        snprintf(line, sizeof(line),
                 "asked for %u bytes of flash at 0x%08X, the box sent %d; check the box and run "
                 "again.",
                 length, start, total);
        PostError(line);
        return STATUS_DUMP_LENGTH_ERROR;
    }
    return STATUS_SUCCESS;
}
