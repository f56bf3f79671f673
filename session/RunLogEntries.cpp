// What the session writes into the run log besides the status and log lines:
// the line settings, the handshake, the box and the files.
#include <algorithm>
#include <cstdio>

#include "ConnectHints.h"
#include "PortChoice.h"
#include "SessionGlobals.h"
#include "Settings.h"
#include "Sha256.h"
#include "UpgradeProcess.h"
#include "chunkselect.h"
#include "link.h"
#include "parity.h"
#include "status.h"
#include "textformat.h"

namespace {

// Converts milliseconds to seconds with one decimal: 1234 gives "1.2 s".
std::string Seconds(uint32_t ms) {
    char text[32];
    snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

// A GetSlaveTarget() of exactly 1 selects the slave family; any other value selects the master
// family.
std::string FamilyText() {
    return GetSlaveTarget() == 1 ? "slave family (6604C, 6604E), comtest handshake"
                                 : "master family (Vantor, Kestrin), signalx handshake";
}

}  // namespace

// Like every writer in this file, it loads the run log pointer once and does nothing when no run
// log is set. Data bits and stop bit are fixed text; only the device, baud and parity come from
// the settings.
void CUpgradeProcess::LogPortSettings() {
    RunLog* log = runLog_.load();
    if (!log) return;
    const SerialSettings& s = GetSerialSettings();
    const char* parity = ParityName(static_cast<Parity>(s.Parity));
    log->Line("port", DevicePathOf(s) + ", " + std::to_string(s.Baud) +
                          " baud, 8 data bits, parity " + parity + ", 1 stop bit; " + FamilyText());
}

void CUpgradeProcess::LogHandshake(UpgradeStatus result, int version) {
    RunLog* log = runLog_.load();
    if (!log) return;
    // syncStartTick_ is taken in Connect just before Handshake, so this measures the handshake
    // alone.
    const std::string took = Seconds(LibraryTickMs() - syncStartTick_);
    if (result == STATUS_SUCCESS) {
        char text[64];
        // The version byte holds major in the high nibble and minor in the low one: 0x21 prints
        // "protocol 2.1".
        snprintf(text, sizeof text, "the box answered (protocol %d.%d) after ",
                 (version >> 4) & 0xF, version & 0xF);
        log->Line("sync", text + took);
    } else {
        log->Line("sync", "no answer after " + took + " (" + FamilyText() + ")");
    }
}

void CUpgradeProcess::LogBox() {
    RunLog* log = runLog_.load();
    if (!log) return;
    char text[256];
    // snprintf truncates at the buffer's 256 bytes, so very long chunk texts are cut short instead
    // of overflowing.
    snprintf(text, sizeof text, "protocol %d.%d, boot version %s, flash size %s",
             (protocolVersion_ >> 4) & 0xF, protocolVersion_ & 0xF,
             ChunkText(g_chunkTable.chunks[0].version).c_str(),
             g_chunkTable.flashSize ? HexWord(g_chunkTable.flashSize).c_str() : "unknown");
    // With an empty table, the prepared summary is replaced, since chunk 0 then holds nothing the
    // box reported.
    log->Line("box", g_chunkTable.count > 0 ? text : "protocol known, but the box lists no chunk");
    // Clamped to the array's capacity; records beyond it are only counted, in droppedRecords,
    // which is reported below.
    const uint32_t count = std::min<uint32_t>(g_chunkTable.count, kChunkTableCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkInfo& c = g_chunkTable.chunks[i];
        snprintf(text, sizeof text,
                 "chunk %u: id %s name \"%s\" version \"%s\" time \"%s\" length %s offset %s "
                 "crc %s%s",
                 i, HexWord(c.id).c_str(), ChunkText(c.name).c_str(), ChunkText(c.version).c_str(),
                 ChunkText(c.time).c_str(), HexWord(c.length).c_str(), HexWord(c.offset).c_str(),
                 c.crc == kNoCrcMarker ? "NCRC" : HexWord(c.crc).c_str(),
                 c.masked ? " (masked)" : "");
        log->Line("box", text);
    }
    if (g_chunkTable.droppedRecords > 0)
        log->Line("box", std::to_string(g_chunkTable.droppedRecords) + " more chunks not kept");
}

void CUpgradeProcess::LogSelection() {
    RunLog* log = runLog_.load();
    if (!log) return;
    // An upgrade and a verify read their files; a dump writes them.
    const bool upgrade = operateMode_ != kOperateDump;
    if (operateMode_ == kOperateVerify) log->Line("job", "verify: compare, write nothing");
    std::string options;
    const JobOptions& o = jobOptions_;
    if (operateMode_ == kOperateUpgrade) {
        if (o.verify) options += ", verify";
        if (o.skipUnchanged) options += ", skip-unchanged";
        if (!o.backupDir.empty()) options += ", backup into " + o.backupDir;
    } else if (operateMode_ == kOperateDump && o.fullFlash) {
        options += ", the whole flash by its size";
    }
    // substr(2) drops the ", " before the first option; no options means no line.
    if (!options.empty()) log->Line("job", options.substr(2));
    const uint32_t count = std::min<uint32_t>(g_chunkTable.count, kChunkTableCapacity);
    // Starts at the whole-image row, then each kept chunk; rows without a selection or with an
    // empty path are skipped.
    for (int row = kWholeImageRow; row < static_cast<int>(count); ++row) {
        const ChunkSelection* entry = SelectionFor(row);
        if (!entry || entry->path.empty()) continue;
        const std::string what = row == kWholeImageRow
                                     ? std::string(upgrade ? "the whole image" : "the whole flash")
                                     : "chunk " + std::to_string(row) + " (" +
                                           ChunkText(g_chunkTable.chunks[row].name) + ")";
        // A dump's files don't exist yet, so only the destination is named.
        if (!upgrade) {
            log->Line("file", what + " into " + entry->path);
            continue;
        }
        std::string hex, error;
        // A file that can't be read gets a line with the error and does not stop the job here.
        if (Sha256::HexOfFile(entry->path, &hex, &error))
            log->Line("file", what + " from " + entry->path + " sha256 " + hex);
        else
            log->Line("file", what + ": " + error);
    }
}

// Hashes the bytes handed in, so the digest matches what this run wrote.
void CUpgradeProcess::LogWrittenFile(const std::string& path, const uint8_t* data, size_t count) {
    if (RunLog* log = runLog_.load())
        log->Line("file", "wrote " + path + " (" + std::to_string(count) + " bytes) sha256 " +
                              Sha256::Hex(data, count));
}

// Status 0 routes each line through PostLog as a session note, so it reaches both the run log and
// the front.
void CUpgradeProcess::WarnAboutPortHolders() {
    for (const std::string& line : PortHolderWarnings(DevicePathOf(GetSerialSettings())))
        PostStatus(line, 0);
}

void CUpgradeProcess::LogPlan(const JobPlan& plan) {
    RunLog* log = runLog_.load();
    if (!log) return;
    // A whole-image plan is one line and ends there; the per-chunk lines below belong only to
    // chunk plans.
    if (plan.wholeImage) {
        log->Line("plan", std::string(operateMode_ == kOperateDump ? "one dump into "
                                                                   : "the whole image ") +
                              plan.image + ", " + std::to_string(plan.bytes) + " bytes");
        return;
    }
    if (!plan.fallback.empty()) log->Line("plan", "not the whole image: " + plan.fallback);
    for (const PlannedChunk& c : plan.chunks) {
        std::string text =
            "chunk " + std::to_string(c.index) + " (" + c.name + ") " + PlanActionName(c.action);
        if (c.bytes) text += ", " + std::to_string(c.bytes) + " bytes";
        if (!c.why.empty()) text += " (" + c.why + ")";
        log->Line("plan", text);
    }
}

void CUpgradeProcess::LogVerify(const FlashDifference* difference, size_t chunks, uint64_t bytes) {
    RunLog* log = runLog_.load();
    if (!log) return;
    // A null difference means everything matched, and chunks and bytes give the totals.
    if (!difference) {
        log->Line("verify", "matched: " + std::to_string(chunks) + " chunk(s), " +
                                std::to_string(bytes) + " bytes read back and equal");
        return;
    }
    const FlashDifference& d = *difference;
    char text[256];
    snprintf(text, sizeof text,
             "%s: chunk %d (%s) at flash %s: expected 0x%02X, read 0x%02X (%u byte%s)",
             d.notice ? "notice" : "differs", d.chunk, d.name.c_str(),
             HexWord(d.flashAddress).c_str(), d.sent, d.read, d.differingBytes,
             d.differingBytes == 1 ? " differs" : "s differ");
    log->Line("verify", text);
}
