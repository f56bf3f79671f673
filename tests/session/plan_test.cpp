// The upgrade plan: which chunks --skip-unchanged may move, when it must send
// the whole image and why, and the bytes on the line of --dry-run.
#include <gtest/gtest.h>

#include <functional>

#include "JobPlan.h"
#include "link.h"
#include "sessionfixture.h"
#include "status.h"

namespace sessiontest {
namespace {

using Bytes = std::vector<uint8_t>;
using Specs = std::vector<imagebuilder::ChunkDesc>;

// Plans are built here directly with BuildJobPlan, without a session; the table is parsed from a
// chunk-list payload of the box image, as a connected session would receive it.
class PlanTest : public SessionFixture {
  protected:
    // The box holds BuildImage(SmallChunks()).
    void SetUp() override {
        SessionFixture::SetUp();
        box_ = imagebuilder::BuildImage(SmallChunks());
        const Bytes list = imagebuilder::ChunkListPayload(box_, 3);
        ParseChunkList(list.data(), static_cast<uint32_t>(list.size()), table_);
    }
    // Compression follows the library protocol version at the moment of the call, so
    // SetProtocolVersion must come before Plan; skipUnchanged defaults to on.
    JobPlan Plan(const std::string& image, std::vector<ChunkSource> files = {}, bool skip = true,
                 bool lineBytes = false) {
        PlanRequest r;
        r.table = &table_;
        r.image = image;
        r.chunkFiles = std::move(files);
        r.skipUnchanged = skip;
        r.lineBytes = lineBytes;
        r.compress = GetLibraryProtocolVersion() >= 0x30;
        JobPlan plan;
        std::string error;
        EXPECT_EQ(BuildJobPlan(r, plan, &error), STATUS_SUCCESS) << error;
        return plan;
    }
    // Action names in chunk order, for comparing a whole plan in one assertion.
    static std::vector<std::string> Actions(const JobPlan& plan) {
        std::vector<std::string> out;
        for (const PlannedChunk& c : plan.chunks) out.push_back(PlanActionName(c.action));
        return out;
    }

    Bytes box_;
    ChunkTable table_{};
};

using ActionList = std::vector<std::string>;

TEST_F(PlanTest, SkipUnchangedGoesPerChunkOnlyWhenTheResultIsTheSame) {
    struct Case {
        const char* what;
        std::function<void(Specs&)> change;
        std::function<void(Bytes&)> changeBytes;
        const char* fallback;  // "" when the image goes chunk by chunk
        ActionList actions;    // per chunk when it does
    };
    // With identical firmware, entries 0 and 5 are moved, 1 to 3 are skipped as matching the box,
    // and entry 4 is sent because it carries no CRC.
    const ActionList kUnchanged = {"moved", "skipped", "skipped", "skipped", "sent", "moved"};
    const std::vector<Case> cases = {
        {"the same firmware: only the user database (no CRC) goes", nullptr, nullptr, "",
         kUnchanged},
        {"a new logo of the same size",
         [](Specs& s) { s[2].data[100] ^= 0x55; },
         nullptr,
         "",
         {"moved", "skipped", "sent", "skipped", "sent", "moved"}},
        {"a new version text only",
         [](Specs& s) { s[3].version = "DB1.5"; },
         nullptr,
         "",
         {"moved", "skipped", "skipped", "sent", "sent", "moved"}},
        {"a larger logo moves every chunk after it",
         [](Specs& s) { s[2].padding += 1024; },
         nullptr,
         "the layout changes",
         {}},
        {"one chunk more",
         [](Specs& s) { s.insert(s.begin() + 3, s[3]); },
         nullptr,
         "the image has 7 chunks, the box 6",
         {}},
        {"another boot loader",
         [](Specs& s) { s[0].version = "BL1.0.4"; },
         nullptr,
         "the image's boot loader",
         {}},
        {"a changed hidden chunk",
         [](Specs& s) { s[5].data[0] ^= 1; },
         nullptr,
         "hidden chunk 5 (hidden) differs from the box's",
         {}},
        {"a hidden chunk without CRC",
         [](Specs& s) { s[5].ncrc = true; },
         nullptr,
         "hidden chunk 5 (hidden) carries no CRC",
         {}},
        {"the last chunk shrinks",
         [](Specs& s) { s[5].data.resize(s[5].data.size() - 16); },
         nullptr,
         "the last chunk, chunk 5 (hidden), changes its size",
         {}},
        {"data after the last chunk",
         nullptr,
         [](Bytes& b) { b.back() = 0x00; },
         "data after its last chunk",
         {}},
    };
    // Each case starts from fresh SmallChunks(); description changes apply before the image is
    // built, raw byte edits such as the trailing byte after it, and the same file is overwritten
    // for every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Specs specs = SmallChunks();
        if (c.change) c.change(specs);
        Bytes image = imagebuilder::BuildImage(specs);
        if (c.changeBytes) c.changeBytes(image);
        WriteFile("image.abs", image);
        const JobPlan plan = Plan(Path("image.abs"));
        // An empty fallback marks a per-chunk plan; any other text must appear in plan.fallback,
        // and the plan then sends the whole image and replaces every chunk in the table.
        if (std::string(c.fallback).empty()) {
            EXPECT_EQ(plan.fallback, "");
            EXPECT_FALSE(plan.wholeImage);
            EXPECT_EQ(Actions(plan), c.actions);
            continue;
        }
        EXPECT_TRUE(plan.wholeImage);
        EXPECT_NE(plan.fallback.find(c.fallback), std::string::npos) << plan.fallback;
        EXPECT_EQ(plan.bytes, image.size());
        EXPECT_EQ(plan.replaced.size(), table_.count) << "a whole image replaces every chunk";
    }
}

TEST_F(PlanTest, ChunkFilesAreSkippedOnlyWhenTheirHeaderMatchesTheBox) {
    const auto chain = imagebuilder::LocateChunks(box_);
    // The box's own flash as a chunk image for the logo: the same header.
    WriteFile("same.abs", box_);
    // New logo data, raw: the header built for it carries a new CRC.
    WriteFile("logo.bin", imagebuilder::MachineCodeBytes(1000, 9));
    // The user database has no CRC: always sent, even from the box's own image.
    std::vector<ChunkSource> files(table_.count);
    // Row 2 is cut from the box's own image at that chunk's area and row 3 is 1000 raw bytes from
    // offset 0, while row 4 is cut from the same image with length + 16. Only row 2 has a matching
    // header and is skipped; rows 3 and 4 are sent, and their areas give the bytes and the
    // replaced list.
    files[2] = {Path("same.abs"), static_cast<int32_t>(chain[2].position),
                static_cast<int32_t>(chain[2].size), true};
    files[3] = {Path("logo.bin"), 0, 1000, false};
    files[4] = {Path("same.abs"), static_cast<int32_t>(chain[4].position),
                static_cast<int32_t>(chain[4].length + 16), true};
    JobPlan plan = Plan("", files);
    EXPECT_EQ(Actions(plan), (ActionList{"moved", "moved", "skipped", "sent", "sent", "moved"}));
    EXPECT_EQ(plan.chunks[4].why, "no CRC: always sent");
    EXPECT_EQ(plan.replaced, (std::vector<int>{3, 4}));
    EXPECT_EQ(plan.bytes, uint64_t{chain[3].size} + chain[4].size);
    EXPECT_EQ(plan.chunks[3].flashAddress, chain[3].position);

    // Without the option every chunk with a file is sent.
    plan = Plan("", files, false);
    EXPECT_EQ(Actions(plan), (ActionList{"moved", "moved", "sent", "sent", "sent", "moved"}));

    // Only the skipped chunk had a file: nothing is left to send.
    files[3] = files[4] = {};
    EXPECT_TRUE(Plan("", files).NothingToSend());
}

TEST_F(PlanTest, LineBytesAreTheCompressedStreamWhereTheBoxTakesOne) {
    // Whole image with skip off and line bytes requested: at 0x30 the stream is compressed and
    // lineBytes lies strictly between 0 and plan.bytes, while at 0x20 it equals plan.bytes.
    const Bytes image = imagebuilder::BuildImage(SmallChunks(4));
    WriteFile("image.abs", image);
    SetProtocolVersion(0x30);
    JobPlan plan = Plan(Path("image.abs"), {}, false, true);
    ASSERT_TRUE(plan.wholeImage);
    EXPECT_TRUE(plan.compressed);
    EXPECT_GT(plan.lineBytes, 0);
    EXPECT_LT(plan.lineBytes, static_cast<int64_t>(plan.bytes)) << "sample images compress";
    EXPECT_EQ(plan.chunks.size(), 6u);
    EXPECT_EQ(plan.chunks[1].boxVersion, "MC3.2.1");

    SetProtocolVersion(0x20);  // the raw protocol never compresses
    plan = Plan(Path("image.abs"), {}, false, true);
    EXPECT_FALSE(plan.compressed);
    EXPECT_EQ(plan.lineBytes, static_cast<int64_t>(plan.bytes));
}

TEST_F(PlanTest, AnImageChangedAfterItWasChosenIsNamed) {
    // The request is built by hand because the Plan helper expects success. A three-byte file is
    // no chain, so BuildJobPlan fails with STATUS_READ_FILE_DATA_ERROR, and its error starts with
    // "\r\n->Error:" and names the path.
    WriteFile("image.abs", {1, 2, 3});  // no longer a chain
    PlanRequest r;
    r.table = &table_;
    r.image = Path("image.abs");
    r.skipUnchanged = true;
    JobPlan plan;
    std::string error;
    EXPECT_EQ(BuildJobPlan(r, plan, &error), STATUS_READ_FILE_DATA_ERROR);
    EXPECT_EQ(error.rfind("\r\n->Error:" + Path("image.abs") + " is no longer a valid image (", 0),
              0u)
        << error;
    EXPECT_NE(error.find("was it changed after it was chosen?"), std::string::npos);
}

}  // namespace
}  // namespace sessiontest
