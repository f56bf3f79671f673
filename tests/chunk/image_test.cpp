// Image files: validation with its reasons, finding chunks, reading headers, the sample flash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "casetable.h"
#include "chunkimage.h"
#include "imagebuilder.h"
#include "tempdir.h"
#include "types.h"

namespace {

using imagebuilder::BuildImage;
using imagebuilder::ChunkDesc;

// Three chunks with the boot loader first. The 100 bytes of padding make the first chunk's area
// 128 + 3000 + 100 = 3228 bytes, and the length cases below rely on that figure.
std::vector<ChunkDesc> ThreeChunks() {
    std::vector<ChunkDesc> c = {Desc(kBootLoaderId, 3000, "boot", "BL1.0.3"),
                                Desc(0x01FE0000, 2500, "main"), Desc(0x02FD0200, 700, "logo")};
    c[0].padding = 100;
    return c;
}

// Takes the image by value, so the caller's copy stays intact. It flips only the lowest bit of one
// byte, which is enough to break a CRC that covers that byte.
std::vector<uint8_t> Corrupt(std::vector<uint8_t> image, size_t at) {
    image[at] ^= 0x01;
    return image;
}

struct ValidationCase : casetable::NamedCase {
    std::function<std::vector<uint8_t>()> make;
    bool valid;
    const char* reason;  // part of the error text
    int failingChunk;    // -1 when the error names no chunk
};

class ImageValidation : public ::testing::TestWithParam<ValidationCase> {};

// Both entry points must agree on the verdict. On failure the text must hold the case's reason
// and, when a chunk is named, the location prefix, which is rebuilt here from the builder's own
// chain.
TEST_P(ImageValidation, WalkAcceptsOrNamesTheCheck) {
    const ValidationCase& c = GetParam();
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto image = c.make();
    const std::string path = dir.Write("image.bin", image);

    EXPECT_EQ(ValidateImageFile(path.c_str()), c.valid);
    const ImageReport report = InspectImageFile(path);
    EXPECT_EQ(report.valid, c.valid);
    if (c.valid) {
        EXPECT_TRUE(report.error.empty()) << report.error;
        return;
    }
    EXPECT_NE(report.error.find(c.reason), std::string::npos) << report.error;
    if (c.failingChunk >= 0) {
        const auto chain = imagebuilder::LocateChunks(image);
        ASSERT_LT(static_cast<size_t>(c.failingChunk), chain.size());
        const auto& at = chain[c.failingChunk];
        // The chunk name is read as a NUL-terminated string starting 16 bytes into the chunk's
        // header.
        const std::string name(reinterpret_cast<const char*>(image.data() + at.position + 16));
        char where[96];
        std::snprintf(where, sizeof where, "chunk %d (%s, id 0x%08X) at file offset 0x%08X",
                      c.failingChunk, name.c_str(), at.id, at.position);
        EXPECT_NE(report.error.find(where), std::string::npos) << report.error;
    }
}

const ValidationCase kValidationCases[] = {
    {"three chunks with CRCs over several 1024-byte blocks",
     [] { return BuildImage(ThreeChunks()); }, true, "", -1},
    {"first chunk may have any id",
     [] {
         auto c = ThreeChunks();
         // The first chunk is accepted with an arbitrary id, while the next case shows a changed
         // id on the third chunk is refused.
         c[0].id = 0x12345678;
         return BuildImage(c);
     },
     true, "", -1},
    {"later chunk breaks the id rule",
     [] {
         auto c = ThreeChunks();
         c[2].id = 0x02FE0200;
         return BuildImage(c);
     },
     false, "chain rule", 2},
    {"one chunk with a correct CRC is not an image",
     [] { return BuildImage({Desc(kBootLoaderId, 500)}); }, false, "single chunk", -1},
    {"offset of exactly 4 MiB",
     [] {
         auto c = ThreeChunks();
         // kMaxChunkOffset itself is accepted, so the limit is inclusive; the next case goes one
         // past it.
         c[1].offset = kMaxChunkOffset;
         return BuildImage(c);
     },
     true, "", -1},
    {"offset one past 4 MiB",
     [] {
         auto c = ThreeChunks();
         c[1].offset = kMaxChunkOffset + 1;
         return BuildImage(c);
     },
     false, "4 MiB", 1},
    {"length of offset - 16 fills the chunk exactly",
     [] {
         auto c = ThreeChunks();
         // The length counts 16 bytes fewer than the area, so 3228 - 16 = 3212 fills chunk 0
         // exactly. The next case uses 3213, which no longer fits.
         c[0].length = 128 + 3000 + 100 - 16;
         return BuildImage(c);
     },
     true, "", -1},
    {"length one more than offset - 16",
     [] {
         auto c = ThreeChunks();
         c[0].length = 128 + 3000 + 100 - 15;
         return BuildImage(c);
     },
     false, "does not fit", 0},
    {"offset 8 is smaller than the chunk's own header",
     [] {
         auto c = ThreeChunks();
         // An area of 8 bytes is refused as smaller than the 128-byte header it starts with.
         c[0].offset = 8;
         return BuildImage(c);
     },
     false, "smaller than its own 128-byte header", 0},
    {"one flipped data byte",
     [] {
         const auto image = BuildImage(ThreeChunks());
         // The flipped byte lies 300 bytes into the logo's data, past its 128-byte header, so only
         // the CRC check can catch it.
         return Corrupt(image, imagebuilder::LocateChunks(image)[2].position + 128 + 300);
     },
     false, "CRC mismatch", 2},
    {"NCRC chunk with any content",
     [] {
         // With NCRC the data is not checked, so the byte flipped below leaves the image valid.
         auto c = ThreeChunks();
         c[1].ncrc = true;
         const auto image = BuildImage(c);
         return Corrupt(image, imagebuilder::LocateChunks(image)[1].position + 200);
     },
     true, "", -1},
    {"data of the last chunk beyond the end of the file",
     [] {
         auto c = ThreeChunks();
         // Length is 112 plus the data bytes, so 112 + 700 + 1 claims one byte more than the file
         // holds.
         c[2].length = 112 + 700 + 1;
         c[2].crc = 0;
         return BuildImage(c);
     },
     false, "past the end of the file", 2},
    {"NCRC last chunk that runs past the end of the file",
     [] {
         auto c = ThreeChunks();
         c[2].ncrc = true;
         // The expected error reports length + 16 = 0x100010 bytes, the size the chunk takes
         // counting from its header.
         c[2].length = 0x100000;
         return BuildImage(c);
     },
     false, "the image is truncated: the chunk's 0x100010 bytes run past the end", 2},
    {"NCRC middle chunk whose offset runs past the end of the file",
     [] {
         auto c = ThreeChunks();
         c[1].ncrc = true;
         c[1].offset = 0x100000;
         auto image = BuildImage(c);
         // Keeping 4000 bytes of chunk 1 leaves the file far short of its claimed 0x100000-byte
         // area, so the next header would lie outside the file.
         image.resize(imagebuilder::LocateChunks(image)[1].position + 4000);
         return image;
     },
     false, "the image is truncated", 1},
    {"chain runs out of file before a last chunk",
     [] {
         auto image = BuildImage(ThreeChunks());
         // Only 100 bytes of the third header remain, fewer than 128. The error gives the position
         // but not the chunk's name or id, hence -1.
         image.resize(imagebuilder::LocateChunks(image)[2].position + 100);
         return image;
     },
     false, "the image is truncated: chunk 2 at file offset", -1},
    {"empty file", [] { return std::vector<uint8_t>{}; }, false,
     "the file holds 0 bytes, less than one 128-byte chunk header", -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ImageValidation, ::testing::ValuesIn(kValidationCases));

// ValidateImageFile also takes an empty or null path and answers false. InspectImageFile puts the
// path and the system's error text into its message.
TEST(ImageFile, MissingFileAndEmptyPath) {
    TempDir dir;
    EXPECT_FALSE(ValidateImageFile(dir.File("absent.bin").c_str()));
    EXPECT_FALSE(ValidateImageFile(""));
    EXPECT_FALSE(ValidateImageFile(nullptr));
    const ImageReport r = InspectImageFile(dir.File("absent.bin"));
    EXPECT_FALSE(r.valid);
    EXPECT_NE(r.error.find("absent.bin"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
    ChunkTable t{};
    EXPECT_FALSE(ReadImageHeaders(dir.File("absent.bin").c_str(), t));
    uint8_t boot[16];
    uint32_t pos = 0, size = 0;
    EXPECT_FALSE(FindImageChunk(dir.File("absent.bin").c_str(), kBootLoaderId, pos, size, boot));
}

// The report must list every chunk at the position, size and CRC the builder gave it. In the
// intact sample a CRC is checked, and found correct, whenever it is not the no-CRC marker.
TEST(ImageFile, InspectListsEveryChunkOfTheSample) {
    TempDir dir;
    const auto image = imagebuilder::BuildSampleFlash();
    const std::string path = dir.Write("flash.bin", image);
    const ImageReport r = InspectImageFile(path);
    ASSERT_TRUE(r.valid) << r.error;
    // Six chunks leave truncated unset, whereas twenty chunks set it in the header test below.
    EXPECT_FALSE(r.truncated);
    const auto chain = imagebuilder::LocateChunks(image);
    ASSERT_EQ(r.chunks.size(), chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(r.chunks[i].position, chain[i].position);
        EXPECT_EQ(r.chunks[i].size, chain[i].size);
        EXPECT_EQ(r.chunks[i].crc, chain[i].crc);
        EXPECT_EQ(r.chunks[i].crcChecked, chain[i].crc != kNoCrcMarker);
        EXPECT_EQ(r.chunks[i].crcOk, chain[i].crc != kNoCrcMarker);
    }
    EXPECT_EQ(r.chunks[0].name, "bootloader");
    EXPECT_EQ(r.chunks[0].version, "BL1.0.3");
    EXPECT_EQ(r.chunks[4].id, kUserDatabaseId);
    EXPECT_FALSE(r.chunks[4].crcChecked);  // the user database carries "NCRC"
}

// The fixture builds the default sample flash for each test and writes it to a temporary file.
// chain_ holds the builder's own view of where each chunk lies.
class FindChunk : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = imagebuilder::BuildSampleFlash();
        chain_ = imagebuilder::LocateChunks(image_);
        path_ = dir_.Write("flash.bin", image_);
    }
    bool Find(const std::string& path, uint32_t id) {
        // Filling the buffer with 0xFF first lets a test tell whether FindImageChunk wrote a boot
        // version at all.
        std::memset(boot_, 0xFF, sizeof boot_);
        return FindImageChunk(path.c_str(), id, position_, size_, boot_);
    }
    TempDir dir_;
    std::vector<uint8_t> image_;
    std::vector<imagebuilder::ChunkLocation> chain_;
    std::string path_;
    uint8_t boot_[16];
    uint32_t position_ = 0, size_ = 0;
};

// The size to send is the chunk's whole area, its offset, for ordinary chunks. For the user
// database and for the last chunk, whose offset is 0, it is length + 16 instead.
TEST_F(FindChunk, SizeToSendDependsOnChunk) {
    struct Case {
        size_t index;
        bool lengthPlus16;
    } cases[] = {{1, false}, {2, false}, {4, true}, {5, true}};  // user db 4, last 5
    for (const auto& c : cases) {
        const auto& want = chain_[c.index];
        ASSERT_TRUE(Find(path_, want.id)) << c.index;
        EXPECT_EQ(position_, want.position);
        EXPECT_EQ(size_, c.lengthPlus16 ? want.length + 16 : want.offset) << c.index;
    }
    EXPECT_NE(chain_[4].offset, 0u);  // the user database is not the last chunk
    // The boot version is copied raw from image bytes 32 to 47, the version field of the first
    // header, which belongs to the boot loader.
    EXPECT_EQ(std::memcmp(boot_, image_.data() + 32, 16), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(boot_), "BL1.0.3");
}

TEST_F(FindChunk, FailuresAndBootVersionBuffer) {
    EXPECT_FALSE(Find(path_, 0x07F80000));  // not in the image
    // A null boot buffer makes the search fail even for a chunk that is present.
    EXPECT_FALSE(FindImageChunk(path_.c_str(), 0x01FE0000, position_, size_, nullptr));

    // A bad CRC after the wanted chunk still fails the search.
    const std::string broken = dir_.Write("broken.bin", Corrupt(image_, chain_[5].position + 130));
    // The flip sits 2 bytes into the data of chunk 5, after the wanted chunk 1. The search still
    // fails, so it checks the whole chain, not just the part up to its target.
    EXPECT_FALSE(Find(broken, 0x01FE0000));

    // Without a boot loader chunk the buffer keeps its 0xFF.
    const std::string noBoot =
        dir_.Write("noboot.bin", BuildImage({Desc(0x01FE0000, 100), Desc(0x02FD0200, 100)}));
    ASSERT_TRUE(Find(noBoot, 0x02FD0200));
    for (uint8_t b : boot_) EXPECT_EQ(b, 0xFF);

    // A later chunk with the same id wins.
    const std::string twice =
        dir_.Write("twice.bin", BuildImage({Desc(kBootLoaderId, 10), Desc(0x02FD0200, 100),
                                            Desc(0x02FD0200, 300), Desc(0x03FC0100, 10)}));
    ASSERT_TRUE(Find(twice, 0x02FD0200));
    // The second logo starts after two whole areas, 128 + 10 + 128 + 100 = 366. Its size is its
    // own area, 128 + 300 = 428.
    EXPECT_EQ(position_, 128u + 10 + 128 + 100);
    EXPECT_EQ(size_, 128u + 300);
}

// A boot loader plus 19 chunks whose ids rise by one each, four more than the sixteen entries a
// ChunkTable keeps in the test below.
std::vector<ChunkDesc> TwentyChunks() {
    std::vector<ChunkDesc> c{Desc(kBootLoaderId, 16)};
    for (uint32_t i = 1; i < 20; ++i) c.push_back(Desc(0x01FE0000 + i, 16 + i));
    return c;
}

TEST(ImageHeaders, ChainFieldsAndRawVersion) {
    TempDir dir;
    auto descs = ThreeChunks();
    // With the text filled with 0xFF, the bytes after the version's NUL are not zero, which shows
    // the version is copied as 16 raw bytes.
    descs[0].textFill = 0xFF;
    descs[1].crc = 0xDEADBEEF;  // CRCs are not part of the header walk
    const auto image = BuildImage(descs);
    ChunkTable t{};
    ASSERT_TRUE(ReadImageHeaders(dir.Write("i.bin", image).c_str(), t));
    ASSERT_EQ(t.count, 3u);
    EXPECT_EQ(t.droppedRecords, 0u);
    const auto chain = imagebuilder::LocateChunks(image);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.chunks[i].id, chain[i].id);
        EXPECT_EQ(t.chunks[i].offset, chain[i].offset);
        EXPECT_EQ(std::memcmp(t.chunks[i].version, image.data() + chain[i].position + 32, 16), 0);
    }
    EXPECT_EQ(static_cast<uint8_t>(t.chunks[0].version[15]), 0xFF);

    // The walk still needs a last chunk and the id rule.
    auto bad = descs;
    bad[2].id = 0x02FE0200;
    EXPECT_FALSE(ReadImageHeaders(dir.Write("bad.bin", BuildImage(bad)).c_str(), t));
}

TEST(ImageHeaders, MoreThanSixteenAreCountedAndTheWalkGoesOn) {
    TempDir dir;
    const std::string path = dir.Write("twenty.bin", BuildImage(TwentyChunks()));
    ChunkTable t{};
    ASSERT_TRUE(ReadImageHeaders(path.c_str(), t));
    // ReadImageHeaders keeps the first sixteen headers, counts the other four as dropped and still
    // reads to the end. ReadAllImageHeaders returns all twenty.
    EXPECT_EQ(t.count, 16u);
    EXPECT_EQ(t.droppedRecords, 4u);
    EXPECT_EQ(t.chunks[15].id, 0x01FE0000u + 15);

    std::vector<ChunkInfo> all;
    ASSERT_TRUE(ReadAllImageHeaders(path.c_str(), all));
    EXPECT_EQ(all.size(), 20u);

    const ImageReport r = InspectImageFile(path);
    EXPECT_TRUE(r.valid) << r.error;
    // truncated is set here even though the image is valid and the report lists all twenty chunks.
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.chunks.size(), 20u);

    // A broken id beyond the sixteenth header still breaks the chain.
    auto descs = TwentyChunks();
    descs[18].id = 0x01FD0000;
    EXPECT_FALSE(ReadImageHeaders(dir.Write("bad.bin", BuildImage(descs)).c_str(), t));
}

TEST(SampleFlash, ValidExactSizeAndDeterministic) {
    TempDir dir;
    // Each size, from 16 KiB to 4 MiB, must give exactly that many bytes, a valid image and the
    // same six ids in order, with the last chunk at offset 0.
    for (uint32_t size : {16u * 1024, 256u * 1024, 4u * 1024 * 1024}) {
        imagebuilder::SampleOptions o;
        o.size = size;
        const auto image = imagebuilder::BuildSampleFlash(o);
        EXPECT_EQ(image.size(), size);
        EXPECT_TRUE(ValidateImageFile(dir.Write("s.bin", image).c_str())) << size;
        const auto chain = imagebuilder::LocateChunks(image);
        const uint32_t ids[] = {kBootLoaderId, 0x01FE0000,      0x02FD0200,
                                0x03FC0100,    kUserDatabaseId, kAlwaysMaskedId};
        ASSERT_EQ(chain.size(), 6u);
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(chain[i].id, ids[i]);
        EXPECT_EQ(chain[5].offset, 0u);
    }
    imagebuilder::SampleOptions a, b;
    b.seed = 2;
    // The same options give identical bytes. Only the seed differs between a and b, so the seed
    // alone makes their images differ.
    EXPECT_EQ(imagebuilder::BuildSampleFlash(a), imagebuilder::BuildSampleFlash(a));
    EXPECT_NE(imagebuilder::BuildSampleFlash(a), imagebuilder::BuildSampleFlash(b));
}

TEST(SampleFlash, ExtractRawDataOrChunkImage) {
    const auto image = imagebuilder::BuildSampleFlash();
    const auto chain = imagebuilder::LocateChunks(image);
    std::vector<uint8_t> raw, withHeader;
    ASSERT_TRUE(imagebuilder::ExtractChunk(image, 1, false, raw));
    ASSERT_TRUE(imagebuilder::ExtractChunk(image, 1, true, withHeader));
    // Without the header, extraction yields length - 112 data bytes; with it, the whole area of
    // offset bytes, whose data starts after the 128-byte header. Index 6 is past the sample's six
    // chunks and fails.
    EXPECT_EQ(raw.size(), chain[1].length - 112);
    EXPECT_EQ(withHeader.size(), chain[1].offset);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), withHeader.begin() + 128));
    EXPECT_FALSE(imagebuilder::ExtractChunk(image, 6, false, raw));
}

}  // namespace
