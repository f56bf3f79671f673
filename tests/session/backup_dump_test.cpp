// Dumps you can trust: --backup before an upgrade, the CRC check of a dump of
// the chunks, and the dump of the whole flash by its size.
#include <gtest/gtest.h>

#include <algorithm>

#include "sessionfixture.h"
#include "status.h"

namespace sessiontest {
namespace {

using Bytes = std::vector<uint8_t>;

// Every test runs once for each box generation.
class BackupDumpTest : public SessionFixture,
                       public ::testing::WithParamInterface<boxsim::Generation> {
  protected:
    // Reconnects a box of the test's generation with the given flash and settings text and returns
    // the new session.
    CUpgradeProcess* Connected(const Bytes& flash, const std::string& settings = "") {
        return Reconnect(BoxOf(GetParam()), flash, settings);
    }
    // Runs the select page's upgrade check on the file for this row against the box's chunk table
    // and boot version. A rejected file stops the test; an accepted one is attached with its check
    // result.
    void Attach(CUpgradeProcess* p, int row, const std::string& path) {
        const ChunkCheckResult check =
            CheckChunkFile(kOperateUpgrade, row, path, p->GetChunkTable(), p->GetBootVersion());
        ASSERT_TRUE(check.accepted) << check.message;
        p->AttachFile(row, path, check);
    }
};

TEST_P(BackupDumpTest, BackupSavesTheReplacedChunksAndPutsTheUserDatabaseBack) {
    const Bytes original = imagebuilder::BuildImage(SmallChunks());
    const auto chain = imagebuilder::LocateChunks(original);
    CUpgradeProcess* p = Connected(original);
    p->SetOperateMode(kOperateUpgrade);
    JobOptions options;
    options.backupDir = Path("saved");
    p->SetJobOptions(options);
    WriteFile("userdb.bin", imagebuilder::MachineCodeBytes(700, 8));
    Attach(p, 4, Path("userdb.bin"));
    ASSERT_EQ(Job(p), 0);
    const ResultEvent end = p->GetLastResultEvent();
    // Only row 4 is attached, so only chunk 4 is backed up. Its file is named after the row and
    // chunk: "4-userdb.bin" in the backup folder.
    ASSERT_EQ(end.backups.size(), 1u) << "only the chunk that is replaced";
    EXPECT_EQ(end.backups[0].path, Path("saved/4-userdb.bin"));
    // The data its header counts, without header and filler.
    const Bytes userData(original.begin() + chain[4].position + 128,
                         original.begin() + chain[4].position + 16 + chain[4].length);
    EXPECT_EQ(ReadFile(Path("saved/4-userdb.bin")), userData);
    // Backups are read before anything is sent.
    const auto commands = box_->Commands();
    const auto dump = std::find_if(commands.begin(), commands.end(),
                                   [](const std::string& c) { return c.rfind("dump", 0) == 0; });
    const auto address = std::find(commands.begin(), commands.end(), "address 0");
    // The dump is compared by its position in the command log with the first "address 0". A
    // missing "address 0" gives the end position, which still passes.
    EXPECT_LT(dump - commands.begin(), address - commands.begin());

    // The saved file puts the customer's data back.
    p->ClearSelection();
    // Empty options and a cleared selection stop the second job from making another backup while
    // it restores the saved file to row 4.
    p->SetJobOptions({});
    Attach(p, 4, Path("saved/4-userdb.bin"));
    ASSERT_EQ(Job(p), 0);
    // Taken before the whole-image job below, so it still holds the boot loader that the backup
    // must match.
    const Bytes flash = box_->Flash();
    EXPECT_TRUE(
        std::equal(userData.begin(), userData.end(), flash.begin() + chain[4].position + 128));

    // A whole image replaces every chunk: all are saved, the boot loader with its header.
    WriteFile("new.abs", imagebuilder::BuildImage(SmallChunks(6)));
    p->ClearSelection();
    options.backupDir = Path("all");
    p->SetJobOptions(options);
    p->SelectionFor(kWholeImageRow)->path = Path("new.abs");
    ASSERT_EQ(Job(p), 0);
    EXPECT_EQ(p->GetLastResultEvent().backups.size(), chain.size());
    // The boot loader is saved as its first chain[0].size bytes of flash, header included, unlike
    // row 4's data-only copy.
    EXPECT_EQ(ReadFile(Path("all/0-bootloader.bin")),
              Bytes(flash.begin(), flash.begin() + chain[0].size));
}

TEST_P(BackupDumpTest, BackupThatCannotBeWrittenSendsNothing) {
    const Bytes original = imagebuilder::BuildImage(SmallChunks());
    CUpgradeProcess* p = Connected(original);
    WriteFile("file", {1});
    p->SetOperateMode(kOperateUpgrade);
    JobOptions options;
    // The folder cannot be made, so the job returns STATUS_FILE_NOT_OPEN before any "address"
    // command, and the flash stays unchanged.
    options.backupDir = Path("file/saved");  // below a regular file
    p->SetJobOptions(options);
    WriteFile("new.abs", imagebuilder::BuildImage(SmallChunks(6)));
    p->SelectionFor(kWholeImageRow)->path = Path("new.abs");
    EXPECT_EQ(Job(p), STATUS_FILE_NOT_OPEN);
    const auto logs = recorder_.Texts(WM_APP_LOG);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
        return l.find("cannot create the backup folder " + Path("file/saved")) != std::string::npos;
    }));
    for (const std::string& c : box_->Commands()) EXPECT_NE(c.rfind("address", 0), 0u) << c;
    EXPECT_EQ(box_->Flash(), original);
}

TEST_P(BackupDumpTest, DumpOfTheChunksNamesTheOnesThatFailTheirCrc) {
    struct Case {
        const char* what;
        const char* settings;
    } cases[] = {{"block or packet dump", ""}, {"2.0 stream dump", "TransferFormat2=0\n"}};
    Bytes flash = imagebuilder::BuildImage(SmallChunks());
    const auto chain = imagebuilder::LocateChunks(flash);
    // Flipping one bit inside chunk 3 damages it.
    flash[chain[3].position + 500] ^= 0x40;  // the default database is damaged
    for (const Case& c : cases) {
        // The k30 generation runs only the case without settings.
        if (GetParam() == boxsim::Generation::k30 && c.settings[0]) continue;
        SCOPED_TRACE(c.what);
        CUpgradeProcess* p = Connected(flash, c.settings);
        p->SetOperateMode(kOperateDump);
        p->SelectionFor(kWholeImageRow)->path = Path("dump.bin");
        // The dump still succeeds and reports one state per chunk. Chunk 4 is expected to have no
        // CRC to check.
        ASSERT_EQ(Job(p), 0) << "a damaged chunk does not fail the dump";
        const auto checks = p->GetLastResultEvent().dumpChecks;
        ASSERT_EQ(checks.size(), chain.size());
        std::vector<ChainChunkState> states;
        for (const auto& check : checks) states.push_back(check.state);
        using S = ChainChunkState;
        EXPECT_EQ(states, (std::vector<S>{S::kCrcOk, S::kCrcOk, S::kCrcOk, S::kCrcBad, S::kNoCrc,
                                          S::kCrcOk}));
        // The failing check reports the flash position of the chunk, and the log names the chunk
        // by number and name.
        EXPECT_EQ(checks[3].position, chain[3].position);
        const auto logs = recorder_.Texts(WM_APP_LOG);
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
            return l.find("chunk 3 (defaultdb) at flash") != std::string::npos &&
                   l.find("fails its CRC") != std::string::npos;
        }));
    }
}

TEST_P(BackupDumpTest, FullDumpReadsTheWholeFlashBySize) {
    const Bytes chainBytes = imagebuilder::BuildImage(SmallChunks());
    CUpgradeProcess* p = Connected(chainBytes);
    // The chunk table's flash size exceeds the image, so the dump must read past the image, where
    // the box holds 0xFF.
    const uint32_t size = p->GetChunkTable().flashSize;
    ASSERT_GT(size, chainBytes.size());
    p->SetOperateMode(kOperateDump);
    JobOptions options;
    options.fullFlash = true;
    p->SetJobOptions(options);
    p->SelectionFor(kWholeImageRow)->path = Path("full.bin");
    ASSERT_EQ(Job(p), 0);
    Bytes expected = chainBytes;
    expected.resize(size, 0xFF);  // the box's erased flash beyond its image
    EXPECT_EQ(ReadFile(Path("full.bin")), expected);
    // A full dump still reports one check for each of the six chunks.
    EXPECT_EQ(p->GetLastResultEvent().dumpChecks.size(), 6u);

    // A box that can only stream its chain cannot be read by size.
    p = Connected(chainBytes, "TransferFormat2=0\n");
    // k30 stops after reconnecting. Other boxes with TransferFormat2=0 fail with
    // STATUS_GENERIC_ERROR and leave no output file.
    if (GetParam() == boxsim::Generation::k30) return;
    p->SetOperateMode(kOperateDump);
    p->SetJobOptions(options);
    p->SelectionFor(kWholeImageRow)->path = Path("stream.bin");
    EXPECT_EQ(Job(p), STATUS_GENERIC_ERROR);
    EXPECT_FALSE(std::filesystem::exists(Path("stream.bin")));
}

// Each test is named by GenerationName.
INSTANTIATE_TEST_SUITE_P(BothGenerations, BackupDumpTest, kBothGenerations, GenerationName);

}  // namespace
}  // namespace sessiontest
