// Image validation, header reading and chunk lookup on arbitrary files,
// compared with a plain in-memory walk of the chunk chain rules. Input: one
// flag byte (bit 0: recompute the CRCs along the chain first, so the fuzzer
// gets past the checksum), then the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "chunkimage.h"
#include "crc32.h"
#include "tempfile.h"
#include "types.h"

namespace {

// Prints the broken invariant with one number and aborts, so the fuzzer keeps the input as a
// crash.
[[noreturn]] void Violation(const char* what, unsigned long long a = 0) {
    std::fprintf(stderr, "invariant broken: %s (%llu)\n", what, a);
    std::abort();
}

// One chunk header as the reference reads it: its file position plus the four big-endian words at
// header bytes 0, 4, 8 and 12.
struct Header {
    uint64_t position;
    uint32_t id, length, offset, crc;
};

// The caller must first check that p + kChunkHeaderSize fits the file; every walk below does that
// before calling.
Header At(const std::vector<uint8_t>& f, uint64_t p) {
    const uint8_t* h = f.data() + p;
    return {p, GetUint32BE(h), GetUint32BE(h + 4), GetUint32BE(h + 8), GetUint32BE(h + 12)};
}

// The same repair as in the chunk-file target: at most 64 headers along the offset chain, and only
// CRC words not marked kNoCrcMarker whose data fits the file.
void RepairCrcs(std::vector<uint8_t>& f) {
    uint64_t p = 0;
    for (int k = 0; k < 64 && p + kChunkHeaderSize <= f.size(); ++k) {
        const Header h = At(f, p);
        if (h.crc != kNoCrcMarker && p + 16 + h.length <= f.size()) {
            PutUint32BE(f.data() + p + 12, Crc32(kCrcStart, f.data() + p + 16, h.length));
        }
        if (h.offset == 0) break;
        p += h.offset;
    }
}

// The image tests of one header, as the chain rules state them: sizes are wide,
// and every chunk (with or without a CRC) lies inside the file.
bool HeaderPasses(const std::vector<uint8_t>& f, const Header& h, uint32_t k) {
    // The first header is exempt from the id rule; every later one must pass ChunkIdRuleHolds.
    if (k > 0 && !ChunkIdRuleHolds(h.id)) return false;
    if (h.offset > kMaxChunkOffset) return false;
    // A linked chunk spans up to the next header; the last one spans header plus data. E.g. a last
    // chunk of length 100 spans 116 bytes, which must still be at least kChunkHeaderSize.
    const uint64_t size = h.offset != 0 ? h.offset : uint64_t{h.length} + 16;
    if (size < kChunkHeaderSize) return false;
    // A linked chunk's data must end before the next header; e.g. offset 0x200 allows a length of
    // at most 0x1F0.
    if (h.offset != 0 && h.length > h.offset - 16) return false;
    if (h.position + size > f.size()) return false;
    // Only the CRC is optional: a chunk marked kNoCrcMarker still had to lie inside the file
    // above.
    if (h.crc != kNoCrcMarker) {
        if (Crc32(kCrcStart, f.data() + h.position + 16, h.length) != h.crc) return false;
    }
    return true;
}

// The reference for ValidateImageFile: every header must pass, the chain must end with offset 0,
// and k > 0 refuses a file of one chunk. Each step adds a nonzero offset and a header past the end
// returns false, so the loop ends.
bool RefValidate(const std::vector<uint8_t>& f) {
    uint64_t p = 0;
    for (uint32_t k = 0;; ++k) {
        if (p + kChunkHeaderSize > f.size()) return false;
        const Header h = At(f, p);
        if (!HeaderPasses(f, h, k)) return false;
        if (h.offset == 0) return k > 0;
        p += h.offset;
    }
}

// The reference for FindImageChunk: the whole chain must pass even after the wanted id is met, the
// last header with that id wins, and each boot-loader header copies its 16 bytes at header offset
// 32 into boot, even when the walk then fails.
bool RefFind(const std::vector<uint8_t>& f, uint32_t wanted, uint32_t& position, uint32_t& size,
             uint8_t* boot) {
    bool found = false;
    uint64_t p = 0;
    for (uint32_t k = 0;; ++k) {
        if (p + kChunkHeaderSize > f.size()) return false;
        const Header h = At(f, p);
        if (!HeaderPasses(f, h, k)) return false;
        if (h.id == kBootLoaderId) std::memcpy(boot, f.data() + p + 32, 16);
        if (h.id == wanted) {
            found = true;
            position = static_cast<uint32_t>(p);
            // E.g. a user-database chunk of length 0x300 gives 0x310 even when its offset is
            // 0x1000; any other chunk that links on gives its offset.
            size = (h.id == kUserDatabaseId || h.offset == 0) ? h.length + 16 : h.offset;
        }
        if (h.offset == 0) return found;
        p += h.offset;
    }
}

// The chain alone: header bounds and the id rule.
bool RefHeaders(const std::vector<uint8_t>& f, std::vector<Header>& out) {
    // Unlike RefValidate, this walk checks neither sizes nor CRCs, so a single header with offset
    // 0 is a valid chain here.
    uint64_t p = 0;
    for (;;) {
        if (p + kChunkHeaderSize > f.size()) return false;
        const Header h = At(f, p);
        if (!out.empty() && !ChunkIdRuleHolds(h.id)) return false;
        out.push_back(h);
        if (h.offset == 0) return true;
        p += h.offset;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static fuzz::ScratchFile scratch("image");
    // The first byte holds the flags and the rest is the file.
    std::vector<uint8_t> f(data + 1, data + size);
    if (data[0] & 1) RepairCrcs(f);
    fuzz::WriteScratch(scratch.path, f.data(), f.size());
    const char* path = scratch.path.c_str();

    const bool valid = ValidateImageFile(path);
    if (valid != RefValidate(f)) Violation("ValidateImageFile differs from the chain rules", valid);
    const ImageReport report = InspectImageFile(scratch.path);
    if (report.valid != valid) Violation("InspectImageFile differs from ValidateImageFile");
    if (!valid && report.error.empty()) Violation("refusal without a reason");

    std::vector<Header> ref;
    const bool chain = RefHeaders(f, ref);
    ChunkTable table;
    // The pre-fill makes fields that ReadImageHeaders leaves unset unlikely to match the reference
    // by chance.
    std::memset(&table, 0xA5, sizeof table);
    if (ReadImageHeaders(path, table) != chain) Violation("ReadImageHeaders verdict", chain);
    if (chain) {
        // The table keeps 16 records and counts the rest as dropped; e.g. a chain of 20 headers
        // gives count 16 and 4 dropped.
        const size_t kept = ref.size() < 16 ? ref.size() : 16;
        if (table.count != kept || table.droppedRecords != ref.size() - kept) {
            Violation("ReadImageHeaders count", table.count);
        }
        for (size_t i = 0; i < kept; ++i) {
            if (table.chunks[i].id != ref[i].id || table.chunks[i].offset != ref[i].offset ||
                std::memcmp(table.chunks[i].version, f.data() + ref[i].position + 32, 16) != 0) {
                Violation("ReadImageHeaders record", i);
            }
        }
    }

    // Every id of the chain, the special ones, and one that is nowhere.
    std::set<uint32_t> ids = {kBootLoaderId, kUserDatabaseId, 0x12ED0000};
    // Caps the probes at 12 ids: the three fixed ones plus up to nine taken from the chain.
    for (size_t i = 0; i < ref.size() && ids.size() < 12; ++i) ids.insert(ref[i].id);
    for (uint32_t id : ids) {
        // Both sides start from the same values, so an output one side leaves unwritten shows up
        // as a difference.
        uint32_t pos = 0xDEAD, sz = 0xBEEF, refPos = 0xDEAD, refSize = 0xBEEF;
        uint8_t boot[16], refBoot[16];
        std::memset(boot, 0xFF, sizeof boot);
        std::memset(refBoot, 0xFF, sizeof refBoot);
        const bool got = FindImageChunk(path, id, pos, sz, boot);
        const bool want = RefFind(f, id, refPos, refSize, refBoot);
        if (got != want) Violation("FindImageChunk verdict", id);
        if (got && (pos != refPos || sz != refSize)) Violation("FindImageChunk place", id);
        if (got && pos + kChunkHeaderSize > f.size()) Violation("found header outside file", pos);
        // Boot bytes are compared even when the lookup fails, since the reference copies them as
        // soon as it passes a boot-loader header.
        if (std::memcmp(boot, refBoot, 16) != 0) Violation("boot version", id);
    }
    return 0;
}
