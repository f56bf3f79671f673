// Upgrade and dump jobs against the in-process box: what is sent, in which
// order, what ends up in flash and in the dump files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "chunkselect.h"
#include "crc32.h"
#include "sessionfixture.h"

namespace sessiontest {
namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// The 16-byte text field as the box's chunk list hands it on: text and NUL,
// then 0xFF.
void CopyListedText(uint8_t* to, const uint8_t* from) {
    // Fills all 16 bytes with 0xFF, then copies up to and including the first NUL. For example,
    // "logo" gives 'l','o','g','o',0 and eleven 0xFF bytes. With no NUL, all 16 bytes are copied.
    std::memset(to, 0xFF, 16);
    for (int i = 0; i < 16; ++i) {
        to[i] = from[i];
        if (from[i] == 0) break;
    }
}

class JobTest : public SessionFixture, public ::testing::WithParamInterface<boxsim::Generation> {
  protected:
    // Starts a box over the sample flash, connects, clears the recorder.
    CUpgradeProcess* Connected(boxsim::BoxConfig config = {}) {
        // Keeps the sample image and its chunk positions for building expected flash contents.
        config.generation = GetParam();
        original_ = imagebuilder::BuildImage(SmallChunks());
        chain_ = imagebuilder::LocateChunks(original_);
        return Reconnect(config, original_);
    }
    // Box commands of the last session (after its handshake command).
    Lines LastSessionCommands() {
        // Searches from the end for the last handshake. `base()` points just past it, so the
        // result starts after it. With no handshake, `rend().base()` is `begin()` and every
        // command is returned.
        Lines all = box_->Commands();
        auto it = std::find(all.rbegin(), all.rend(), "signalx 18");
        return Lines(it.base(), all.end());
    }
    // Status lines, burn start and job end, in order.
    Lines Steps() {
        // Keeps status ("S"), burn start ("B") and job end ("J") entries.
        Lines out;
        for (const auto& s : recorder_.Trace())
            if (s[0] == 'S' || s[0] == 'B' || s[0] == 'J') out.push_back(s);
        return out;
    }
    Bytes Area(const Bytes& image, size_t i) {
        const auto& c = chain_[i];
        return Bytes(image.begin() + c.position, image.begin() + c.position + c.size);
    }
    // The new area must be exactly the chunk's size, so the rest of the image does not shift.
    void ReplaceArea(Bytes& image, size_t i, const Bytes& area) {
        ASSERT_EQ(area.size(), chain_[i].size);
        std::copy(area.begin(), area.end(), image.begin() + chain_[i].position);
    }
    uint32_t ChainLength() const { return chain_.back().position + chain_.back().size; }
    std::string Move(size_t i, uint32_t destination) {
        return "move " + std::to_string(chain_[i].id) + " " + std::to_string(destination);
    }
    bool IsTransfer(const std::string& line) { return line.rfind("transfer", 0) == 0; }

    Bytes original_;
    std::vector<imagebuilder::ChunkLocation> chain_;
};

TEST_P(JobTest, PerChunkUpgradeMovesTheRestAndSendsABuiltChunk) {
    CUpgradeProcess* p = Connected();
    const Bytes data = imagebuilder::MachineCodeBytes(1000, 77);
    WriteFile("logo.bin", data);
    // Entry 2 + 2 is row 2, the logo, given as path, file offset 0, length 1000 and no header.
    p->GetSelectionTable()[2 + 2] = {Path("logo.bin"), 0, 1000, 0};
    p->SetOperateMode(kOperateUpgrade);
    Bytes staged;  // what the box holds when the burn is announced
    // Snapshots what the box has staged at the moment the burn is announced.
    recorder_.hook = [this, &staged](const Event& e) {
        if (e.message == WM_APP_BURN_START) staged = box_->Staging();
    };
    ASSERT_EQ(Job(p), 0);

    EXPECT_EQ(Steps(),
              (Lines{"S:Open Serial Port..", "S:Sync to serial port..", "S:Send Address..",
                     "S:Move Chunk:bootloader", "S:Move Chunk:maincode", "S:Download Chunk:logo",
                     "S:Move Chunk:defaultdb", "S:Move Chunk:userdb", "S:Move Chunk:hidden",
                     "S:Burn Flash, DO NOT power off!", "B", "J0/0"}));
    Lines commands = LastSessionCommands();
    ASSERT_EQ(commands.size(), 9u);
    EXPECT_TRUE(IsTransfer(commands[3])) << commands[3];
    // The transfer line's arguments vary, so only its presence is checked, then it is replaced for
    // the list compare.
    commands[3] = "transfer";
    EXPECT_EQ(commands,
              (Lines{"address 0", Move(0, chain_[0].offset), Move(1, chain_[1].offset), "transfer",
                     Move(3, chain_[3].offset), Move(4, 0) /* user database */,
                     Move(5, 0) /* last chunk: offset 0 */, "burn", "reboot"}));
    EXPECT_EQ(p->GetBurnTotal(), chain_[2].size);

    // The chunk as it must arrive: fresh header from the box's record, data,
    // 0xFF filler, length and CRC over the header tail and the data.
    Bytes chunk(chain_[2].size, 0xFF);
    const uint8_t* header = original_.data() + chain_[2].position;
    PutUint32BE(chunk.data(), chain_[2].id);
    PutUint32BE(chunk.data() + 4, 1000 + 112);
    PutUint32BE(chunk.data() + 8, chain_[2].offset);
    for (int f = 16; f < 64; f += 16) CopyListedText(chunk.data() + f, header + f);
    std::copy(data.begin(), data.end(), chunk.begin() + 128);
    PutUint32BE(chunk.data() + 12, Crc32Update(kCrcStart, chunk.data() + 16, 1112));
    Bytes expected = original_;
    ReplaceArea(expected, 2, chunk);
    EXPECT_EQ(box_->Flash(), expected);
    // At the burn the staging buffer already holds the whole new chain, up to the end of its last
    // chunk.
    EXPECT_EQ(staged, Bytes(expected.begin(), expected.begin() + ChainLength()));
    EXPECT_TRUE(box_->Violations().empty());

    // State 2 for the job, 3 from the burn's first report to the end.
    const auto events = recorder_.Events();
    const auto burn = std::find_if(events.begin(), events.end(),
                                   [](const Event& e) { return e.message == WM_APP_BURN_START; });
    ASSERT_NE(burn, events.end());
    for (auto e = events.begin(); e != burn; ++e) EXPECT_EQ(e->state, STATE_RUNNING);
    ASSERT_NE(burn + 1, events.end());
    for (auto e = burn + 1; e != events.end(); ++e) EXPECT_EQ(e->state, STATE_BURNING);
    EXPECT_EQ(p->GetState(), STATE_IDLE);
}

TEST_P(JobTest, ChunkFileKindsArePatchedAsTheyMustBe) {
    CUpgradeProcess* p = Connected();
    ChunkSelection* sel = p->GetSelectionTable();

    // Raw boot loader: already holds its header area, which gets stamped.
    Bytes boot = imagebuilder::MachineCodeBytes(chain_[0].size, 5);
    WriteFile("boot.bin", boot);
    sel[0 + 2] = {Path("boot.bin"), 0, static_cast<int32_t>(boot.size()), 0};

    // A chunk image for maincode: its own header goes, only the chain link changes.
    auto specs = SmallChunks(3);
    specs[1].data.resize(specs[1].data.size() / 2);
    specs.resize(3);
    const Bytes image = imagebuilder::BuildImage(specs);
    WriteFile("image.abs", image);
    ChunkCheckResult check = CheckChunkFile(kOperateUpgrade, 1, Path("image.abs"),
                                            p->GetChunkTable(), p->GetBootVersion());
    ASSERT_TRUE(check.accepted) << check.message;
    ASSERT_EQ(check.hasHeader, 1);
    sel[1 + 2] = {Path("image.abs"), check.fileOffset, check.length, 1};

    // Raw user database ("NCRC"): the built header keeps the box's length and crc.
    const Bytes user = imagebuilder::MachineCodeBytes(500, 6);
    WriteFile("user.udf", user);
    sel[4 + 2] = {Path("user.udf"), 0, 500, 0};

    p->SetOperateMode(kOperateUpgrade);
    ASSERT_EQ(Job(p), 0);

    Bytes expected = original_;
    {
        // Id, length, offset and kNoCrcMarker are stamped over the file's first 16 bytes. Each
        // text field is stamped only through its NUL.
        Bytes area = boot;
        const uint8_t* h = original_.data() + chain_[0].position;
        PutUint32BE(area.data(), chain_[0].id);
        PutUint32BE(area.data() + 4, chain_[0].length);
        PutUint32BE(area.data() + 8, chain_[0].offset);
        PutUint32BE(area.data() + 12, kNoCrcMarker);  // the list reports the boot loader so
        for (int f = 16; f < 64; f += 16) {
            // Text and NUL stamped; the file's bytes after the NUL stay.
            for (int i = 0; i < 16; ++i) {
                area[f + i] = h[f + i];
                if (h[f + i] == 0) break;
            }
        }
        ReplaceArea(expected, 0, area);
    }
    {
        // The file's own chunk is copied unchanged except for the offset at bytes 8 to 11, and the
        // rest of the area is 0xFF.
        Bytes area(chain_[1].size, 0xFF);
        std::copy(image.begin() + check.fileOffset, image.begin() + check.fileOffset + check.length,
                  area.begin());
        PutUint32BE(area.data() + 8, chain_[1].offset);
        ReplaceArea(expected, 1, area);
    }
    {
        // The user database keeps the box's first 16 header bytes. Its 500 data bytes start at
        // 128, and the rest is 0xFF.
        Bytes area(chain_[4].size, 0xFF);
        const uint8_t* h = original_.data() + chain_[4].position;
        std::copy(h, h + 16, area.begin());  // id, length, offset and "NCRC" as on the box
        for (int f = 16; f < 64; f += 16) CopyListedText(area.data() + f, h + f);
        std::copy(user.begin(), user.end(), area.begin() + 128);
        ReplaceArea(expected, 4, area);
    }
    EXPECT_EQ(box_->Flash(), expected);
    // The burn covers the three replaced areas and no others.
    EXPECT_EQ(p->GetBurnTotal(), chain_[0].size + chain_[1].size + chain_[4].size);
    EXPECT_TRUE(box_->Violations().empty());
}

TEST_P(JobTest, WholeImageUpgradeSendsTheFileAsItIs) {
    CUpgradeProcess* p = Connected();
    const Bytes image = imagebuilder::BuildImage(SmallChunks(2));
    WriteFile("all.abs", image);
    p->GetSelectionTable()[kWholeImageEntry].path = Path("all.abs");
    p->SetOperateMode(kOperateUpgrade);
    ASSERT_EQ(Job(p), 0);
    EXPECT_EQ(Steps(),
              (Lines{"S:Open Serial Port..", "S:Sync to serial port..", "S:Send Address..",
                     "S:Download All Chunk", "S:Burn Flash, DO NOT power off!", "B", "J0/0"}));
    Lines commands = LastSessionCommands();
    // A whole image needs only address, one transfer, burn and reboot.
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_TRUE(IsTransfer(commands[1]));
    EXPECT_EQ(commands[0], "address 0");
    EXPECT_EQ(commands[2], "burn");
    EXPECT_EQ(commands[3], "reboot");
    EXPECT_EQ(p->GetBurnTotal(), image.size());
    EXPECT_EQ(box_->Flash(), image);
}

TEST_P(JobTest, MissingWholeImageFailsAfterAddressAndStillPauses) {
    CUpgradeProcess* p = Connected();
    p->GetSelectionTable()[kWholeImageEntry].path = Path("missing.abs");
    p->SetOperateMode(kOperateUpgrade);
    // Code 36 comes after the address was sent. The log names the file and ends with "File not
    // open!".
    EXPECT_EQ(Job(p), 36);
    EXPECT_EQ(Steps(), (Lines{"S:Open Serial Port..", "S:Sync to serial port..", "S:Send Address..",
                              "S:Download All Chunk", "J1/0"}));
    const Lines logs = recorder_.Texts(WM_APP_LOG);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "File not open!\r\n");
    EXPECT_NE(logs.front().find(Path("missing.abs")), std::string::npos)
        << "the failing file is named";
    EXPECT_EQ(LastSessionCommands(), Lines{"address 0"});

    // Even on this failure the job still waits at least 1000 fixture-clock units between the
    // download status and its end.
    uint64_t downloadAt = 0, endAt = 0;
    for (const auto& e : recorder_.Events()) {
        if (e.message == WM_APP_STATUS && e.text == "Download All Chunk") downloadAt = e.at;
        if (e.message == WM_APP_JOB_DONE) endAt = e.at;
    }
    EXPECT_GE(endAt - downloadAt, 1000u);
    EXPECT_EQ(box_->Flash(), original_);
}

TEST_P(JobTest, FailureOrCancelDuringTransferNeverBurns) {
    struct Case {
        const char* what;
        enum { kNever, kFirstProgress, kTransferDone } cancel;
        boxsim::FaultPlan faults;
        UpgradeStatus code;
    };
    // A 2.0 box rejecting 100 raw blocks ends the job with 12. A 3.0 box refusing a block ends it
    // with 65541. A cancel at the first progress report, or when progress reaches 100, gives 6.
    boxsim::FaultPlan rejected, fatal;
    rejected.rejectRaw = 100;
    fatal.status1.push_back({65541, 2, ""});
    std::vector<Case> cases = {
        {"cancel during the transfer", Case::kFirstProgress, {}, 6},
        {"cancel after the transfer, before the burn", Case::kTransferDone, {}, 6}};
    if (GetParam() == boxsim::Generation::k20)
        cases.push_back({"blocks rejected", Case::kNever, rejected, 12});
    else
        cases.push_back({"box refuses a block", Case::kNever, fatal, 65541});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new session and link, so a cancel left set by one case cannot
        // reach the next.
        CUpgradeProcess::Exit();
        boxsim::MemoryLink::Uninstall();
        boxsim::BoxConfig config;
        config.faults = c.faults;
        CUpgradeProcess* p = Connected(config);
        // The hook holds `c` by reference, which is valid because it is cleared before the
        // iteration ends.
        recorder_.hook = [p, &c](const Event& e) {
            if (e.message != WM_APP_PROGRESS) return;
            if (c.cancel == Case::kFirstProgress ||
                (c.cancel == Case::kTransferDone && e.wParam == 100))
                p->SetCancel(1);
        };
        const Bytes image = imagebuilder::BuildImage(SmallChunks(2));
        WriteFile("all.abs", image);
        p->GetSelectionTable()[kWholeImageEntry].path = Path("all.abs");
        p->SetOperateMode(kOperateUpgrade);
        EXPECT_EQ(Job(p), c.code);
        recorder_.hook = nullptr;
        const Lines steps = Steps();
        ASSERT_FALSE(steps.empty());
        // The second digit of the job-end entry is 1 only for the cancelled cases. In every case
        // no burn is announced, sent or done, and the flash is unchanged.
        EXPECT_EQ(steps.back(), c.cancel != Case::kNever ? "J1/1" : "J1/0");
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "B"), 0);
        const Lines commands = LastSessionCommands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "burn"), 0);
        EXPECT_EQ(box_->BurnCount(), 0);
        EXPECT_EQ(box_->Flash(), original_);
    }
}

TEST_P(JobTest, DumpsWholeFlashAndChunksWithTheRightRanges) {
    CUpgradeProcess* p = Connected();
    p->SetOperateMode(kOperateDump);
    p->GetSelectionTable()[kWholeImageEntry].path = Path("all.bin");
    ASSERT_EQ(Job(p), 0);
    EXPECT_EQ(Steps(), (Lines{"S:Open Serial Port..", "S:Sync to serial port..", "S:Dump All Chunk",
                              "J0/0"}));
    // A whole-flash dump holds the image only up to the end of the box's chunk chain.
    EXPECT_EQ(ReadFile(Path("all.bin")),
              Bytes(original_.begin(), original_.begin() + box_->ChainLength()));

    // Recorder and selection are cleared so the second job's trace and targets stand alone.
    recorder_.Clear();
    p->ClearSelection();
    p->GetSelectionTable()[0 + 2].path = Path("boot.bin");
    p->GetSelectionTable()[2 + 2].path = Path("logo.bin");
    ASSERT_EQ(Job(p), 0);
    EXPECT_EQ(Steps(), (Lines{"S:Open Serial Port..", "S:Sync to serial port..",
                              "S:Dump Chunk: bootloader ", "S:Dump Chunk: logo ", "J0/0"}));
    // The boot loader comes with its header, every other chunk without.
    EXPECT_EQ(ReadFile(Path("boot.bin")), Area(original_, 0));
    const Bytes logo = Area(original_, 2);
    // A chunk dump other than the boot loader drops the 128-byte header.
    EXPECT_EQ(ReadFile(Path("logo.bin")), Bytes(logo.begin() + 128, logo.end()));
    EXPECT_TRUE(box_->Violations().empty());
}

// Both targets fail with 36, with the file named in the second-to-last log line. The directory is
// left empty and no dot-named temporary file is left in the work directory.
TEST_P(JobTest, DumpFileThatCannotBeWrittenLeavesNothingBehind) {
    CUpgradeProcess* p = Connected();
    p->SetOperateMode(kOperateDump);
    std::filesystem::create_directories(Path("taken"));
    struct Case {
        std::string target;
        UpgradeStatus code;
        const char* text;
    } cases[] = {
        {Path("no/such/dir/out.bin"), 36, "File not open!\r\n"},
        {Path("taken"), 36, "File not open!\r\n"},  // a directory holds the name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        recorder_.Clear();
        p->GetSelectionTable()[kWholeImageEntry].path = c.target;
        EXPECT_EQ(Job(p), c.code);
        const Lines logs = recorder_.Texts(WM_APP_LOG);
        ASSERT_GE(logs.size(), 2u);
        EXPECT_NE(logs[logs.size() - 2].find(c.target), std::string::npos) << "names the file";
        EXPECT_EQ(logs.back(), c.text);
    }
    EXPECT_TRUE(std::filesystem::is_directory(Path("taken")));
    EXPECT_TRUE(std::filesystem::is_empty(Path("taken")));
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string()[0], '.')
            << "temporary file left: " << entry.path();
}

// A chunk whose length near 4 GiB would wrap length + 16 to a few bytes is
// neither dumped nor sent: the job names the chunk and its real area.
TEST_P(JobTest, ChunkAreaThatCannotExistIsNeitherDumpedNorSent) {
    // 0xFFFFFFF0 is 4294967280; adding 16 gives 4294967296, which is 0 in 32 bits. Offset 0 makes
    // defaultdb look like the last chunk.
    CUpgradeProcess* p = Connected();
    ChunkTable& table = p->GetChunkTable();
    table.chunks[3].offset = 0;  // defaultdb, as if it were the last chunk
    table.chunks[3].length = 0xFFFFFFF0u;

    p->SetOperateMode(kOperateDump);
    p->GetSelectionTable()[3 + 2].path = Path("defaultdb.bin");
    // The dump fails with 1 before any file is created.
    EXPECT_EQ(Job(p), 1);
    Lines logs = recorder_.Texts(WM_APP_LOG);
    ASSERT_GE(logs.size(), 2u);
    EXPECT_NE(logs[logs.size() - 2].find("the box reports chunk defaultdb (or one before it) with "
                                         "an area smaller than a chunk header, or past 4 GiB"),
              std::string::npos)
        << logs[logs.size() - 2];
    EXPECT_FALSE(std::filesystem::exists(Path("defaultdb.bin")));

    recorder_.Clear();
    p->ClearSelection();
    // A raw upgrade into the same chunk also fails with 1. The log shows the full 4294967296-byte
    // area, and nothing is transferred or burned.
    WriteFile("defaultdb.raw", Bytes(100, 0x5A));
    p->GetSelectionTable()[3 + 2] = {Path("defaultdb.raw"), 0, 100, 0};
    p->SetOperateMode(kOperateUpgrade);
    EXPECT_EQ(Job(p), 1);
    logs = recorder_.Texts(WM_APP_LOG);
    ASSERT_GE(logs.size(), 2u);
    EXPECT_NE(logs[logs.size() - 2].find("chunk defaultdb with an area of 4294967296 bytes"),
              std::string::npos)
        << logs[logs.size() - 2];
    for (const std::string& command : LastSessionCommands())
        EXPECT_NE(command.rfind("transfer", 0), 0u) << command;
    EXPECT_EQ(box_->BurnCount(), 0);
    EXPECT_EQ(box_->Flash(), original_);
}

// A dump file is the user's: it goes through a link to its target and keeps
// the target's mode, and a device is written into, never replaced by a file,
// even when the write fails.
TEST_P(JobTest, DumpWritesThroughLinksKeepsTheModeAndNeverReplacesADevice) {
    // Dumping through a symlink rewrites the target, keeps the link, and keeps the 0640 mode.
    CUpgradeProcess* p = Connected();
    p->SetOperateMode(kOperateDump);
    const Bytes expected(original_.begin(), original_.begin() + box_->ChainLength());
    WriteFile("real.bin", Bytes{1, 2, 3});
    std::filesystem::permissions(Path("real.bin"), std::filesystem::perms(0640));
    std::filesystem::create_symlink("real.bin", Path("link.bin"));
    p->GetSelectionTable()[kWholeImageEntry].path = Path("link.bin");
    ASSERT_EQ(Job(p), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(Path("link.bin")));
    EXPECT_EQ(ReadFile(Path("real.bin")), expected);
    EXPECT_EQ(std::filesystem::status(Path("real.bin")).permissions(),
              std::filesystem::perms(0640));

    // A private node of the full device (1,7): nothing in /dev is at stake.
    if (mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make device nodes here";
    recorder_.Clear();
    p->GetSelectionTable()[kWholeImageEntry].path = Path("full");
    EXPECT_EQ(Job(p), 38);
    const Lines logs = recorder_.Texts(WM_APP_LOG);
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[logs.size() - 2],
              "Cannot write " + Path("full") + ": No space left on device\r\n");
    EXPECT_TRUE(std::filesystem::is_character_file(Path("full")));
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, JobTest, kBothGenerations, GenerationName);

// The box's fatal answers are a packet-protocol feature.
class PacketJobTest : public JobTest {};

// The box answers the first dump with status 65542. The job ends there, sends no second dump and
// writes neither file.
TEST_P(PacketJobTest, FirstFailingChunkDumpEndsTheJob) {
    boxsim::BoxConfig config;
    config.faults.status1.push_back({65542, 1, "dump"});
    CUpgradeProcess* p = Connected(config);
    p->SetOperateMode(kOperateDump);
    p->GetSelectionTable()[3 + 2].path = Path("defaultdb.bin");
    p->GetSelectionTable()[4 + 2].path = Path("userdb.bin");
    EXPECT_EQ(Job(p), 65542);
    EXPECT_EQ(Steps(), (Lines{"S:Open Serial Port..", "S:Sync to serial port..",
                              "S:Dump Chunk: defaultdb ", "J1/0"}));
    EXPECT_EQ(recorder_.Texts(WM_APP_LOG).back(), "STB not dump all data!\r\n");
    const Lines commands = LastSessionCommands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.rfind("dump", 0) == 0; }),
              1);
    EXPECT_FALSE(std::filesystem::exists(Path("defaultdb.bin")));
    EXPECT_FALSE(std::filesystem::exists(Path("userdb.bin")));
}

// Only the 3.0 box sends these status answers.
INSTANTIATE_TEST_SUITE_P(Protocol30, PacketJobTest, ::testing::Values(boxsim::Generation::k30));

}  // namespace
}  // namespace sessiontest
