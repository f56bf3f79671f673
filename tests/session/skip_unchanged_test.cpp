// --skip-unchanged against the in-process box: only changed chunks travel,
// and the box ends with exactly the flash a full upgrade gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "sessionfixture.h"

namespace sessiontest {
namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

class SkipUnchangedTest : public SessionFixture,
                          public ::testing::WithParamInterface<boxsim::Generation> {
  protected:
    // Runs one upgrade of the image on a fresh box holding `flash`; returns the
    // box's flash and the commands of the job.
    Bytes Upgrade(const Bytes& flash, const std::string& image, bool skip, UpgradeStatus* code,
                  Lines* commands = nullptr) {
        CUpgradeProcess* p = Reconnect(BoxOf(GetParam()), flash);
        p->SetOperateMode(kOperateUpgrade);
        JobOptions options;
        options.skipUnchanged = skip;
        p->SetJobOptions(options);
        p->SelectionFor(kWholeImageRow)->path = image;
        recorder_.Clear();
        const size_t before = box_->Commands().size();
        *code = Job(p);
        if (commands) {
            const Lines all = box_->Commands();
            commands->assign(all.begin() + static_cast<ptrdiff_t>(before), all.end());
        }
        return box_->Flash();
    }
    static size_t Transfers(const Lines& commands) {
        return static_cast<size_t>(
            std::count_if(commands.begin(), commands.end(),
                          [](const auto& c) { return c.rfind("transfer", 0) == 0; }));
    }
};

TEST_P(SkipUnchangedTest, LeavesTheSameFlashAsAFullUpgradeAndSendsOnlyWhatChanged) {
    const Bytes original = imagebuilder::BuildImage(SmallChunks());
    struct Case {
        const char* what;
        int changed;       // chunk whose data changes; -1: none
        size_t transfers;  // per chunk, the user database (no CRC) always goes
        bool wholeImage;
    } cases[] = {
        {"the same firmware", -1, 1, false},
        {"a new main code", 1, 2, false},
        {"a new default database", 3, 2, false},
        {"a changed hidden chunk needs the whole image", 5, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto specs = SmallChunks();
        if (c.changed >= 0) specs[c.changed].data[7] ^= 0xA5;
        WriteFile("new.abs", imagebuilder::BuildImage(specs));

        UpgradeStatus full = -1, skipped = -1;
        const Bytes afterFull = Upgrade(original, Path("new.abs"), false, &full);
        Lines commands;
        const Bytes afterSkip = Upgrade(original, Path("new.abs"), true, &skipped, &commands);
        ASSERT_EQ(full, 0);
        ASSERT_EQ(skipped, 0);
        EXPECT_EQ(afterSkip, afterFull);
        EXPECT_EQ(Transfers(commands), c.transfers);
        EXPECT_TRUE(box_->Violations().empty());
        const auto moves = std::count_if(commands.begin(), commands.end(),
                                         [](const auto& l) { return l.rfind("move", 0) == 0; });
        EXPECT_EQ(moves, c.wholeImage ? 0 : 6 - static_cast<long>(c.transfers));
        const Lines logs = recorder_.Texts(WM_APP_LOG);
        const bool saidWhy = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
            return l.rfind("Sending the whole image: hidden chunk 5 (hidden) differs", 0) == 0;
        });
        EXPECT_EQ(saidWhy, c.wholeImage);
    }
}

TEST_P(SkipUnchangedTest, NothingLeftToSendBurnsNothing) {
    const Bytes original = imagebuilder::BuildImage(SmallChunks());
    const auto chain = imagebuilder::LocateChunks(original);
    CUpgradeProcess* p = Reconnect(BoxOf(GetParam()), original);
    ASSERT_EQ(p->GetLastResult(), STATUS_SUCCESS);
    p->SetOperateMode(kOperateUpgrade);
    JobOptions options;
    options.skipUnchanged = true;
    options.verify = true;
    p->SetJobOptions(options);
    // The logo and the main code from an image of what the box holds.
    WriteFile("same.abs", original);
    for (int i : {1, 2}) {
        const ChunkCheckResult check = CheckChunkFile(kOperateUpgrade, i, Path("same.abs"),
                                                      p->GetChunkTable(), p->GetBootVersion());
        ASSERT_TRUE(check.accepted) << check.message;
        p->AttachFile(i, Path("same.abs"), check);
    }
    recorder_.Clear();
    ASSERT_EQ(Job(p), 0);
    const ResultEvent end = p->GetLastResultEvent();
    EXPECT_TRUE(end.unchanged);
    EXPECT_TRUE(end.verified) << "what was skipped was read back";
    EXPECT_FALSE(end.burnStarted);
    EXPECT_EQ(box_->BurnCount(), 0);
    const Lines status = recorder_.Texts(WM_APP_STATUS);
    EXPECT_NE(std::find(status.begin(), status.end(),
                        "The box already holds this firmware: nothing is sent and nothing is "
                        "burned."),
              status.end());
    for (const std::string& c : box_->Commands()) {
        EXPECT_NE(c.rfind("address", 0), 0u) << c;
        EXPECT_NE(c, "burn");
    }
    EXPECT_EQ(box_->Commands().back(), "reboot") << "the box is sent back to its firmware";
    EXPECT_EQ(box_->Flash(), original);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, SkipUnchangedTest, kBothGenerations, GenerationName);

}  // namespace
}  // namespace sessiontest
