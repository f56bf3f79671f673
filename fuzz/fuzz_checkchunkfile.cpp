// The selection rules on arbitrary files against a realistic box chunk table.
// Input: row selector, mode byte (bit 7: dump), boot version variant, flags
// (bit 0: recompute CRCs along the chain), then the file. What an accepted
// row stores must fit the chunk's area, so the job can never write past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunkimage.h"
#include "chunkselect.h"
#include "crc32.h"
#include "imagebuilder.h"
#include "tempfile.h"
#include "types.h"

namespace {

// Prints the broken invariant with one number and aborts, so the fuzzer keeps the input as a
// crash.
[[noreturn]] void Violation(const char* what, long long a = 0) {
    std::fprintf(stderr, "invariant broken: %s (%lld)\n", what, a);
    std::abort();
}

// Builds the chunk table once per process, from a 16 KiB sample flash, and reuses it for every
// input; the static local runs the lambda only on the first call, so row indices mean the same
// chunks in every run.
const ChunkTable& BoxTable() {
    static ChunkTable table = [] {
        imagebuilder::SampleOptions o;
        o.size = 16 * 1024;
        const std::vector<uint8_t> flash = imagebuilder::BuildSampleFlash(o);
        const std::vector<uint8_t> list = imagebuilder::ChunkListPayload(flash, 1);
        ChunkTable t;
        ParseChunkList(list.data(), static_cast<uint32_t>(list.size()), t);
        return t;
    }();
    return table;
}

// Walks at most 64 headers from position 0, following each header's offset word, and rewrites the
// CRC word at header byte 12 with the CRC of the length bytes after the 16-byte header. Headers
// marked kNoCrcMarker, and chunks whose data runs past the file, are left alone. Offset 0 ends the
// walk; e.g. offsets 0x40, 0x80, 0 visit positions 0, 0x40 and 0xC0. The 64-bit position keeps p +
// offset from wrapping.
void RepairCrcs(std::vector<uint8_t>& f) {
    uint64_t p = 0;
    for (int k = 0; k < 64 && p + kChunkHeaderSize <= f.size(); ++k) {
        const uint32_t length = GetUint32BE(f.data() + p + 4);
        const uint32_t offset = GetUint32BE(f.data() + p + 8);
        if (GetUint32BE(f.data() + p + 12) != kNoCrcMarker && p + 16 + length <= f.size()) {
            PutUint32BE(f.data() + p + 12, Crc32(kCrcStart, f.data() + p + 16, length));
        }
        if (offset == 0) break;
        p += offset;
    }
}

// rfind(p, 0) == 0 is a prefix test, so messages that append a size after "0x" still match their
// entry.
bool KnownRefusal(const std::string& m) {
    static const char* const kPrefixes[] = {
        "Bootloader or Maincode version not compatible.",
        "could not find corresponding chunk.",
        "Select bin File chunk size large than Slave chunk size \n Chunk size: 0x",
        "Bootloader version not compatible.",
        "Select File large than Slave chunk size \n Chunk size: 0x",
        "The box has no chunk",
        "The box reports chunk",
    };
    for (const char* p : kPrefixes) {
        if (m.rfind(p, 0) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static fuzz::ScratchFile scratch("chunkfile");
    const ChunkTable& table = BoxTable();
    // data[0] modulo count + 2 gives 0..count + 1, and subtracting one gives -1..count; e.g. with
    // 5 rows, bytes 0..6 give -1..5, so one value on each side of the valid indices also reaches
    // CheckChunkFile.
    const int row = static_cast<int>(data[0] % (table.count + 2)) - 1;  // -1 .. count
    const int mode = (data[1] & 0x80) ? kOperateDump : kOperateUpgrade;
    uint8_t boot[16] = {};
    // Three boot versions: the first chunk's own version, a fixed foreign string, or all zeros
    // when data[2] % 3 is 2.
    if (data[2] % 3 == 0) {
        std::memcpy(boot, table.chunks[0].version, 16);
        // Keeps the text through its NUL and zeroes what followed; e.g. a NUL at index 5 gives
        // used 6 and clears bytes 6..15.
        if (void* nul = std::memchr(boot, 0, 16)) {
            const size_t used = static_cast<size_t>(static_cast<uint8_t*>(nul) - boot) + 1;
            std::memset(boot + used, 0, 16 - used);
        }
    } else if (data[2] % 3 == 1) {
        std::memcpy(boot, "BL9.9.9", 7);
    }
    std::vector<uint8_t> f(data + 4, data + size);
    if (data[3] & 1) RepairCrcs(f);
    fuzz::WriteScratch(scratch.path, f.data(), f.size());

    // CheckChunkFile reads the file from disk, which is why it is written to the scratch path
    // first.
    const ChunkCheckResult r = CheckChunkFile(mode, row, scratch.path, table, boot);
    // Dump mode must accept any file and must ask for neither a length nor a header.
    if (mode == kOperateDump) {
        if (!r.accepted || r.length != 0 || r.hasHeader != 0) Violation("dump row");
        return 0;
    }
    // Only an empty file may be refused without a message; any other refusal text must start with
    // one of the known prefixes.
    if (!r.accepted) {
        if (r.message.empty() && !f.empty()) Violation("silent refusal of a non-empty file");
        if (!r.message.empty() && !KnownRefusal(r.message)) Violation("unknown refusal text");
        return 0;
    }
    if (!r.message.empty()) Violation("acceptance with a message");
    if (row == kWholeImageRow) {
        if (!ValidateImageFile(scratch.path.c_str()))
            Violation("whole image that does not validate");
        return 0;
    }
    if (row < 0 || static_cast<uint32_t>(row) >= table.count)
        Violation("row out of the table", row);
    const ChunkInfo& chunk = table.chunks[row];
    // Capacity is held as a signed 64-bit value, so the comparisons with the signed r.length below
    // cannot wrap.
    const int64_t capacity = static_cast<int32_t>(ChunkSize(chunk));
    // A slice with a header must come from a file that validates as an image, be non-empty, fit
    // the chunk, and have its header start inside the file.
    if (r.hasHeader) {
        if (!ValidateImageFile(scratch.path.c_str())) Violation("header row from a non-image");
        if (r.fileOffset < 0 || r.length <= 0 || r.length > capacity)
            Violation("image slice", r.length);
        if (static_cast<uint64_t>(r.fileOffset) + kChunkHeaderSize > f.size()) {
            Violation("image slice starts outside the file", r.fileOffset);
        }
    } else {
        if (LooksLikeImageFile(scratch.path.c_str())) Violation("damaged image taken as raw data");
        if (r.fileOffset != 0 || r.length != static_cast<int64_t>(f.size()) || f.empty()) {
            Violation("raw slice", r.length);
        }
        // Raw data for any chunk type but the boot loader must leave kChunkHeaderSize bytes of the
        // chunk free; e.g. capacity C admits at most C - kChunkHeaderSize bytes, while the boot
        // loader may use all of C.
        const int64_t room = ChunkTypeOf(chunk.id) == CHUNK_BOOTLOADER ? 0 : kChunkHeaderSize;
        if (r.length + room > capacity) Violation("raw file does not fit its chunk", r.length);
    }
    return 0;
}
