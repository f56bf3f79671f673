/*
 * Builds synthetic flash images as a chain of chunks and cuts pieces back out of them. Each chunk
 * has a header holding a big-endian id, length, offset to the next chunk and CRC, with text fields
 * at 16, 32 and 48, and its data follow the header. SampleChunks lays out six chunks whose data
 * come from seeded generators that imitate code, video and record tables. BuildImage writes the
 * chunks in one pass and fills in their CRCs in a second. LocateChunks walks the offset fields
 * from position 0, and ExtractChunk, ChunkImageFor and ChunkListPayload copy bytes from the
 * positions it finds.
 */
#include "imagebuilder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "crc32.h"
#include "types.h"

namespace imagebuilder {

namespace {

// Small, fixed generator so that images are identical on every platform.
class Random {
  public:
    // A zero state would make every later value zero, so a seed of 0 is replaced.
    explicit Random(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
    // A xorshift step with shifts 13, 17 and 5; the same seed gives the same sequence on any
    // platform.
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Below(0) returns 0 rather than dividing by zero; otherwise the result lies in 0..n-1.
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }

  private:
    uint32_t state_;
};

// Writes the least significant byte first: 0x11223344 becomes 44 33 22 11.
void PutWordLE(std::vector<uint8_t>& out, uint32_t w) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w >> 16));
    out.push_back(static_cast<uint8_t>(w >> 24));
}

uint32_t InstructionWord(Random& r) {
    // Register numbers run from 0 to 12.
    const uint32_t rd = r.Below(13), rn = r.Below(13), rm = r.Below(13);
    // Picks one of twelve forms with equal chance; each form ORs random fields into a fixed base
    // word, and the twelfth falls to the default case.
    switch (r.Below(12)) {
        case 0:
            return 0xE59F0000u | (rd << 12) | (r.Below(64) * 4);  // ldr rd, [pc, #imm]
        case 1:
            return 0xE1A00000u | (rd << 12) | rm;  // mov rd, rm
        case 2:
            return 0xEB000000u | (r.Next() & 0x0000FFFFu);  // bl
        case 3:
            return 0xE3A00000u | (rd << 12) | r.Below(256);  // mov rd, #imm
        case 4:
            return 0xE5800000u | (rn << 16) | (rd << 12) | (r.Below(32) * 4);  // str
        case 5:
            return 0xE5900000u | (rn << 16) | (rd << 12) | (r.Below(32) * 4);  // ldr
        case 6:
            return 0xE0800000u | (rn << 16) | (rd << 12) | rm;  // add
        case 7:
            return 0xE3500000u | (rn << 16) | r.Below(256);  // cmp rn, #imm
        case 8:
            return 0x1A000000u | (r.Next() & 0x000000FFu);  // bne
        case 9:
            return 0xE12FFF1Eu;  // bx lr
        case 10:
            // 0xF0 shifted right by 0 to 3 gives 0xF0, 0x78, 0x3C or 0x1E.
            return 0xE92D4000u | (0xF0u >> r.Below(4));  // push
        default:
            return 0xE8BD8000u | (0xF0u >> r.Below(4));  // pop
    }
}

const char* const kStrings[] = {
    "flash write failed at %08x\n", "tuner lock lost\n", "decoder init\n",
    "loader: checking image\n",     "scan channel %d\n", "out of memory\n",
    "smartcard inserted\n",         "usb: no device\n",  "eeprom read error\n",
};

// Each 64-byte record is a 48-byte zero-padded text such as "CH0000 11000000" (kind, a counter,
// and a number from 10700000 to 12699000), followed by 16 bytes that are 0xFF three times in four
// and otherwise their own index; the last record is cut so the result is exactly count bytes.
std::vector<uint8_t> StructuredRecords(size_t count, uint32_t seed, const char* kind) {
    Random r(seed);
    std::vector<uint8_t> out;
    out.reserve(count);
    int n = 0;
    while (out.size() < count) {
        char record[48];
        std::memset(record, 0, sizeof record);
        std::snprintf(record, sizeof record, "%s%04d %06u", kind, n++,
                      static_cast<unsigned>(10700 + r.Below(2000)) * 1000);
        out.insert(out.end(), record, record + sizeof record);
        for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(r.Below(4) ? 0xFF : i));
    }
    out.resize(count);
    return out;
}

// Starts with an 8-byte header, then adds bytes taken from the top of each random word; because
// the size grows one byte at a time between markers, a 4-byte marker starts at every multiple of
// 2048 from 2048 on.
std::vector<uint8_t> VideoLikeBytes(size_t count, uint32_t seed) {
    Random r(seed);
    std::vector<uint8_t> out;
    out.reserve(count);
    const uint8_t sequenceHeader[] = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x02, 0x40, 0x33};
    out.insert(out.end(), std::begin(sequenceHeader), std::end(sequenceHeader));
    while (out.size() < count) {
        if (out.size() % 2048 < 4) {
            const uint8_t picture[] = {0x00, 0x00, 0x01, 0x00};
            out.insert(out.end(), std::begin(picture), std::end(picture));
        }
        out.push_back(static_cast<uint8_t>(r.Next() >> 24));
    }
    out.resize(count);
    return out;
}

// Header plus data, without padding.
uint32_t ChunkBytes(const ChunkDesc& desc) {
    return static_cast<uint32_t>(kChunkHeaderSize + desc.data.size());
}

// An explicit offset at least as large as the chunk's bytes sets the area, and a smaller one is
// ignored. The last chunk without an offset gets only its bytes, because BuildImage adds its
// padding outside the area. Example: 1000 bytes with padding 24 gives 1024, offset 4096 gives
// 4096, and offset 500 gives 1024.
uint32_t ChunkArea(const ChunkDesc& desc, bool last) {
    const uint32_t bytes = ChunkBytes(desc);
    if (desc.offset && *desc.offset >= bytes) return *desc.offset;
    return last && !desc.offset ? bytes : bytes + desc.padding;
}

}  // namespace

// Text of 16 bytes or more fills the field with its first 16 bytes and no terminator; shorter text
// gets a NUL and then fill bytes, so "LG1.0" takes 5 bytes, a NUL and 10 fill bytes.
void PutText(uint8_t* field16, const std::string& text, uint8_t fill) {
    const size_t n = std::min<size_t>(text.size(), 16);
    std::memcpy(field16, text.data(), n);
    if (n < 16) {
        field16[n] = 0;
        std::memset(field16 + n + 1, fill, 16 - n - 1);
    }
}

std::vector<uint8_t> BuildImage(const std::vector<ChunkDesc>& chunks) {
    std::vector<uint8_t> image;
    std::vector<uint32_t> starts;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const ChunkDesc& c = chunks[i];
        const bool last = i + 1 == chunks.size();
        const uint32_t start = static_cast<uint32_t>(image.size());
        starts.push_back(start);
        const uint32_t area = ChunkArea(c, last);
        // Bytes of the area that are not written stay 0xFF.
        image.resize(start + area, 0xFF);
        // The last chunk's padding trails the chain outside its area.
        if (last && !c.offset) image.resize(start + area + c.padding, 0xFF);

        uint8_t* h = image.data() + start;
        PutUint32BE(h + 0, c.id);
        // The default length is 112 plus the data size, counted from offset 16 onward; the CRC
        // pass covers exactly that range.
        PutUint32BE(h + 4, c.length.value_or(static_cast<uint32_t>(112 + c.data.size())));
        // The last chunk's offset defaults to 0, which ends the chain for LocateChunks; every
        // other chunk's offset points to the start of the next one.
        PutUint32BE(h + 8, c.offset.value_or(last ? 0 : area));
        PutUint32BE(h + 12, c.ncrc ? kNoCrcMarker : c.crc.value_or(0));
        PutText(h + 16, c.name, c.textFill);
        PutText(h + 32, c.version, c.textFill);
        PutText(h + 48, c.time, c.textFill);
        std::copy(c.data.begin(), c.data.end(), image.begin() + start + kChunkHeaderSize);
    }
    // Checksums last: they cover this chunk's bytes as they end up in the image.
    for (size_t i = 0; i < chunks.size(); ++i) {
        const ChunkDesc& c = chunks[i];
        // Chunks with ncrc or an explicit crc keep what the first pass wrote.
        if (c.ncrc || c.crc) continue;
        uint8_t* h = image.data() + starts[i];
        const uint64_t length = GetUint32BE(h + 4);
        uint32_t crc = 0;
        // A length that runs past the end of the image leaves the CRC at 0.
        if (starts[i] + 16 + length <= image.size()) {
            crc = Crc32(kCrcStart, h + 16, static_cast<size_t>(length));
        }
        PutUint32BE(h + 12, crc);
    }
    return image;
}

// Mixes pieces by a pick from 0 to 99: functions 70%, literal pools 12%, strings 10%, zero runs 5%
// and 0xFF runs 3%, then cuts the result to count bytes.
std::vector<uint8_t> MachineCodeBytes(size_t count, uint32_t seed) {
    Random r(seed);
    std::vector<uint8_t> out;
    // The last piece may run past count, since a 0xFF run alone adds up to 2047 bytes, before the
    // final resize.
    out.reserve(count + 4096);
    while (out.size() < count) {
        const uint32_t pick = r.Below(100);
        if (pick < 70) {
            // A function: prologue, body, epilogue.
            PutWordLE(out, 0xE92D4010u);
            const uint32_t n = 4 + r.Below(40);
            for (uint32_t i = 0; i < n; ++i) PutWordLE(out, InstructionWord(r));
            PutWordLE(out, 0xE8BD8010u);
        } else if (pick < 82) {
            const uint32_t n = 2 + r.Below(12);  // literal pool
            for (uint32_t i = 0; i < n; ++i) PutWordLE(out, 0x80000000u | (r.Next() & 0x003FFFFCu));
        } else if (pick < 92) {
            const char* s = kStrings[r.Below(sizeof kStrings / sizeof kStrings[0])];
            // The string goes in with its terminating NUL, then zeros pad the total size to a
            // multiple of 4.
            out.insert(out.end(), s, s + std::strlen(s) + 1);
            while (out.size() % 4) out.push_back(0);
        } else if (pick < 97) {
            out.insert(out.end(), 16 + r.Below(240), 0x00);
        } else {
            out.insert(out.end(), 256 + r.Below(1792), 0xFF);  // erased flash between sections
        }
    }
    out.resize(count);
    return out;
}

std::vector<ChunkDesc> SampleChunks(const SampleOptions& options) {
    // The size is clamped to the sample limits and rounded down to whole KiB.
    const uint32_t total = std::clamp(options.size, kSampleMinSize, kSampleMaxSize) / 1024 * 1024;
    struct Row {
        uint32_t id;
        const char* name;
        const char* version;
        uint32_t share64;      // area in 64ths of the flash
        uint32_t fillPercent;  // of the area after the header
        bool ncrc;
    };
    const Row rows[] = {
        {kBootLoaderId, "bootloader", nullptr, 6, 80, false},
        {0x01FE0000u, "maincode", "MC3.2.1", 30, 85, false},
        {0x02FD0200u, "logo", "LG1.0", 10, 70, false},
        {0x03FC0100u, "defaultdb", "DB1.4", 5, 50, false},
        {kUserDatabaseId, "userdb", "UD1.0", 4, 30, true},
        {kAlwaysMaskedId, "hidden", "HD1.0", 3, 40, false},
    };
    std::vector<ChunkDesc> chunks;
    uint32_t used = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        // Each area is its share of total, rounded down to whole KiB and never below 1024; with a
        // 1 MiB total, maincode's 30/64 gives 491520 bytes.
        const uint32_t area = std::max<uint32_t>(
            1024, static_cast<uint32_t>(uint64_t{total} * row.share64 / 64) / 1024 * 1024);
        // The data fill the given percent of the area after the header, for example 85% for
        // maincode.
        const uint32_t dataSize = (area - kChunkHeaderSize) * row.fillPercent / 100;
        // Gives each chunk its own seed, so chunks differ from one another and from images built
        // with other seeds.
        const uint32_t seed = options.seed * 7919u + static_cast<uint32_t>(i);
        ChunkDesc c;
        c.id = row.id;
        c.name = row.name;
        // A row without a version takes options.bootVersion.
        c.version = row.version ? row.version : options.bootVersion;
        c.time = "20240514 093012";
        c.ncrc = row.ncrc;
        // logo gets video-like bytes, defaultdb and userdb get records, and the other chunks get
        // machine code.
        switch (row.id) {
            case 0x02FD0200u:
                c.data = VideoLikeBytes(dataSize, seed);
                break;
            case 0x03FC0100u:
                c.data = StructuredRecords(dataSize, seed, "CH");
                break;
            case kUserDatabaseId:
                c.data = StructuredRecords(dataSize, seed, "FAV");
                break;
            default:
                c.data = MachineCodeBytes(dataSize, seed);
                break;
        }
        const bool last = i + 1 == std::size(rows);
        if (!last) {
            // The padding brings each chunk but the last to exactly its area, so its offset points
            // at the next chunk.
            c.padding = area - kChunkHeaderSize - dataSize;
            used += area;
        } else {
            // The last chunk's padding takes every remaining byte, so the image is total bytes
            // long; the first five rows take 55/64, which leaves about 9/64 for the last chunk.
            c.padding = total - used - kChunkHeaderSize - dataSize;
        }
        chunks.push_back(std::move(c));
    }
    return chunks;
}

std::vector<uint8_t> BuildSampleFlash(const SampleOptions& options) {
    return BuildImage(SampleChunks(options));
}

std::vector<ChunkLocation> LocateChunks(const std::vector<uint8_t>& image) {
    std::vector<ChunkLocation> out;
    uint64_t p = 0;
    // Stops when no full header fits, after 4096 chunks, or at a zero offset; each offset is
    // relative to the current chunk's start.
    while (p + kChunkHeaderSize <= image.size() && out.size() < 4096) {
        const uint8_t* h = image.data() + p;
        ChunkLocation c;
        c.index = static_cast<uint32_t>(out.size());
        c.position = static_cast<uint32_t>(p);
        c.id = GetUint32BE(h);
        c.length = GetUint32BE(h + 4);
        c.offset = GetUint32BE(h + 8);
        c.crc = GetUint32BE(h + 12);
        // The last chunk has no offset, so its size is its length plus the 16 bytes that come
        // before the range length counts.
        c.size = c.offset ? c.offset : c.length + 16;
        out.push_back(c);
        if (c.offset == 0) break;
        p += c.offset;
    }
    return out;
}

bool ExtractChunk(const std::vector<uint8_t>& image, size_t index, bool withHeader,
                  std::vector<uint8_t>& out) {
    const std::vector<ChunkLocation> chain = LocateChunks(image);
    if (index >= chain.size()) return false;
    const ChunkLocation& c = chain[index];
    uint64_t begin = c.position, end;
    if (withHeader) {
        // With the header, returns the chunk's whole size, cut at the end of the image.
        end = std::min<uint64_t>(uint64_t{c.position} + c.size, image.size());
    } else {
        // Without the header, the data run from the header's end to 16 + length; the call fails if
        // that end falls before the header ends or past the end of the image.
        if (c.length < kChunkHeaderSize - 16) return false;
        begin = uint64_t{c.position} + kChunkHeaderSize;
        end = uint64_t{c.position} + 16 + c.length;
        if (end > image.size()) return false;
    }
    out.assign(image.begin() + static_cast<ptrdiff_t>(begin),
               image.begin() + static_cast<ptrdiff_t>(end));
    return true;
}

// Builds a two-chunk image: the boot loader chunk as it stands, followed by the chosen chunk up to
// the end of the range its length covers.
bool ChunkImageFor(const std::vector<uint8_t>& image, size_t index, std::vector<uint8_t>& out,
                   std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    const std::vector<ChunkLocation> chain = LocateChunks(image);
    if (index >= chain.size()) return fail("the image has no chunk " + std::to_string(index));
    // Only the first chunk may break the id rule, so a boot loader is always chunk 0.
    if (chain[0].id != kBootLoaderId)
        return fail(
            "the image has no boot loader chunk, which the box compares before it "
            "takes a chunk; use --raw for the chunk's data");
    if (index == 0)
        return fail(
            "the boot loader is written only as part of a whole image; use --raw for its "
            "bytes");
    const ChunkLocation& boot = chain[0];
    const ChunkLocation& c = chain[index];
    // bootEnd is the boot chunk's position plus its offset, so the boot header's offset already
    // points at the place where the chosen chunk is copied.
    const uint64_t bootEnd = uint64_t{boot.position} + boot.size;
    const uint64_t chunkEnd = uint64_t{c.position} + 16 + c.length;
    if (bootEnd > image.size() || c.length < kChunkHeaderSize - 16 || chunkEnd > image.size())
        return fail("the chunk's bytes lie outside the image");
    out.assign(image.begin(), image.begin() + static_cast<ptrdiff_t>(bootEnd));
    out.insert(out.end(), image.begin() + c.position,
               image.begin() + static_cast<ptrdiff_t>(chunkEnd));
    // The offset lies before the bytes the CRC covers: the chunk keeps its CRC.
    PutUint32BE(out.data() + bootEnd + 8, 0);
    return true;
}

std::vector<uint8_t> ChunkListPayload(const std::vector<uint8_t>& image, uint8_t flashCode,
                                      uint8_t descriptor) {
    // Two leading bytes, then the header of every located chunk in chain order; LocateChunks only
    // returns chunks whose whole header lies inside the image.
    std::vector<uint8_t> payload{flashCode, descriptor};
    for (const ChunkLocation& c : LocateChunks(image)) {
        payload.insert(payload.end(), image.begin() + c.position,
                       image.begin() + c.position + kChunkHeaderSize);
    }
    return payload;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string* error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // An empty vector writes nothing, but the file is still created or truncated.
    const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
    // fwrite's errno is saved because fclose may change it; a short write is reported with that
    // value rather than with the close failure.
    const int savedErrno = errno;
    const bool closed = std::fclose(f) == 0;
    if (written != bytes.size() || !closed) {
        if (error) {
            *error = "cannot write " + path + ": " +
                     std::strerror(written != bytes.size() ? savedErrno : errno);
        }
        return false;
    }
    return true;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Reads the whole file; bad() signals a read failure, while reaching the end of the file is
    // normal.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace imagebuilder
