/*
 * Turns a PlanRequest into a JobPlan that lists, chunk by chunk, what the next job moves, sends,
 * skips or reads, and how many bytes that takes. BuildJobPlan picks the path. Dumps go to PlanDump
 * and chunk files to PlanChunks. A whole image is either counted by its file size alone, or read
 * and inspected. Under skip-unchanged, WhyWholeImage decides whether ImageAsChunkFiles can split
 * it into per-chunk sources, planned like chunk files; otherwise PlanWholeImage sends it whole.
 * AssembleChunk and HeaderAsSent build a chunk area or its header, so skip decisions compare the
 * built header with the box's.
 */
#include "JobPlan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "chunkbuffer.h"
#include "chunkimage.h"
#include "operations.h"
#include "status.h"
#include "textformat.h"

namespace {

// Closes the file on every return path of the readers below.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Labels a row by its index and its name in parentheses, for messages.
std::string Label(const ChunkTable& table, uint32_t index) {
    return "chunk " + std::to_string(index) + " (" + ChunkText(table.chunks[index].name) + ")";
}

// The header fields a chunk is known by. The CRC covers the header from byte
// 16 and the data, so equal CRCs and lengths mean equal content.
struct HeaderFields {
    uint32_t id = 0, length = 0, offset = 0, crc = 0;
    std::string name, version, time;
};

// Reads a built header: four big-endian words at bytes 0, 4, 8 and 12, then the name, version and
// time texts at 16, 32 and 48.
HeaderFields FieldsOf(const uint8_t* header) {
    HeaderFields h;
    h.id = GetUint32BE(header);
    h.length = GetUint32BE(header + 4);
    h.offset = GetUint32BE(header + 8);
    h.crc = GetUint32BE(header + 12);
    h.name = ChunkText(header + 16);
    h.version = ChunkText(header + 32);
    h.time = ChunkText(header + 48);
    return h;
}

// The same fields from an inspected image's chunk report, so both sides compare alike.
HeaderFields FieldsOf(const ImageChunkReport& r) {
    return {r.id, r.length, r.offset, r.crc, r.name, r.version, r.time};
}

bool SameVersionAndTime(const ChunkInfo& box, const HeaderFields& file) {
    return ChunkText(box.version) == file.version && ChunkText(box.time) == file.time;
}

// Whether the box holds this content for sure: both sides carry a CRC and the
// header matches in id, length, CRC, version and time.
bool BoxHoldsSame(const ChunkInfo& box, const HeaderFields& file) {
    // A chunk without a CRC on either side is never taken as held, so it is always sent.
    return box.crc != kNoCrcMarker && file.crc != kNoCrcMarker && box.id == file.id &&
           box.length == file.length && box.crc == file.crc && SameVersionAndTime(box, file);
}

// Bytes on the line for a transfer of data: the LZMA stream where the box
// takes one and it is not larger, as the transfer decides.
int64_t LineBytes(const std::vector<uint8_t>& data, bool compress) {
    // Gives the plain size when compression is off, the data is empty, or the data is larger than
    // an int32 can count. Otherwise it gives the size TransferLineBytes reports.
    if (!compress || data.empty() || data.size() > INT32_MAX)
        return static_cast<int64_t>(data.size());
    return TransferLineBytes(data.data(), static_cast<int32_t>(data.size()));
}

}  // namespace

// Reads the whole file into out. An open failure, a size above INT32_MAX or a short read sets
// error and returns a failure status.
UpgradeStatus ReadWholeImage(const std::string& path, std::vector<uint8_t>& out,
                             std::string* error) {
    File file(fopen(path.c_str(), "rb"));
    if (!file) {
        *error = "Cannot open image " + path + ": " + strerror(errno) + "\r\n";
        return STATUS_FILE_NOT_OPEN;
    }
    if (fseeko(file.get(), 0, SEEK_END) != 0) return STATUS_READ_FILE_DATA_ERROR;
    const off_t size = ftello(file.get());
    if (size < 0 || size > INT32_MAX) {
        *error = "Image " + path + " is too large to send.\r\n";
        return STATUS_READ_FILE_DATA_ERROR;
    }
    // A failed allocation becomes STATUS_MALLOC_ERROR instead of an exception for the caller.
    try {
        out.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        return STATUS_MALLOC_ERROR;
    }
    // Back to the start after measuring, so the read covers the whole file.
    rewind(file.get());
    if (fread(out.data(), 1, out.size(), file.get()) != out.size()) {
        *error = "Cannot read image " + path + " completely.\r\n";
        return STATUS_READ_FILE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

namespace {

// Why an image cannot go per chunk under --skip-unchanged; "" when it can.
// The per-chunk upgrade must leave exactly the flash the whole image would.
std::string WhyWholeImage(const ChunkTable& table, const ImageReport& image,
                          const std::vector<uint8_t>& bytes) {
    // Returns the first reason found, checking in this order: dropped table records, chunk count,
    // each chunk's id, offset and size, the boot loader, hidden chunks, then data after the last
    // chunk.
    if (table.droppedRecords > 0)
        return "the box reports more chunks than this program holds, so only a whole image "
               "reaches them all";
    if (image.chunks.size() != table.count)
        return "the image has " + std::to_string(image.chunks.size()) + " chunks, the box " +
               std::to_string(table.count);
    // Id and offset must match row for row, and each area keeps its size, so every chunk stays
    // where it is now.
    for (uint32_t i = 0; i < table.count; ++i) {
        const ChunkInfo& box = table.chunks[i];
        const ImageChunkReport& file = image.chunks[i];
        if (box.id != file.id || box.offset != file.offset)
            return "chunk " + std::to_string(i) + " is " + HexWord(file.id) + " with offset " +
                   HexWord(file.offset) + " in the image but " + HexWord(box.id) + " with offset " +
                   HexWord(box.offset) + " on the box: the layout changes";
        if (ChunkSize(box) != file.size)
            return "the last chunk, " + Label(table, i) + ", changes its size from " +
                   HexWord(ChunkSize(box)) + " to " + HexWord(file.size);
    }
    // The boot loader is only moved, never sent alone, so it must match in length, version and
    // time; its CRC is not compared.
    const ChunkInfo& boot = table.chunks[0];
    const HeaderFields fileBoot = FieldsOf(image.chunks[0]);
    if (boot.length != fileBoot.length || !SameVersionAndTime(boot, fileBoot))
        return "the image's boot loader (version " + fileBoot.version + ", " + fileBoot.time +
               ") differs from the box's (version " + ChunkText(boot.version) + ", " +
               ChunkText(boot.time) + ") and cannot be sent on its own";
    // Hidden chunks are moved too, so each needs a CRC on both sides and a full header match.
    for (uint32_t i = 1; i < table.count; ++i) {
        if (!table.chunks[i].masked) continue;
        const HeaderFields file = FieldsOf(image.chunks[i]);
        if (table.chunks[i].crc == kNoCrcMarker || file.crc == kNoCrcMarker)
            return "hidden " + Label(table, i) +
                   " carries no CRC, so whether it changed cannot be known";
        if (!BoxHoldsSame(table.chunks[i], file))
            return "hidden " + Label(table, i) +
                   " differs from the box's, and only a whole image changes it";
    }
    const ImageChunkReport& last = image.chunks.back();
    // Everything past the last chunk must be 0xFF. In a 0x1000-byte image whose last chunk sits at
    // 0xC00 with size 0x300, bytes 0xF00..0xFFF are checked. The min keeps end inside the buffer.
    const size_t end = std::min<size_t>(bytes.size(), uint64_t{last.position} + last.size);
    if (std::any_of(bytes.begin() + static_cast<ptrdiff_t>(end), bytes.end(),
                    [](uint8_t b) { return b != 0xFF; }))
        return "the image holds data after its last chunk, which only a whole image writes";
    return "";
}

// Plans the image as one write. There is one planned chunk per image chunk, every box row counts
// as replaced, and plan.bytes is the image's size.
void PlanWholeImage(const PlanRequest& request, const ImageReport& image,
                    const std::vector<uint8_t>& bytes, JobPlan& plan) {
    const ChunkTable& table = *request.table;
    plan.wholeImage = true;
    plan.bytes = bytes.size();
    for (const ImageChunkReport& r : image.chunks) {
        PlannedChunk c;
        c.id = r.id;
        c.name = r.name;
        c.fileVersion = r.version;
        c.fileHasVersion = true;
        // The box row is found by id; an image chunk with no matching row keeps the default index.
        for (uint32_t i = 0; i < table.count; ++i) {
            if (table.chunks[i].id != r.id) continue;
            c.index = static_cast<int>(i);
            c.boxVersion = ChunkText(table.chunks[i].version);
            break;
        }
        c.action = PlanAction::kSent;
        c.flashAddress = r.position;
        // Clipped to what the file holds past the chunk's position: position 0x8000 with size
        // 0x2000 in a 0x9000-byte file gives 0x1000.
        c.size = static_cast<uint32_t>(
            std::min<uint64_t>(r.size, bytes.size() > r.position ? bytes.size() - r.position : 0));
        c.bytes = c.size;
        c.source = {request.image, static_cast<int32_t>(r.position), static_cast<int32_t>(c.size),
                    true};
        // Only the image's first chunk is marked as the boot loader area.
        c.bootLoaderArea = r.index == 0;
        plan.chunks.push_back(std::move(c));
    }
    for (uint32_t i = 0; i < table.count; ++i) plan.replaced.push_back(static_cast<int>(i));
    if (request.lineBytes) plan.lineBytes = LineBytes(bytes, request.compress);
}

// The image's chunks as chunk files, one per row that may take one: the boot
// loader and hidden chunks are moved (WhyWholeImage made sure they are unchanged).
std::vector<ChunkSource> ImageAsChunkFiles(const PlanRequest& request, const ImageReport& image) {
    const ChunkTable& table = *request.table;
    std::vector<ChunkSource> files(table.count);
    // Row 0 and hidden rows stay without a source, so PlanChunks lists them as not sent.
    for (uint32_t i = 1; i < table.count; ++i) {
        if (table.chunks[i].masked) continue;
        const ImageChunkReport& r = image.chunks[i];
        // What FindImageChunk gives for a chunk row.
        const uint32_t size = (r.id == kUserDatabaseId || r.offset == 0) ? r.length + 16 : r.offset;
        // By the rule above, the user database or an offset of 0 gives length + 16, so length
        // 0x200 gives 0x210; any other chunk takes its offset field as its size.
        files[i] = {request.image, static_cast<int32_t>(r.position), static_cast<int32_t>(size),
                    true};
    }
    return files;
}

// The first 128 bytes AssembleChunk gives for a chunk image: its own header,
// chained into the box's layout.
UpgradeStatus HeaderAsSent(const ChunkInfo& chunk, const ChunkSource& source,
                           std::vector<uint8_t>& out, std::string* error) {
    // Reads only the header bytes at the source's offset, into an area prefilled with 0xFF. It
    // first checks that the source holds at least a header and fits the box's area.
    // FinishChunkBuffer then completes the header using the source length.
    const std::string name = ChunkText(chunk.name);
    File file(fopen(source.path.c_str(), "rb"));
    if (!file) {
        *error =
            "Cannot open " + source.path + " for chunk " + name + ": " + strerror(errno) + "\r\n";
        return STATUS_FILE_NOT_OPEN;
    }
    out.assign(kChunkHeaderSize, 0xFF);
    if (source.fileOffset < 0 || source.length < static_cast<int32_t>(kChunkHeaderSize) ||
        static_cast<uint32_t>(source.length) > ChunkSize(chunk) ||
        fseeko(file.get(), source.fileOffset, SEEK_SET) != 0 ||
        fread(out.data(), 1, out.size(), file.get()) != out.size()) {
        *error = "Cannot read " + source.path + " for chunk " + name +
                 " completely; was it changed after it was chosen?\r\n";
        return STATUS_READ_FILE_DATA_ERROR;
    }
    FinishChunkBuffer(chunk, true, static_cast<uint32_t>(source.length), out.data());
    return STATUS_SUCCESS;
}

UpgradeStatus PlanChunks(const PlanRequest& request, const std::vector<ChunkSource>& files,
                         JobPlan& plan, std::string* error) {
    const ChunkTable& table = *request.table;
    if (table.droppedRecords > 0) {
        // Chunks the table could not hold would be neither moved nor sent.
        *error =
            "\r\n->Error:the box reports more chunks than this program holds; upgrade it with a "
            "whole image instead.\r\n";
        return STATUS_GENERIC_ERROR;
    }
    // Flash addresses follow from the box's chunk sizes alone, summed in 64 bits: sizes 0x10000
    // and 0x20000 put rows at 0, 0x10000 and 0x30000.
    uint64_t address = 0;
    // -1 marks that line bytes were not asked for; 0 starts the sum.
    plan.lineBytes = request.lineBytes ? 0 : -1;
    for (uint32_t i = 0; i < std::min<uint32_t>(table.count, kChunkTableCapacity); ++i) {
        const ChunkInfo& box = table.chunks[i];
        PlannedChunk c;
        c.index = static_cast<int>(i);
        c.id = box.id;
        c.name = ChunkText(box.name);
        c.boxVersion = ChunkText(box.version);
        c.flashAddress = static_cast<uint32_t>(address);
        c.size = ChunkSize(box);
        address += c.size;
        // Rows past the given files count as rows without a file.
        const ChunkSource source = i < files.size() ? files[i] : ChunkSource{};
        if (source.path.empty()) {
            // An empty row is neither sent nor replaced. Its reason names the boot loader for row
            // 0, a hidden row, or a missing file.
            c.why = i == 0 ? "boot loader" : box.masked ? "hidden" : "no file";
            plan.chunks.push_back(std::move(c));
            continue;
        }
        c.source = source;
        // Without inspection, every row with a file is sent and counted at its full area size,
        // without opening the file.
        if (!request.inspectFiles) {
            c.action = PlanAction::kSent;
            c.bytes = c.size;
            plan.bytes += c.bytes;
            plan.replaced.push_back(c.index);
            plan.chunks.push_back(std::move(c));
            continue;
        }
        std::vector<uint8_t> area;
        // A chunk image brings its header: only that is read unless the bytes
        // on the line are wanted. Raw data needs its whole area for the CRC.
        const bool headerOnly = source.hasHeader && !request.lineBytes;
        const UpgradeStatus result = headerOnly ? HeaderAsSent(box, source, area, error)
                                                : AssembleChunk(box, source, area, error);
        if (result != STATUS_SUCCESS) return result;
        const HeaderFields built = FieldsOf(area.data());
        c.fileVersion = built.version;
        c.fileHasVersion = source.hasHeader;
        // A skipped row stays out of replaced, so BackupChunks does not save it.
        if (request.skipUnchanged && BoxHoldsSame(box, built)) {
            c.action = PlanAction::kSkipped;
            c.why = "the box holds it (CRC " + HexWord(box.crc) + ")";
        } else {
            c.action = PlanAction::kSent;
            if (request.skipUnchanged && (box.crc == kNoCrcMarker || built.crc == kNoCrcMarker))
                c.why = "no CRC: always sent";
            // Bytes count the whole chunk area, not the file's length.
            c.bytes = c.size;
            plan.bytes += c.bytes;
            plan.replaced.push_back(c.index);
            if (request.lineBytes) {
                // Line bytes come from the assembled area, which the full-read path always builds
                // when they are asked for.
                c.lineBytes = LineBytes(area, request.compress);
                plan.lineBytes += c.lineBytes;
            }
        }
        plan.chunks.push_back(std::move(c));
    }
    return STATUS_SUCCESS;
}

// A dump reads every chunk (whole) or the chosen ones into their files.
void PlanDump(const PlanRequest& request, JobPlan& plan) {
    // A whole dump, meaning an image path is set, lists every row; a per-chunk dump lists only
    // rows with a file. A row whose range ChunkDumpRange cannot give keeps address and size 0 and
    // counts no bytes.
    const ChunkTable& table = *request.table;
    const bool whole = !request.image.empty();
    plan.wholeImage = whole;
    plan.image = request.image;
    uint64_t chainEnd = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(table.count, kChunkTableCapacity); ++i) {
        const ChunkSource source =
            i < request.chunkFiles.size() ? request.chunkFiles[i] : ChunkSource{};
        // A per-chunk dump does not touch the chunks without a file.
        if (!whole && source.path.empty()) continue;
        PlannedChunk c;
        c.index = static_cast<int>(i);
        c.id = table.chunks[i].id;
        c.name = ChunkText(table.chunks[i].name);
        c.boxVersion = ChunkText(table.chunks[i].version);
        c.action = PlanAction::kRead;
        c.source.path = whole ? std::string() : source.path;
        uint32_t start = 0, length = 0;
        if (ChunkDumpRange(table, i, start, length)) {
            c.flashAddress = start;
            c.size = length;
            // chainEnd ends at the end of the last row with a known range, which is what a whole
            // dump counts unless the full flash is asked for.
            chainEnd = uint64_t{start} + length;
            if (!whole) c.bytes = length;
        }
        plan.bytes += c.bytes;
        plan.chunks.push_back(std::move(c));
    }
    if (whole) plan.bytes = request.fullFlash ? table.flashSize : chainEnd;
}

}  // namespace

bool JobPlan::NothingToSend() const {
    // Whole-image and dump plans always count as having something to do.
    if (wholeImage || operateMode == kOperateDump) return false;
    return std::none_of(chunks.begin(), chunks.end(),
                        [](const PlannedChunk& c) { return c.action == PlanAction::kSent; });
}

// Counts rows that move data over the line, sent or read; moved and skipped rows are not counted.
int JobPlan::ChosenCount() const {
    return static_cast<int>(std::count_if(chunks.begin(), chunks.end(), [](const PlannedChunk& c) {
        return c.action == PlanAction::kSent || c.action == PlanAction::kRead;
    }));
}

// Joins names with commas and a final "and": three names give "a, b and c", and a single name
// stands alone.
std::string ChunkNames(const JobPlan& plan, PlanAction action) {
    std::vector<std::string> names;
    for (const PlannedChunk& chunk : plan.chunks) {
        if (chunk.action == action) names.push_back(chunk.name);
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// Values outside the enum give "?".
const char* PlanActionName(PlanAction action) {
    switch (action) {
        case PlanAction::kMoved:
            return "moved";
        case PlanAction::kSent:
            return "sent";
        case PlanAction::kSkipped:
            return "skipped";
        case PlanAction::kRead:
            return "read";
    }
    return "?";
}

UpgradeStatus BuildJobPlan(const PlanRequest& request, JobPlan& plan, std::string* error) {
    // Starts from an empty plan, so nothing from a previous build survives.
    plan = JobPlan{};
    plan.operateMode = request.operateMode;
    if (request.operateMode == kOperateDump) {
        PlanDump(request, plan);
        return STATUS_SUCCESS;
    }
    // Compression is recorded only when line bytes are asked for.
    plan.compressed = request.lineBytes && request.compress;
    // Without an image, the request's chunk files are planned row by row.
    if (request.image.empty()) return PlanChunks(request, request.chunkFiles, plan, error);

    plan.image = request.image;
    // Without inspection, the image is sent whole without reading it, and a size that cannot be
    // read leaves plan.bytes at 0.
    if (!request.inspectFiles) {
        plan.wholeImage = true;
        // Its size needs no read of the file.
        std::error_code sizeError;
        const uintmax_t size = std::filesystem::file_size(request.image, sizeError);
        if (!sizeError) plan.bytes = static_cast<uint64_t>(size);
        // Every box row counts as replaced.
        for (uint32_t i = 0; i < request.table->count; ++i)
            plan.replaced.push_back(static_cast<int>(i));
        return STATUS_SUCCESS;
    }
    std::vector<uint8_t> bytes;
    UpgradeStatus result = ReadWholeImage(request.image, bytes, error);
    if (result != STATUS_SUCCESS) return result;
    const ImageReport image = InspectImageBytes(bytes.data(), bytes.size());
    // An image that no longer inspects as valid is refused, with the reason from the inspection.
    if (!image.valid) {
        *error = "\r\n->Error:" + request.image + " is no longer a valid image (" + image.error +
                 "); was it changed after it was chosen?\r\n";
        return STATUS_READ_FILE_DATA_ERROR;
    }
    if (request.skipUnchanged) {
        // The reason stays in plan.fallback when the image has to go whole; an empty reason means
        // the per-chunk plan is used instead.
        plan.fallback = WhyWholeImage(*request.table, image, bytes);
        if (plan.fallback.empty())
            return PlanChunks(request, ImageAsChunkFiles(request, image), plan, error);
    }
    PlanWholeImage(request, image, bytes, plan);
    return STATUS_SUCCESS;
}

// Builds the chunk's full area in memory: 0xFF everywhere, the file's bytes at the offset
// BeginChunkBuffer returns, then FinishChunkBuffer completes the header from the source length.
UpgradeStatus AssembleChunk(const ChunkInfo& chunk, const ChunkSource& source,
                            std::vector<uint8_t>& out, std::string* error) {
    const std::string name = ChunkText(chunk.name);
    // Wide: a length near 4 GiB must not wrap to an area of a few bytes.
    const uint64_t size = ChunkSize(chunk);
    // An area smaller than a header or larger than INT32_MAX is refused before any allocation.
    if (size < kChunkHeaderSize || size > INT32_MAX) {
        char line[256];
        snprintf(line, sizeof(line),
                 "\r\n->Error:the box reports chunk %s with an area of %llu bytes, which cannot "
                 "hold a chunk; reconnect and check the box.\r\n",
                 name.c_str(), static_cast<unsigned long long>(size));
        *error = line;
        return STATUS_GENERIC_ERROR;
    }
    try {
        out.assign(size, 0xFF);
    } catch (const std::bad_alloc&) {
        return STATUS_MALLOC_ERROR;
    }
    File file(fopen(source.path.c_str(), "rb"));
    if (!file) {
        *error =
            "Cannot open " + source.path + " for chunk " + name + ": " + strerror(errno) + "\r\n";
        return STATUS_FILE_NOT_OPEN;
    }
    // write is the offset in the area where the file's bytes start.
    const uint32_t write = BeginChunkBuffer(chunk, source.hasHeader, out.data());
    // The file may have changed since it was checked; never write past the area,
    // and never send a chunk image smaller than its own header.
    if (source.fileOffset < 0 || source.length < 0 ||
        (source.hasHeader && static_cast<uint32_t>(source.length) < kChunkHeaderSize) ||
        uint64_t{write} + static_cast<uint32_t>(source.length) > size) {
        char line[512];
        snprintf(line, sizeof(line),
                 "\r\n->Error:%d bytes of %s do not fit chunk %s (%u bytes); choose the file "
                 "again.\r\n",
                 source.length, source.path.c_str(), name.c_str(), static_cast<uint32_t>(size));
        *error = line;
        return STATUS_READ_FILE_DATA_ERROR;
    }
    // The read must deliver exactly source.length bytes; a shorter read is reported as a file
    // changed since it was chosen.
    if (fseeko(file.get(), source.fileOffset, SEEK_SET) != 0 ||
        fread(out.data() + write, 1, static_cast<size_t>(source.length), file.get()) !=
            static_cast<size_t>(source.length)) {
        *error = "Cannot read " + source.path + " for chunk " + name +
                 " completely; was it changed after it was chosen?\r\n";
        return STATUS_READ_FILE_DATA_ERROR;
    }
    FinishChunkBuffer(chunk, source.hasHeader, static_cast<uint32_t>(source.length), out.data());
    return STATUS_SUCCESS;
}
