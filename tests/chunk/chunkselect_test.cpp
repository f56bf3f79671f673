// Whether a chosen file may go into a row, against a box's chunk table.
#include "chunkselect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "casetable.h"
#include "chunk.h"
#include "imagebuilder.h"
#include "tempdir.h"
#include "types.h"

namespace {

using imagebuilder::BuildImage;
using imagebuilder::ChunkDesc;

constexpr char kRawTooLarge64K[] =
    "Select File large than Slave chunk size \n Chunk size: 0x00010000";

// The box: boot loader and main code of 0x10000 each, logo 0x8000, user db 0x4000,
// and a last chunk of length 0x7F90 (capacity 0x7FA0).
ChunkTable BoxTable(const std::string& bootVersion) {
    auto area = [](uint32_t id, uint32_t offset, const char* name, std::string version) {
        ChunkDesc c = Desc(id, 64, name, version);
        c.offset = offset;
        return c;
    };
    ChunkDesc last = Desc(0x03FC0100, 0x7F90 - 112, "defaultdb");
    const auto flash = BuildImage({area(kBootLoaderId, 0x10000, "bootloader", bootVersion),
                                   area(0x01FE0000, 0x10000, "maincode", "MC1"),
                                   area(0x02FD0200, 0x8000, "logo", "LG1"),
                                   area(kUserDatabaseId, 0x4000, "userdb", "UD1"), last});
    const auto payload = imagebuilder::ChunkListPayload(flash, 5);
    ChunkTable table{};
    ParseChunkList(payload.data(), static_cast<uint32_t>(payload.size()), table);
    return table;
}

// An image to offer: boot loader, main code of the given area, logo last.
std::vector<uint8_t> Image(const std::string& bootVersion, uint32_t mainArea,
                           uint8_t textFill = 0x00, bool withBoot = true) {
    std::vector<ChunkDesc> c;
    if (withBoot) c.push_back(Desc(kBootLoaderId, 200, "bootloader", bootVersion));
    c.push_back(Desc(0x01FE0000, 1000, "maincode"));
    c.back().offset = mainArea;
    c.push_back(Desc(0x02FD0200, 500, "logo"));
    for (auto& s : c) s.textFill = textFill;
    return BuildImage(c);
}

std::vector<uint8_t> Raw(size_t n) {
    return std::vector<uint8_t>(n, 0x5A);
}

struct SelectCase : casetable::NamedCase {
    int mode;
    int row;
    std::function<std::vector<uint8_t>()> file;  // none: a path that does not exist
    bool accepted;
    const char* message;
    int32_t fileOffset;
    int32_t length;  // -1: the file's length
    uint8_t hasHeader;
    const char* boxBoot = "BL1.0.3";
};

class SelectRules : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectRules, VerdictMessageAndValues) {
    const SelectCase& c = GetParam();
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("absent.bin");
    int32_t fileLength = 0;
    if (c.file) {
        const auto bytes = c.file();
        fileLength = static_cast<int32_t>(bytes.size());
        path = dir.Write("chosen.bin", bytes);
    }
    const ChunkTable table = BoxTable(c.boxBoot);
    uint8_t boot[16] = {};
    // The session's copy: the text and its NUL, at most 16 bytes, zero-filled.
    std::memcpy(boot, c.boxBoot, std::min<size_t>(std::strlen(c.boxBoot), 16));

    const ChunkCheckResult r = CheckChunkFile(c.mode, c.row, path, table, boot);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.fileOffset, c.fileOffset);
    EXPECT_EQ(r.length, c.length == -1 ? fileLength : c.length);
    EXPECT_EQ(r.hasHeader, c.hasHeader);
}

constexpr int U = kOperateUpgrade;
constexpr int D = kOperateDump;
constexpr int W = kWholeImageRow;

const SelectCase kCases[] = {
    // Raw files: an ordinary chunk leaves room for the header put in front.
    {"raw 65408 fits 0x10000 with header", U, 1, [] { return Raw(65408); }, true, "", 0, -1, 0},
    {"raw 65409 leaves no room for the header", U, 1, [] { return Raw(65409); }, false,
     kRawTooLarge64K, 0, 0, 0},
    {"raw boot loader 65536 holds its own header", U, 0, [] { return Raw(65536); }, true, "", 0, -1,
     0},
    {"raw boot loader 65537", U, 0, [] { return Raw(65537); }, false, kRawTooLarge64K, 0, 0, 0},
    {"raw into the last chunk, capacity length + 16", U, 4, [] { return Raw(0x7FA0 - 128); }, true,
     "", 0, -1, 0},
    {"raw one byte over the last chunk", U, 4, [] { return Raw(0x7FA0 - 127); }, false,
     "Select File large than Slave chunk size \n Chunk size: 0x00007FA0", 0, 0, 0},
    {"empty file is refused silently", U, 1, [] { return Raw(0); }, false, "", 0, 0, 0},
    {"valid one-chunk image is raw data", U, 1, [] { return BuildImage({Desc(0x01FE0000, 1000)}); },
     true, "", 0, -1, 0},
    {"image with a bad CRC is refused, not taken as raw data", U, 1,
     [] {
         auto image = Image("BL1.0.3", 0x2000);
         image[1000] ^= 1;  // inside the main code data
         return image;
     },
     false, "could not find corresponding chunk.", 0, 0, 0},

    // Chunk images for a chunk row.
    {"image chunk of exactly the capacity", U, 1, [] { return Image("BL1.0.3", 0x10000); }, true,
     "", 128 + 200, 0x10000, 1},
    {"image chunk larger than the capacity", U, 1, [] { return Image("BL1.0.3", 0x10400); }, false,
     "Select bin File chunk size large than Slave chunk size \n Chunk size: 0x00010000", 0, 0, 0},
    {"image without the row's chunk", U, 3, [] { return Image("BL1.0.3", 0x2000); }, false,
     "could not find corresponding chunk.", 0, 0, 0},
    {"image without a boot loader", U, 1, [] { return Image("", 0x2000, 0x00, false); }, false,
     "Bootloader version not compatible.", 0, 0, 0},
    {"image boot loader differs within 8 bytes", U, 1, [] { return Image("BL1.0.4", 0x2000); },
     false, "Bootloader version not compatible.", 0, 0, 0},
    {"image boot loader differs only after byte 8", U, 1,
     [] { return Image("BL1.0.3-rc2", 0x2000); }, true, "", 128 + 200, 0x2000, 1, "BL1.0.3-rc1"},
    {"short version with zeros after its NUL matches", U, 1,
     [] { return Image("BL1", 0x2000, 0x00); }, true, "", 128 + 200, 0x2000, 1, "BL1"},
    {"short version with 0xFF after its NUL does not", U, 1,
     [] { return Image("BL1", 0x2000, 0xFF); }, false, "Bootloader version not compatible.", 0, 0,
     0, "BL1"},

    // The whole-image row compares text and applies no size test.
    {"whole image with the box's boot loader", U, W, [] { return Image("BL1.0.3", 0x20000); }, true,
     "", 0, 0, 0},
    {"whole image, boot loader differs", U, W, [] { return Image("BL1.0.4", 0x2000); }, false,
     "Bootloader or Maincode version not compatible.", 0, 0, 0},
    {"whole image, differs only after 8 characters", U, W,
     [] { return Image("BL1.0.3-rc2", 0x2000); }, true, "", 0, 0, 0, "BL1.0.3-rc1"},
    {"whole image, text ends at the NUL whatever follows", U, W,
     [] { return Image("BL1", 0x2000, 0xFF); }, true, "", 0, 0, 0, "BL1"},
    {"whole image without a boot loader", U, W, [] { return Image("", 0x2000, 0x00, false); }, true,
     "", 0, 0, 0},
    {"whole image with a broken chain", U, W,
     [] {
         auto image = Image("BL1.0.3", 0x2000);
         image.resize(image.size() - 600);
         return image;
     },
     false, "Bootloader or Maincode version not compatible.", 0, 0, 0},
    {"whole image that is raw data", U, W, [] { return Raw(5000); }, false,
     "Bootloader or Maincode version not compatible.", 0, 0, 0},

    // A dump writes the path: nothing is looked at.
    {"dump, chunk row, no file", D, 3, nullptr, true, "", 0, 0, 0},
    {"dump, whole image row, no file", D, W, nullptr, true, "", 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SelectRules, ::testing::ValuesIn(kCases));

TEST(SelectRulesErrors, UnreadableFileAndUnknownRow) {
    TempDir dir;
    const ChunkTable table = BoxTable("BL1.0.3");
    uint8_t boot[16] = "BL1.0.3";

    const std::string absent = dir.File("absent.abs");
    for (int row : {W, 1}) {
        const ChunkCheckResult r = CheckChunkFile(U, row, absent, table, boot);
        EXPECT_FALSE(r.accepted);
        EXPECT_NE(r.message.find(absent), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("No such file or directory"), std::string::npos) << r.message;
    }
    const ChunkCheckResult dirResult = CheckChunkFile(U, 1, dir.File(""), table, boot);
    EXPECT_FALSE(dirResult.accepted);
    EXPECT_NE(dirResult.message.find("directory"), std::string::npos) << dirResult.message;

    const std::string raw = dir.Write("raw.bin", Raw(100));
    for (int row : {5, 16, -2}) {
        const ChunkCheckResult r = CheckChunkFile(U, row, raw, table, boot);
        EXPECT_FALSE(r.accepted) << row;
        EXPECT_NE(r.message.find("no chunk"), std::string::npos) << r.message;
    }
}

TEST(SelectRulesErrors, HugeCapacityOrSizeNeverPassesAsNegative) {
    TempDir dir;
    ChunkTable table = BoxTable("BL1.0.3");
    uint8_t boot[16] = "BL1.0.3";
    // A box claiming a 2 GiB chunk: as a signed number that is negative, so nothing fits.
    table.chunks[1].offset = 0x80000000u;
    const std::string raw = dir.Write("raw.bin", Raw(100));
    EXPECT_FALSE(CheckChunkFile(U, 1, raw, table, boot).accepted);

    // An image whose last chunk claims 2 GiB of data (NCRC, so not checked) must not
    // slip under the capacity test as a negative size.
    std::vector<ChunkDesc> c = {Desc(kBootLoaderId, 100, "b", "BL1.0.3"),
                                Desc(0x02FD0200, 100, "logo")};
    c[1].ncrc = true;
    c[1].length = 0x80000000u;
    const ChunkCheckResult r =
        CheckChunkFile(U, 2, dir.Write("huge.bin", BuildImage(c)), BoxTable("BL1.0.3"), boot);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.message, "could not find corresponding chunk.");
    EXPECT_NE(r.reason.find("run past the end of the file"), std::string::npos) << r.reason;
}

// Before anything is sent a whole image passes the same validation as
// `image info`, fits the box's flash and carries the box's boot loader. The
// refusal keeps its text and adds the real reason as one line.
TEST(SelectRulesWholeImage, RefusalNamesTheRealReason) {
    TempDir dir;
    const ChunkTable table = BoxTable("BL1.0.3");  // flash type 5: 2 MiB
    uint8_t boot[16] = "BL1.0.3";
    const auto good = Image("BL1.0.3", 0x2000);
    const auto chain = imagebuilder::LocateChunks(good);
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        const char* reason;  // empty: accepted
    } cases[] = {
        {"intact image", good, ""},
        {"flipped byte in the last chunk",
         [&] {
             auto i = good;
             i[chain[2].position + 200] ^= 0x10;
             return i;
         }(),
         "chunk 2 (logo, id 0x02FD0200) at file offset 0x00002148: CRC mismatch: the header says "
         "0x"},
        {"cut inside the last chunk",
         std::vector<uint8_t>(good.begin(), good.begin() + chain[2].position + 300),
         "chunk 2 (logo, id 0x02FD0200) at file offset 0x00002148: the image is truncated"},
        {"cut before the last header",
         std::vector<uint8_t>(good.begin(), good.begin() + chain[2].position + 100),
         "the image is truncated: chunk 2 at file offset 0x00002148: the header runs past the "
         "end of the file"},
        {"raw data", Raw(5000), "the file does not start with a chain of chunk headers"},
        {"shorter than a header", Raw(100), "less than one 128-byte chunk header"},
        {"one chunk", BuildImage({Desc(kBootLoaderId, 1000, "b", "BL1.0.3")}),
         "the file holds a single chunk"},
        {"larger than the box's flash",
         [&] {
             auto i = good;
             i.resize(0x200001, 0xFF);
             return i;
         }(),
         "the image holds 2097153 bytes (0x200001), more than the box's flash of 2097152 bytes "
         "(0x00200000)"},
        {"exactly the box's flash",
         [&] {
             auto i = good;
             i.resize(0x200000, 0xFF);
             return i;
         }(),
         ""},
        {"other boot loader", Image("BL1.0.4", 0x2000),
         "the image's boot loader is version \"BL1.0.4\", the box's is \"BL1.0.3\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChunkCheckResult r =
            CheckChunkFile(U, W, dir.Write("whole.bin", c.file), table, boot);
        EXPECT_EQ(r.accepted, c.reason[0] == 0);
        EXPECT_EQ(r.message,
                  c.reason[0] == 0 ? "" : "Bootloader or Maincode version not compatible.");
        if (c.reason[0] == 0) {
            EXPECT_EQ(r.reason, "");
        }
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_EQ(r.reason.find('\n'), std::string::npos) << "one line";
    }
}

// A file whose headers chain is meant as an image: when it does not validate it
// is refused with the reason, never sent as raw data under a fresh CRC. Only a
// file that does not start as a chain of two headers is raw data.
TEST(SelectRulesChunkRow, DamagedImageIsRefusedNotSentAsRaw) {
    TempDir dir;
    const ChunkTable table = BoxTable("BL1.0.3");
    uint8_t boot[16] = "BL1.0.3";
    const auto good = Image("BL1.0.3", 0x2000);
    const auto chain = imagebuilder::LocateChunks(good);
    auto flipped = [&](size_t at) {
        auto i = good;
        i[at] ^= 0x01;
        return i;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        const char* reason;  // empty: taken as raw data
    } cases[] = {
        {"bad CRC in the wanted chunk", flipped(chain[1].position + 500), "CRC mismatch"},
        {"bad CRC in another chunk", flipped(chain[2].position + 200), "CRC mismatch"},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 600),
         "the image is truncated"},
        {"later id breaks the chain rule", flipped(chain[2].position + 1), "chain rule"},
        {"raw data", Raw(5000), ""},
        {"raw data whose first offset points past the end",
         [] {
             auto r = Raw(5000);
             PutUint32BE(r.data() + 8, 4900);
             return r;
         }(),
         ""},
        {"valid one-chunk image", BuildImage({Desc(0x01FE0000, 1000)}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Write("chunk.bin", c.file);
        const ChunkCheckResult r = CheckChunkFile(U, 1, path, table, boot);
        if (c.reason[0] == 0) {
            EXPECT_TRUE(r.accepted) << r.message << " / " << r.reason;
            EXPECT_EQ(r.hasHeader, 0);
            EXPECT_EQ(r.length, static_cast<int32_t>(c.file.size()));
            continue;
        }
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.message, "could not find corresponding chunk.");
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_NE(r.reason.find(InspectImageFile(path).error), std::string::npos) << r.reason;
    }
}

// A length near 4 GiB must not wrap length + 16 to a chunk of a few bytes, and
// an area smaller than its own header is no chunk: every path that computes a
// chunk size refuses both, in an image file and in the box's table.
TEST(ChunkSizes, WrappingOrTinyLastChunkIsRefusedEverywhere) {
    TempDir dir;
    uint8_t boot[16] = "BL1.0.3";
    for (uint32_t length : {0xFFFFFFF0u, 0xFFFFFFF7u, 0xFFFFFFFFu, 100u}) {
        SCOPED_TRACE(length);
        // An image whose last chunk (NCRC, offset 0) claims that length.
        std::vector<ChunkDesc> c = {Desc(kBootLoaderId, 100, "b", "BL1.0.3"),
                                    Desc(0x02FD0200, 100, "logo")};
        c[1].ncrc = true;
        c[1].length = length;
        const std::string path = dir.Write("wrap.bin", BuildImage(c));
        EXPECT_FALSE(ValidateImageFile(path.c_str()));
        const ImageReport report = InspectImageFile(path);  // image info
        EXPECT_FALSE(report.valid);
        EXPECT_NE(report.error.find("chunk 1 (logo, id 0x02FD0200) at file offset 0x000000E4"),
                  std::string::npos)
            << report.error;
        uint8_t imageBoot[16];
        uint32_t position = 0, size = 0;
        EXPECT_FALSE(FindImageChunk(path.c_str(), 0x02FD0200, position, size, imageBoot));
        const ChunkTable table = BoxTable("BL1.0.3");
        EXPECT_FALSE(CheckChunkFile(U, 2, path, table, boot).accepted);
        EXPECT_FALSE(CheckChunkFile(U, W, path, table, boot).accepted);

        // The box's table: its last chunk, or its boot loader, claims that length.
        for (uint32_t index : {4u, 0u}) {
            ChunkTable box = BoxTable("BL1.0.3");
            box.chunks[index].offset = 0;
            box.chunks[index].length = length;
            uint32_t start = 0, count = 0;
            EXPECT_FALSE(ChunkDumpRange(box, index, start, count)) << index << ": " << count;
            if (index == 0) {
                EXPECT_FALSE(ChunkDumpRange(box, 1, start, count));
                continue;
            }
            const ChunkCheckResult r =
                CheckChunkFile(U, 4, dir.Write("raw.bin", Raw(16)), box, boot);
            EXPECT_FALSE(r.accepted);
            EXPECT_NE(r.message.find("The box reports chunk 4 with an area of"), std::string::npos)
                << r.message;
        }
    }
}

}  // namespace
