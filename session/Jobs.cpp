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

#include "Outcome.h"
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

// Packs the session's selection and options into a PlanRequest. chunkFiles gets one entry per
// table row, empty paths included, so a chunk's index matches its place in the vector. lineBytes
// and inspectFiles keep their defaults for the caller to set.
PlanRequest RequestFor(const CUpgradeProcess& process) {
    PlanRequest request;
    request.table = &g_chunkTable;
    request.image = process.SelectionFor(kWholeImageRow)->path;
    const uint32_t count = std::min<uint32_t>(g_chunkTable.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkSelection& e = *process.SelectionFor(static_cast<int>(i));
        request.chunkFiles.push_back({e.path, e.fileOffset, e.length, e.hasHeader != 0});
    }
    request.operateMode = process.GetOperateMode();
    const JobOptions& options = process.GetJobOptions();
    // Only an upgrade moves what the box holds; a verify compares every file.
    request.skipUnchanged = options.skipUnchanged && request.operateMode == kOperateUpgrade;
    request.fullFlash = options.fullFlash;
    // The version byte carries the major version in its high nibble, as DumpFlash prints it: 0x30
    // is 3.0, the first to take LZMA.
    request.compress = process.GetProtocolVersion() >= 0x30;
    return request;
}

}  // namespace

// Builds a plan without side effects. It posts nothing and does not touch lastPlan_, and any error
// is left in *error for the caller.
UpgradeStatus CUpgradeProcess::MakePlan(JobPlan& plan, bool lineBytes, std::string* error) const {
    PlanRequest request = RequestFor(*this);
    request.lineBytes = lineBytes;
    return BuildJobPlan(request, plan, error);
}

// On success it posts any fallback reason, logs the plan and stores a copy in lastPlan_ under
// resultMutex_. Only then is the sink told.
UpgradeStatus CUpgradeProcess::PlanJob(JobPlan& plan, bool inspectFiles) {
    PlanRequest request = RequestFor(*this);
    // Without an option that needs them, each file is read when it is sent, as
    // the prescribed sequence does.
    request.inspectFiles = inspectFiles;
    std::string error;
    const UpgradeStatus result = BuildJobPlan(request, plan, &error);
    if (result != STATUS_SUCCESS) {
        // An empty error means the status code says it all, so nothing is posted.
        if (!error.empty()) PostStatus(error, 0);
        return result;
    }
    if (!plan.fallback.empty())
        PostStatus("Sending the whole image: " + plan.fallback + ".\r\n", 0);
    LogPlan(plan);
    {
        std::lock_guard<std::mutex> lock(resultMutex_);
        lastPlan_ = plan;
    }
    if (SessionEvents* sink = events_.load()) sink->OnPlan(plan);
    return STATUS_SUCCESS;
}

// True when the burn stalled, or when the result is a silence and the port reported no I/O error
// of its own.
bool CUpgradeProcess::WentQuiet(UpgradeStatus result) const {
    // A box that stopped answering in the read-back would not hear a reboot
    // either: asking would only add its time-outs.
    return stalled_ || (IsSilence(result) && LastPortIoError().empty());
}

// Names the chosen chunks without reading any file. The status is ignored, and lastPlan_ takes
// whatever BuildJobPlan filled in, even on failure.
void CUpgradeProcess::PlanSelection() {
    PlanRequest request = RequestFor(*this);
    request.inspectFiles = false;
    JobPlan plan;
    std::string error;
    // A selection the job refuses is the job's to report; this only names its chunks.
    BuildJobPlan(request, plan, &error);
    std::lock_guard<std::mutex> lock(resultMutex_);
    lastPlan_ = plan;
}

UpgradeStatus CUpgradeProcess::RunUpgrade() {
    const JobOptions& options = jobOptions_;
    JobPlan plan;
    // Verify, skip-unchanged and backup need what inspection finds in the files. Without any of
    // them, files are first read when sent.
    const bool inspect = options.verify || options.skipUnchanged || !options.backupDir.empty();
    UpgradeStatus result = PlanJob(plan, inspect);
    if (result != STATUS_SUCCESS) return result;
    // The backup runs before anything is sent, so a failed backup ends the job with the box
    // unchanged.
    if (!options.backupDir.empty()) {
        result = BackupChunks(plan, options.backupDir);
        if (result != STATUS_SUCCESS) return result;
    }
    if (plan.NothingToSend()) return KeepFirmware(plan);

    result = SendAndBurn(plan);
    // Nothing burned, or a box that may still be burning: no read-back, no reboot.
    if (!burnStarted_.load() || stalled_) return result;
    if (result == STATUS_SUCCESS && options.verify) {
        // The flash is written: the read-back may be cancelled like any dump.
        state_.store(STATE_RUNNING);
        result = VerifyPlan(plan);
        if (WentQuiet(result)) return result;
    }
    return RebootKeeping(result);
}

UpgradeStatus CUpgradeProcess::RebootKeeping(UpgradeStatus result) {
    // BeginStep overwrites step_ and stepChunk_, so they are saved first. A success leaves the
    // reboot step current. Reboot's own outcome is ignored and result is passed through.
    const StepKind failedStep = step_;
    const int failedChunk = stepChunk_;
    BeginStep(StepKind::Reboot);
    Reboot();
    // A failed burn or verify is theirs, not the reboot's.
    if (result != STATUS_SUCCESS) {
        step_ = failedStep;
        stepChunk_ = failedChunk;
    }
    return result;
}

UpgradeStatus CUpgradeProcess::SendAndBurn(const JobPlan& plan) {
    // Reset here, then set by DownloadAll or added to by each DownloadChunk. Moved chunks add
    // nothing. Sent areas of 0x10000 and 0x20000 give a burn total of 0x30000.
    g_burnTotal.store(0);
    BeginStep(StepKind::Address);
    PostStatus("Send Address..", 1);
    UpgradeStatus result = SetAddress(0);
    if (result != STATUS_SUCCESS) return result;

    if (plan.wholeImage) {
        result = DownloadAll(plan.image);
        Sleep(1000);
    } else {
        result = DownloadChunks(plan);
    }
    if (result != STATUS_SUCCESS) return result;
    // Last point of return: a cancel requested before the burn must not burn.
    if (OnCancelPoll() == 1) return STATUS_USER_CANCELED;

    OnProgress(0);
    BeginStep(StepKind::Burn, -1, g_burnTotal.load());
    PostStatus("Burn Flash, DO NOT power off!", 1);
    Post(WM_APP_BURN_START, 0, 0);
    // Set before Burn is called, so even a failed burn sends RunUpgrade on to reboot unless the
    // box stalled.
    burnStarted_.store(true);
    state_.store(STATE_BURNING);
    chainCopyValid_ = false;
    // Never cancelled: past the stall limit of silence the tool only stops waiting.
    SetLineSilenceLimit(stallLimitMs_.load());
    result = Burn(g_burnTotal.load(), &CUpgradeProcess::OnProgress);
    const bool silent = LineWentSilent();
    // The silence limit is lifted again as soon as the burn returns, so it covers only the burn.
    SetLineSilenceLimit(0);
    // Silence alongside a successful burn is not treated as a stall.
    if (silent && result != STATUS_SUCCESS) {
        // Whatever the cut-short waits made of it, the box just went quiet; and a
        // box that may still be burning must not be told to reboot.
        stalled_ = true;
        return STATUS_READ_TIMEOUT;
    }
    return result;
}

// The unchanged_ flag is set for the end report. The verify runs only when asked for, and a box
// that went quiet is not rebooted.
UpgradeStatus CUpgradeProcess::KeepFirmware(const JobPlan& plan) {
    unchanged_ = true;
    PostStatus("The box already holds this firmware: nothing is sent and nothing is burned.", 1);
    UpgradeStatus result = jobOptions_.verify ? VerifyPlan(plan) : STATUS_SUCCESS;
    if (WentQuiet(result)) return result;
    // The box waits in its boot code since the handshake; start its firmware.
    return RebootKeeping(result);
}

UpgradeStatus CUpgradeProcess::RunDump() {
    JobPlan plan;
    // No file is inspected. The plan only posts its errors and sets lastPlan_; the dumps below
    // follow the selection rows directly.
    const UpgradeStatus planned = PlanJob(plan, false);
    if (planned != STATUS_SUCCESS) return planned;
    const std::string& whole = selection_[kWholeImageEntry].path;
    // fullFlash reads the flash by its reported size; otherwise DumpAll reads what the box sends
    // as its chain.
    if (!whole.empty()) return jobOptions_.fullFlash ? DumpFlash(whole) : DumpAll(whole);
    const ChunkTable& table = GetChunkTable();
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkSelection& entry = *SelectionFor(static_cast<int>(i));
        if (entry.path.empty()) continue;
        // Chunks are dumped in table order. The first failure stops the loop, and files already
        // written stay.
        UpgradeStatus result = DumpChunk(static_cast<int>(i), entry.path);
        if (result != STATUS_SUCCESS) return result;
    }
    return STATUS_SUCCESS;
}

UpgradeStatus CUpgradeProcess::DownloadAll(const std::string& path) {
    std::error_code sizeError;
    const uintmax_t expected = std::filesystem::file_size(path, sizeError);
    // The step's size is the file's size on disk, or 0 when that cannot be read.
    BeginStep(StepKind::Download, -1, sizeError ? 0 : static_cast<uint64_t>(expected));
    PostStatus("Download All Chunk", 1);
    std::vector<uint8_t> buffer;
    std::string error;
    const UpgradeStatus read = ReadWholeImage(path, buffer, &error);
    if (read != STATUS_SUCCESS) {
        if (!error.empty()) PostStatus(error, 0);
        return read;
    }
    g_burnTotal.store(static_cast<uint32_t>(buffer.size()));
    // The file may have changed since it was checked: send only bytes that still validate.
    const ImageReport image = InspectImageBytes(buffer.data(), buffer.size());
    if (!image.valid) {
        PostStatus("Image " + path + " no longer checks out; was it changed after it was chosen? " +
                       image.error + "\r\n",
                   0);
        return STATUS_READ_FILE_DATA_ERROR;
    }
    // ReadWholeImage caps the file at INT32_MAX bytes, so the size fits Transfer's int32_t.
    return Transfer(buffer.data(), static_cast<int32_t>(buffer.size()),
                    &CUpgradeProcess::OnProgress, &CUpgradeProcess::OnCancelPoll);
}

UpgradeStatus CUpgradeProcess::DownloadChunks(const JobPlan& plan) {
    ChunkTable& table = GetChunkTable();
    // Every planned chunk's selected flag is set before any move or transfer: 1 only for sent
    // chunks.
    for (const PlannedChunk& c : plan.chunks)
        table.chunks[c.index].selected = c.action == PlanAction::kSent ? 1 : 0;

    UpgradeStatus result = STATUS_SUCCESS;
    for (const PlannedChunk& c : plan.chunks) {
        const ChunkInfo& chunk = table.chunks[c.index];
        const std::string name = ChunkText(chunk.name);
        // Moved and skipped chunks both take this branch: the box moves its own content, and no
        // file is sent.
        if (c.action != PlanAction::kSent) {
            // The user database goes back to the start of its area, whatever the box says.
            uint32_t destination = chunk.id == kUserDatabaseId ? 0 : chunk.offset;
            BeginStep(StepKind::Move, c.index);
            PostStatus(FormatText("Move Chunk:%s", name.c_str()), 1);
            result = MoveChunk(chunk.id, destination);
            if (result != STATUS_SUCCESS) return result;
        } else {
            BeginStep(StepKind::Download, c.index, ChunkSize(chunk));
            PostStatus(FormatText("Download Chunk:%s", name.c_str()), 1);
            result = DownloadChunk(c.index, c.source);
            // The pause also follows a failed transfer, before the failure is returned.
            Sleep(500);
            if (result != STATUS_SUCCESS) return result;
        }
    }
    return result;
}

UpgradeStatus CUpgradeProcess::DownloadChunk(int index, const ChunkSource& source) {
    const ChunkTable& table = GetChunkTable();
    if (index < 0 ||
        static_cast<uint32_t>(index) >= std::min<uint32_t>(table.count, kChunkTableCapacity))
        return STATUS_GENERIC_ERROR;
    const ChunkInfo& chunk = table.chunks[index];
    std::vector<uint8_t> buffer;
    std::string error;
    // The buffer is the chunk's whole area with the file's bytes inside, so its size is what the
    // burn total gains.
    const UpgradeStatus result = AssembleChunk(chunk, source, buffer, &error);
    if (result != STATUS_SUCCESS) {
        if (!error.empty()) PostStatus(error, 0);
        return result;
    }
    g_burnTotal.fetch_add(static_cast<uint32_t>(buffer.size()));
    Sleep(100);
    return Transfer(buffer.data(), static_cast<int32_t>(buffer.size()),
                    &CUpgradeProcess::OnProgress, &CUpgradeProcess::OnCancelPoll);
}

UpgradeStatus CUpgradeProcess::DumpAll(const std::string& path) {
    BeginStep(StepKind::Dump);
    PostStatus("Dump All Chunk", 1);
    // Start and length 0 leave the range to Dump. The result is then checked as a chunk chain.
    return DumpRangeToFile(path, 0, 0, true);
}

UpgradeStatus CUpgradeProcess::DumpFlash(const std::string& path) {
    const uint32_t size = GetChunkTable().flashSize;
    BeginStep(StepKind::Dump, -1, size);
    PostStatus("Dump Whole Flash", 1);
    if (size == 0) {
        PostError(
            "the box reports no flash size (flash type code unknown); dump its chunks "
            "with a plain dump instead.");
        return STATUS_GENERIC_ERROR;
    }
    if (protocolVersion_ < 0x20) {
        // The version prints as nibbles: 0x12 reads "1.2".
        PostError("a box of protocol " + std::to_string(protocolVersion_ >> 4) + "." +
                  std::to_string(protocolVersion_ & 0xF) +
                  " sends only its chunk chain and cannot be read by size; use a plain dump.");
        return STATUS_GENERIC_ERROR;
    }
    return DumpRangeToFile(path, 0, size, true);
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
    // Per-chunk dumps are never chain-checked. A range that cannot be worked out is refused before
    // anything is read.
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
    return DumpRangeToFile(path, start, length, false);
}

UpgradeStatus CUpgradeProcess::DumpRangeToFile(const std::string& path, uint32_t start,
                                               uint32_t length, bool checkChain) {
    // The nothrow new makes an allocation failure a status code, not an exception.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDumpBufferSize]);
    if (!buffer) return STATUS_MALLOC_ERROR;

    int32_t total = 0;
    UpgradeStatus result = Dump(buffer.get(), kDumpBufferSize, total, &CUpgradeProcess::OnProgress,
                                &CUpgradeProcess::OnCancelPoll, start, length);
    // A failed dump, or one that returned no bytes, writes no file; a zero-byte dump still returns
    // success.
    if (result != STATUS_SUCCESS || total <= 0) return result;
    // Clamped to the buffer, so the write and the chain check never read past it.
    const size_t count = std::min<size_t>(static_cast<size_t>(total), kDumpBufferSize);
    result = WriteWholeFile(path, buffer.get(), count);
    // Only a written whole dump is chain-checked. dumpChecks_ keeps the result.
    if (result == STATUS_SUCCESS && checkChain) {
        dumpChecks_ = CheckChunkChain(buffer.get(), count);
        ReportChainChecks(dumpChecks_);
    }
    return result;
}

UpgradeStatus CUpgradeProcess::WriteWholeFile(const std::string& path, const uint8_t* data,
                                              size_t count) {
    // Through links, keeping the file's mode; never a partial file under the name.
    const platform::FileWriteResult written = platform::WriteWholeFile(path, data, count);
    if (!written.ok()) {
        PostStatus(written.message + "\r\n", 0);
        // A file that cannot be created maps to STATUS_FILE_NOT_OPEN; any other write failure maps
        // to STATUS_WRITE_FILE_ERROR.
        return written.failure == platform::FileWriteResult::kCreate ? STATUS_FILE_NOT_OPEN
                                                                     : STATUS_WRITE_FILE_ERROR;
    }
    // Adds up across every file the job writes.
    dumpBytes_ += count;
    LogWrittenFile(path, data, count);
    return STATUS_SUCCESS;
}

// Only bad-CRC and incomplete chunks get their own warning lines. The summary line with all four
// counts is always posted. snprintf truncates an over-long line to its buffer.
void CUpgradeProcess::ReportChainChecks(const std::vector<ChainChunkCheck>& checks) {
    int ok = 0, bad = 0, none = 0, cut = 0;
    for (const ChainChunkCheck& c : checks) {
        char line[384];
        switch (c.state) {
            case ChainChunkState::kCrcOk:
                ++ok;
                break;
            case ChainChunkState::kNoCrc:
                ++none;
                break;
            case ChainChunkState::kCrcBad:
                ++bad;
                snprintf(line, sizeof(line),
                         "\r\n->Warning:chunk %u (%s) at flash 0x%08X fails its CRC (header "
                         "0x%08X, data 0x%08X): the box holds damaged data there; upgrade that "
                         "chunk.\r\n",
                         c.index, c.name.c_str(), c.position, c.crc, c.computedCrc);
                PostStatus(line, 0);
                break;
            case ChainChunkState::kIncomplete:
                ++cut;
                snprintf(line, sizeof(line),
                         "\r\n->Warning:chunk %u (%s) at flash 0x%08X runs past the end of the "
                         "dump and was not checked.\r\n",
                         c.index, c.name.c_str(), c.position);
                PostStatus(line, 0);
                break;
        }
    }
    char line[256];
    snprintf(line, sizeof(line),
             "\r\nDump check: %d chunk(s) match their CRC, %d fail, %d carry no CRC, %d "
             "incomplete.\r\n",
             ok, bad, none, cut);
    PostStatus(line, 0);
}

// Frames the text as a whole error log line.
void CUpgradeProcess::PostError(const std::string& text) {
    PostStatus("\r\n->Error:" + text + "\r\n", 0);
}
