// A file that changes between its check on the select page and the job
// (another program rewrote it): the job must fail with a message naming the
// file, never send a half-filled chunk or a damaged image, and never burn.
#include <gtest/gtest.h>

#include "chunkselect.h"
#include "sessionfixture.h"

namespace sessiontest {
namespace {

using Bytes = std::vector<uint8_t>;

class ChangedFileTest : public SessionFixture,
                        public ::testing::WithParamInterface<boxsim::Generation> {};

TEST_P(ChangedFileTest, ShrunkChunkFileFailsTheJobWithoutBurning) {
    boxsim::BoxConfig config;
    config.generation = GetParam();
    const Bytes flash = imagebuilder::BuildImage(SmallChunks());
    const auto chain = imagebuilder::LocateChunks(flash);
    StartBox(config, flash);
    CUpgradeProcess* p = NewSession();
    ASSERT_EQ(Connect(p), 0);
    p->ClearSelection();

    const std::string file = Path("logo.raw");
    WriteFile("logo.raw", Bytes(chain[2].size - 200, 0x5A));
    const ChunkCheckResult check =
        CheckChunkFile(kOperateUpgrade, 2, file, p->GetChunkTable(), p->GetBootVersion());
    ASSERT_TRUE(check.accepted) << check.message;
    p->GetSelectionTable()[4] = {file, check.fileOffset, check.length, check.hasHeader};
    WriteFile("logo.raw", Bytes(100, 0x5A));  // rewritten after the check

    recorder_.Clear();
    EXPECT_EQ(Job(p), 37);
    bool named = false;
    for (const std::string& line : recorder_.Texts(WM_APP_LOG)) {
        named = named || line == "Cannot read " + file +
                                     " for chunk logo completely; was it changed after it "
                                     "was chosen?\r\n";
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(box_->BurnCount(), 0);
    EXPECT_EQ(box_->Flash(), flash);
    for (const std::string& command : box_->Commands()) {
        EXPECT_NE(command.rfind("transfer", 0), 0u) << "a chunk was sent: " << command;
    }
}

// A whole image damaged after its check is not sent: the job validates the
// bytes it read, as the check did.
TEST_P(ChangedFileTest, WholeImageDamagedAfterItsCheckIsNotSent) {
    boxsim::BoxConfig config;
    config.generation = GetParam();
    const Bytes flash = imagebuilder::BuildImage(SmallChunks());
    StartBox(config, flash);
    CUpgradeProcess* p = NewSession();
    ASSERT_EQ(Connect(p), 0);
    p->ClearSelection();

    Bytes image = imagebuilder::BuildImage(SmallChunks(2));
    WriteFile("all.abs", image);
    const std::string file = Path("all.abs");
    const ChunkCheckResult check = CheckChunkFile(kOperateUpgrade, kWholeImageRow, file,
                                                  p->GetChunkTable(), p->GetBootVersion());
    ASSERT_TRUE(check.accepted) << check.message << "\n" << check.reason;
    p->GetSelectionTable()[kWholeImageEntry].path = file;
    image[imagebuilder::LocateChunks(image)[1].position + 400] ^= 0x01;
    WriteFile("all.abs", image);  // rewritten after the check

    recorder_.Clear();
    p->SetOperateMode(kOperateUpgrade);
    EXPECT_EQ(Job(p), 37);
    bool named = false;
    for (const std::string& line : recorder_.Texts(WM_APP_LOG)) {
        named = named || (line.rfind("Image " + file + " no longer checks out", 0) == 0 &&
                          line.find("CRC mismatch") != std::string::npos);
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(box_->BurnCount(), 0);
    EXPECT_EQ(box_->Flash(), flash);
    for (const std::string& command : box_->Commands()) {
        EXPECT_NE(command.rfind("transfer", 0), 0u) << "the image was sent: " << command;
    }
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, ChangedFileTest, kBothGenerations, GenerationName);

}  // namespace
}  // namespace sessiontest
