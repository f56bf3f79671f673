// Chunk list decoding, chunk types, header building and dump ranges.
#include <gtest/gtest.h>

#include <cstring>

#include "chunk.h"
#include "imagebuilder.h"
#include "types.h"

namespace {

// A record is 128 bytes. Big-endian id, length, offset and crc sit at 0, 4, 8 and 12, and three
// 16-byte text fields sit at 16, 32 and 48. The rest keeps the 0xAB filler.
std::vector<uint8_t> Record(uint32_t id, uint32_t length, uint32_t offset, uint32_t crc,
                            const char* name) {
    std::vector<uint8_t> r(128, 0xAB);
    PutUint32BE(r.data(), id);
    PutUint32BE(r.data() + 4, length);
    PutUint32BE(r.data() + 8, offset);
    PutUint32BE(r.data() + 12, crc);
    imagebuilder::PutText(r.data() + 16, name, 0x00);
    imagebuilder::PutText(r.data() + 32, "1.0", 0x00);
    imagebuilder::PutText(r.data() + 48, "today", 0x00);
    return r;
}

// A payload is a code byte, the descriptor byte 0x5A, whole records, then tail bytes of 0x11 that
// do not form a record.
std::vector<uint8_t> Payload(uint8_t code, const std::vector<std::vector<uint8_t>>& records,
                             size_t tail = 0) {
    std::vector<uint8_t> p{code, 0x5A};
    for (const auto& r : records) p.insert(p.end(), r.begin(), r.end());
    p.insert(p.end(), tail, 0x11);
    return p;
}

TEST(ChunkList, RecordCountFromPayloadLength) {
    struct Case {
        size_t records;
        size_t tail;
        uint32_t expected;
    } cases[] = {{0, 0, 0}, {3, 50, 3}, {1, 127, 1}, {15, 0, 15}};
    for (const auto& c : cases) {
        std::vector<std::vector<uint8_t>> records;
        for (size_t i = 0; i < c.records; ++i)
            records.push_back(Record(0x01FE0000, 200, 512, 7, "x"));
        const auto payload = Payload(3, records, c.tail);
        ChunkTable table{};
        ParseChunkList(payload.data(), static_cast<uint32_t>(payload.size()), table);
        EXPECT_EQ(table.count, c.expected) << c.records << " records + " << c.tail;
        EXPECT_EQ(table.droppedRecords, 0u);
        EXPECT_EQ(table.descriptor, 0x5A);
    }
    ChunkTable table{};
    const uint8_t one = 5;
    // A one-byte payload, or no payload at all, leaves count and flashSize at 0.
    ParseChunkList(&one, 1, table);
    EXPECT_EQ(table.count, 0u);
    ParseChunkList(nullptr, 0, table);
    EXPECT_EQ(table.count, 0u);
    EXPECT_EQ(table.flashSize, 0u);
}

TEST(ChunkList, FieldsTextsAndSpecialIds) {
    const auto payload =
        Payload(16, {Record(kBootLoaderId, 0x1000, 0x2000, 0x12345678, "boot"),
                     Record(0x04FB0200, 0x70, 0x100, 0x11111111, "userdb2"),
                     Record(kAlwaysMaskedId, 0x70, 0x100, 0x22222222, "sixteen-chars-xx"),
                     Record(0x02FD0200, 0x70, 0, 0x33333333, "logo")});
    ChunkTable table{};
    ParseChunkList(payload.data(), static_cast<uint32_t>(payload.size()), table);
    ASSERT_EQ(table.count, 4u);
    // The code byte 16 of this payload sets flashSize, matching entry 16 of the FlashSizeCodes
    // table.
    EXPECT_EQ(table.flashSize, 0x200000u);

    const ChunkInfo& boot = table.chunks[0];
    EXPECT_EQ(boot.id, kBootLoaderId);
    EXPECT_EQ(boot.length, 0x1000u);
    EXPECT_EQ(boot.offset, 0x2000u);
    EXPECT_EQ(boot.crc, kNoCrcMarker);  // the box's value is never trusted for these
    // The 0x04FB0200 user-database chunk gets kNoCrcMarker just like the boot loader.
    // kAlwaysMaskedId and the logo keep the CRC from their record.
    EXPECT_EQ(table.chunks[1].crc, kNoCrcMarker);
    EXPECT_EQ(table.chunks[2].crc, 0x22222222u);
    EXPECT_EQ(table.chunks[3].crc, 0x33333333u);

    // Text up to its NUL, then 0xFF.
    EXPECT_EQ(std::memcmp(boot.name, "boot\0", 5), 0);
    // After the name's NUL, the parsed field holds 0xFF whatever the record carried there.
    for (int i = 5; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t>(boot.name[i]), 0xFF) << i;
    EXPECT_EQ(ChunkText(boot.name), "boot");
    // Sixteen characters fill the field with no terminator.
    EXPECT_EQ(ChunkText(table.chunks[2].name), "sixteen-chars-xx");

    // Among these ids only kAlwaysMaskedId comes out masked, and every chunk starts unselected.
    EXPECT_EQ(table.chunks[2].masked, 1);
    EXPECT_EQ(table.chunks[0].masked, 0);
    EXPECT_EQ(table.chunks[3].masked, 0);
    for (uint32_t i = 0; i < table.count; ++i) EXPECT_EQ(table.chunks[i].selected, 0);
}

TEST(ChunkList, MoreThanSixteenRecordsAreCutAndCounted) {
    std::vector<std::vector<uint8_t>> records;
    // With 20 records, the first 16 are kept in order and the other four are counted in
    // droppedRecords. Code 1 gives 0x80000.
    for (int i = 0; i < 20; ++i) records.push_back(Record(0x01FE0000 + i, 0x70, 0x100, 1, "m"));
    const auto payload = Payload(1, records);
    ChunkTable table{};
    ParseChunkList(payload.data(), static_cast<uint32_t>(payload.size()), table);
    EXPECT_EQ(table.count, 16u);
    EXPECT_EQ(table.droppedRecords, 4u);
    EXPECT_EQ(table.chunks[15].id, 0x01FE0000u + 15);
    EXPECT_EQ(table.flashSize, 0x80000u);
}

TEST(ChunkList, FlashSizeCodes) {
    // Codes 0 and 17, like 255 below, map to 0.
    const uint32_t expected[18] = {0,        0x80000,  0x80000,  0x100000, 0x100000, 0x200000,
                                   0x200000, 0x80000,  0x100000, 0x100000, 0x80000,  0x100000,
                                   0x200000, 0x100000, 0x200000, 0x200000, 0x200000, 0};
    for (uint32_t code = 0; code < 18; ++code)
        EXPECT_EQ(FlashSizeOfCode(code), expected[code]) << code;
    EXPECT_EQ(FlashSizeOfCode(255), 0u);
}

TEST(ChunkType, TableAndIdRule) {
    struct Case {
        uint32_t id;
        int type;
        bool idRule;
    } cases[] = {
        {0xE3000010, CHUNK_BOOTLOADER, false}, {0xE300FFFF, CHUNK_BOOTLOADER, false},
        {0x02FD0200, CHUNK_LOGO, true},        {0x02FE0200, CHUNK_NONE, false},
        {0x03FC0100, CHUNK_DEFAULT_DB, true},  {0x04FB0100, CHUNK_USER_DB, true},
        {0x04FB0200, CHUNK_USER_DB, true},     {0x01FE0000, CHUNK_TYPE5, true},
        {0x09F60100, CHUNK_NONE, true},        {0x00FF0000, CHUNK_NONE, true},
        {0xFF000000, CHUNK_NONE, true},        {0x00000000, CHUNK_NONE, false},
    };
    // The type table and the id rule are independent. 0x09F60100 meets the rule with no type,
    // while boot loader ids have a type but fail the rule.
    for (const auto& c : cases) {
        EXPECT_EQ(ChunkTypeOf(c.id), c.type) << std::hex << c.id;
        EXPECT_EQ(ChunkIdRuleHolds(c.id), c.idRule) << std::hex << c.id;
    }
}

ChunkInfo InfoWithJunkAfterNul() {
    ChunkInfo info;
    // Every byte starts as 0xEE, so the header tests can see whether anything past a string's NUL
    // is copied. The time field has 16 characters and no NUL.
    std::memset(&info, 0xEE, sizeof info);
    info.id = 0x02FD0200;
    info.length = 0x458;
    info.offset = 0x8000;
    info.crc = 0xCAFEBABE;
    std::memcpy(info.name, "logo", 5);  // NUL, then 0xEE junk
    std::memcpy(info.version, "LG1.0", 6);
    std::memcpy(info.time, "0123456789abcdef", 16);  // no NUL
    return info;
}

TEST(ChunkHeader, BuildWritesWholeFieldsOverFreshFiller) {
    const ChunkInfo info = InfoWithJunkAfterNul();
    uint8_t h[128];
    // Building over a zeroed buffer shows that bytes 64 to 127 become 0xFF from BuildChunkHeader
    // itself.
    std::memset(h, 0x00, sizeof h);
    BuildChunkHeader(info, h);
    // The expected bytes are the big-endian forms of 0x02FD0200, 0x458, 0x8000 and 0xCAFEBABE.
    const uint8_t fields[16] = {0x02, 0xFD, 0x02, 0x00, 0x00, 0x00, 0x04, 0x58,
                                0x00, 0x00, 0x80, 0x00, 0xCA, 0xFE, 0xBA, 0xBE};
    EXPECT_EQ(std::memcmp(h, fields, 16), 0);
    EXPECT_EQ(std::memcmp(h + 16, info.name, 16), 0);  // including what follows the NUL
    EXPECT_EQ(h[21], 0xEE);
    EXPECT_EQ(std::memcmp(h + 32, info.version, 16), 0);
    EXPECT_EQ(std::memcmp(h + 48, "0123456789abcdef", 16), 0);
    for (int i = 64; i < 128; ++i) EXPECT_EQ(h[i], 0xFF) << i;
}

TEST(ChunkHeader, StampKeepsBytesAfterEachTextAndTheReservedArea) {
    const ChunkInfo info = InfoWithJunkAfterNul();
    uint8_t h[128];
    // The 0xAA prefill shows which bytes StampChunkHeader leaves alone. It writes each text up to
    // and including its NUL, and all 16 bytes of a text without one.
    std::memset(h, 0xAA, sizeof h);
    StampChunkHeader(info, h);
    EXPECT_EQ(GetUint32BE(h), 0x02FD0200u);
    EXPECT_EQ(GetUint32BE(h + 4), 0x458u);
    EXPECT_EQ(GetUint32BE(h + 8), 0x8000u);
    EXPECT_EQ(GetUint32BE(h + 12), 0xCAFEBABEu);
    EXPECT_EQ(std::memcmp(h + 16, "logo", 5), 0);
    for (int i = 21; i < 32; ++i) EXPECT_EQ(h[i], 0xAA) << i;
    EXPECT_EQ(std::memcmp(h + 32, "LG1.0", 6), 0);
    for (int i = 38; i < 48; ++i) EXPECT_EQ(h[i], 0xAA) << i;
    EXPECT_EQ(std::memcmp(h + 48, "0123456789abcdef", 16), 0);
    for (int i = 64; i < 128; ++i) EXPECT_EQ(h[i], 0xAA) << i;
}

ChunkTable SampleTable() {
    const auto image = imagebuilder::BuildSampleFlash();
    // The sample flash's chunk list, built with code 5, is parsed the same way a box's answer
    // would be.
    const auto payload = imagebuilder::ChunkListPayload(image, 5);
    ChunkTable table{};
    ParseChunkList(payload.data(), static_cast<uint32_t>(payload.size()), table);
    return table;
}

TEST(ChunkDump, RangesFollowChunkSizes) {
    const ChunkTable t = SampleTable();
    ASSERT_EQ(t.count, 6u);
    uint32_t start = 1, length = 1;

    ASSERT_TRUE(ChunkDumpRange(t, 0, start, length));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, t.chunks[0].offset);  // boot loader: header included

    // A chunk's offset acts as the distance from its header to the next one. So chunk 2 starts at
    // the sum of the earlier offsets plus its own 128-byte header, and its length is its offset
    // minus 128.
    ASSERT_TRUE(ChunkDumpRange(t, 2, start, length));
    EXPECT_EQ(start, t.chunks[0].offset + t.chunks[1].offset + 128);
    EXPECT_EQ(length, t.chunks[2].offset - 128);

    // The last chunk has no following offset, so its range is length + 16 minus the 128-byte
    // header.
    ASSERT_TRUE(ChunkDumpRange(t, 5, start, length));  // last: length + 16
    EXPECT_EQ(length, t.chunks[5].length + 16 - 128);

    // An index equal to or above count is refused.
    EXPECT_FALSE(ChunkDumpRange(t, t.count, start, length));
    EXPECT_FALSE(ChunkDumpRange(t, 100, start, length));
}

TEST(ChunkDump, RefusesRangesThatCannotExist) {
    ChunkTable t{};
    t.count = 2;
    t.chunks[0].id = kBootLoaderId;
    t.chunks[0].offset = 0x1000;
    t.chunks[1].id = 0x02FD0200;
    t.chunks[1].offset = 64;  // smaller than its own header
    uint32_t start = 0, length = 0;
    // An offset of 64 is smaller than the 128-byte header, so the length would be negative, and
    // the range is refused.
    EXPECT_FALSE(ChunkDumpRange(t, 1, start, length));

    t.chunks[0].offset = 0xFFFFF000;
    t.chunks[1].offset = 0x2000;
    // Here 0xFFFFF000 + 0x2000 does not fit in 32 bits, and ChunkDumpRange refuses it instead of
    // wrapping.
    EXPECT_FALSE(ChunkDumpRange(t, 1, start, length));  // would end past 4 GiB
}

}  // namespace
