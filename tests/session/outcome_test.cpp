// What a job will do before it starts (its plan), and how it ended in words
// (the outcome), against the simulated box.
#include "Outcome.h"

#include <gtest/gtest.h>

#include "JobPlan.h"
#include "chunkselect.h"
#include "link.h"
#include "sessionfixture.h"
#include "status.h"

namespace sessiontest {
namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Fixture whose box holds an image built from SmallChunks(), keeping the chunk descriptions, the
// built image and the located chunk positions so tests can compare a plan's addresses and sizes
// with the real areas in flash.
class OutcomeTest : public SessionFixture {
  protected:
    // The order matters: chunks_ must be set before the image is built from them, chain_ is
    // located in that same image, and only then is the box restarted with it; tests that use
    // chain_, image_ or NewMainCodeImage() must call this first.
    CUpgradeProcess* Connected(boxsim::BoxConfig config = {}) {
        chunks_ = SmallChunks();
        image_ = imagebuilder::BuildImage(chunks_);
        chain_ = imagebuilder::LocateChunks(image_);
        return Reconnect(config, image_);
    }
    // A file checked against the box as a front would, then attached.
    void Attach(CUpgradeProcess* p, int row, const std::string& name,
                const std::vector<uint8_t>& bytes) {
        // The file is written before the check because CheckChunkFile reads it by path.
        WriteFile(name, bytes);
        // The check uses the session's current operate mode, chunk table and boot version, so
        // SetOperateMode has to be called before Attach, as every test here does.
        const ChunkCheckResult check = CheckChunkFile(p->GetOperateMode(), row, Path(name),
                                                      p->GetChunkTable(), p->GetBootVersion());
        // A failed ASSERT inside this void helper returns only from the helper; the calling test
        // is already marked failed but keeps running.
        ASSERT_TRUE(check.accepted) << check.message;
        ASSERT_TRUE(p->AttachFile(row, Path(name), check));
    }
    // An image whose main code carries a new version text.
    std::vector<uint8_t> NewMainCodeImage() {
        // A copy, so chunks_ (and with it image_ and chain_) stays as the box holds it; only the
        // version text of entry 1 changes, which the plan reports as fileVersion "MC9.9.9" against
        // the box's "MC3.2.1".
        std::vector<imagebuilder::ChunkDesc> chunks = chunks_;
        chunks[1].version = "MC9.9.9";
        return imagebuilder::BuildImage(chunks);
    }

    // EXPECT rather than ASSERT, so a failing MakePlan still returns the (possibly empty) plan and
    // prints the error text.
    static JobPlan Plan(CUpgradeProcess* p) {
        JobPlan plan;
        std::string error;
        EXPECT_EQ(p->MakePlan(plan, false, &error), STATUS_SUCCESS) << error;
        return plan;
    }

    std::vector<imagebuilder::ChunkDesc> chunks_;
    std::vector<uint8_t> image_;
    std::vector<imagebuilder::ChunkLocation> chain_;
};

// Chunks with a file are sent whole (their area), the others kept; a chunk
// cut from an image brings its version, raw data none.
TEST_F(OutcomeTest, PerChunkPlanListsEveryChunkWithItsActionVersionsAndBytes) {
    // Row 1 gets a full image and row 2 only 1000 raw bytes, yet each planned chunk's bytes equal
    // its whole area chain_[i].size, not the file size.
    CUpgradeProcess* p = Connected();
    p->SetOperateMode(kOperateUpgrade);
    Attach(p, 1, "new.abs", NewMainCodeImage());
    Attach(p, 2, "logo.bin", imagebuilder::MachineCodeBytes(1000, 3));

    const JobPlan plan = Plan(p);
    EXPECT_FALSE(plan.wholeImage);
    ASSERT_EQ(plan.chunks.size(), chain_.size());
    const PlannedChunk& main = plan.chunks[1];
    EXPECT_EQ(main.action, PlanAction::kSent);
    EXPECT_EQ(main.boxVersion, "MC3.2.1");
    EXPECT_TRUE(main.fileHasVersion);
    EXPECT_EQ(main.fileVersion, "MC9.9.9");
    EXPECT_EQ(main.bytes, chain_[1].size);
    const PlannedChunk& logo = plan.chunks[2];
    EXPECT_EQ(logo.action, PlanAction::kSent);
    EXPECT_FALSE(logo.fileHasVersion);
    EXPECT_EQ(logo.bytes, chain_[2].size);
    // The remaining rows have no file, so they are moved with no bytes; together with rows 1 and 2
    // this covers all six entries asserted above.
    for (size_t i : {0u, 3u, 4u, 5u}) {
        EXPECT_EQ(plan.chunks[i].action, PlanAction::kMoved) << i;
        EXPECT_EQ(plan.chunks[i].bytes, 0u) << i;
    }
    EXPECT_EQ(plan.ChosenCount(), 2);
    // The uint64_t{} on the first term makes the sum 64-bit before the second size is added.
    EXPECT_EQ(plan.bytes, uint64_t{chain_[1].size} + chain_[2].size);
    EXPECT_EQ(ChunkNames(plan, PlanAction::kSent), "maincode and logo");

    // What the plan promised is what the job hands to the line.
    ASSERT_EQ(Job(p), STATUS_SUCCESS);
    // Both the burn total and the final result event must report exactly the plan's byte count.
    EXPECT_EQ(p->GetBurnTotal(), plan.bytes);
    EXPECT_EQ(p->GetLastResultEvent().bytes, plan.bytes);
}

TEST_F(OutcomeTest, WholeImagePlanSendsTheFileWithTheImagesVersions) {
    // Attached to the whole-image row, the file is sent as it is: plan.bytes is the file size and
    // every chunk is marked sent, each with the version cut from the new image while boxVersion
    // still comes from the box's table.
    CUpgradeProcess* p = Connected();
    p->SetOperateMode(kOperateUpgrade);
    const std::vector<uint8_t> image = NewMainCodeImage();
    Attach(p, kWholeImageRow, "all.abs", image);
    const JobPlan plan = Plan(p);
    EXPECT_TRUE(plan.wholeImage);
    EXPECT_EQ(plan.bytes, image.size());
    ASSERT_EQ(plan.chunks.size(), chain_.size());
    for (const PlannedChunk& chunk : plan.chunks) {
        EXPECT_EQ(chunk.action, PlanAction::kSent) << chunk.name;
        EXPECT_TRUE(chunk.fileHasVersion) << chunk.name;
    }
    EXPECT_EQ(plan.chunks[1].boxVersion, "MC3.2.1");
    EXPECT_EQ(plan.chunks[1].fileVersion, "MC9.9.9");
}

// A dump reads the chosen chunks, each its own area, into their files.
TEST_F(OutcomeTest, DumpPlanReadsTheChosenChunksByTheirAreas) {
    // Dump output files are attached with an empty check result, since nothing is read from them
    // before the job; unlike an upgrade plan, the dump plan lists only the two chosen rows.
    CUpgradeProcess* p = Connected();
    p->SetOperateMode(kOperateDump);
    p->AttachFile(2, Path("logo.out"), ChunkCheckResult{});
    p->AttachFile(3, Path("db.out"), ChunkCheckResult{});
    const JobPlan plan = Plan(p);
    EXPECT_FALSE(plan.wholeImage);
    ASSERT_EQ(plan.chunks.size(), 2u);
    EXPECT_EQ(plan.ChosenCount(), 2);
    EXPECT_EQ(ChunkNames(plan, PlanAction::kRead), "logo and defaultdb");
    // plan.chunks[0] is row 2. Its read starts 128 bytes into the chunk's area, and each read is
    // 128 bytes shorter than the area, hence the 2 * 128 taken off the sum of both sizes.
    EXPECT_EQ(plan.chunks[0].flashAddress, chain_[2].position + 128);
    EXPECT_EQ(plan.bytes, uint64_t{chain_[2].size} + chain_[3].size - 2 * 128);
    ASSERT_EQ(Job(p), STATUS_SUCCESS);
    EXPECT_EQ(p->GetLastResultEvent().bytes, plan.bytes);
}

// Every end a job can have, from a real run: the headline, and a sentence
// that says what happened to the box.
TEST_F(OutcomeTest, EveryEndSaysWhatHappenedToTheBox) {
    // Trailing members have defaults, so the first cases can leave out verify, skipUnchanged and
    // sameLogo in their aggregate initialisers.
    struct Case {
        const char* name;
        const char* fault;
        int mode;
        bool cancelAtDownload;
        bool success;
        std::string headline;
        std::vector<std::string> words;  // parts the sentence must hold
        bool verify = false;
        bool skipUnchanged = false;
        bool sameLogo = false;  // the logo from an image of what the box holds
    };
    const Case cases[] = {
        {"upgrade",
         "",
         kOperateUpgrade,
         false,
         true,
         "Upgrade Success!",
         {"Wrote logo (", "kept the other 5 chunks", "not verified", "you may power it off"}},
        {"transfer refused",
         "status1=65541@1",
         kOperateUpgrade,
         false,
         false,
         "STB not enough buffer! (code 65541)",
         {"during the transfer of chunk logo", "nothing was written: the box is unchanged",
          "Run the upgrade again."}},
        {"burn failed",
         "burn-fail",
         kOperateUpgrade,
         false,
         false,
         "",
         {"The burn failed: the box reported \"Burn error!\" (code 13) while writing its flash",
          "may be incomplete", "Do not power it off", "run the upgrade again"}},
        {"cancelled",
         "",
         kOperateUpgrade,
         true,
         false,
         "User canceled the operate (code 6)",
         {"Stopped during the transfer of chunk logo", "nothing was written"}},
        {"dump",
         "",
         kOperateDump,
         false,
         true,
         "Dump Success!",
         {"Read logo (", "into its file", "not changed", "power it off"}},
        {"dump refused",
         "status1=65541@1",
         kOperateDump,
         false,
         false,
         "STB not enough buffer! (code 65541)",
         {"Failed while reading chunk logo", "not changed", "logo.out was not written"}},
        {"upgrade, read back",
         "",
         kOperateUpgrade,
         false,
         true,
         "Upgrade Success!",
         {"Wrote logo (", "; verified (read back and compared)."},
         true},
        {"upgrade, a burn that inverts a byte of the logo",
         "burn-flip=37000",
         kOperateUpgrade,
         false,
         false,
         "Verify found a difference! (code 43)",
         {"The burn finished, but reading it back found that chunk logo differs at flash "
          "0x00009088",
          "does not hold what was sent", "Do not power the box off"},
         true},
        {"skip-unchanged, the box holds the logo",
         "",
         kOperateUpgrade,
         false,
         true,
         "Upgrade Success!",
         {"The box already holds this firmware: nothing was sent or burned, and reading it back "
          "confirmed it."},
         true,
         true,
         true},
    };
    // The fixture's own SetUp ran before this body and gtest calls TearDown after it, so each case
    // first ends the previous box and session and starts fresh ones, leaving the last SetUp for
    // gtest to end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        boxsim::BoxConfig config;
        std::string error;
        // Faults go into the config before Connected, so the box starts with them.
        ASSERT_TRUE(boxsim::FaultPlan::Parse(c.fault, &config.faults, &error)) << error;
        CUpgradeProcess* p = Connected(config);
        p->SetOperateMode(c.mode);
        JobOptions options;
        options.verify = c.verify;
        options.skipUnchanged = c.skipUnchanged;
        p->SetJobOptions(options);
        // Row 2 is filled in one of three ways: the box's own image for the skip-unchanged case,
        // 1000 raw bytes for other upgrades, or an unchecked output path for dumps.
        if (c.sameLogo)
            Attach(p, 2, "same.abs", image_);
        else if (c.mode == kOperateUpgrade)
            Attach(p, 2, "logo.bin", imagebuilder::MachineCodeBytes(1000, 3));
        else
            ASSERT_TRUE(p->AttachFile(2, Path("logo.out"), ChunkCheckResult{}));
        // The hook sets the cancel flag when the first status message starting with "Download" is
        // recorded; it is cleared after the job so it cannot act on a session from an earlier
        // case.
        if (c.cancelAtDownload)
            recorder_.hook = [p](const Event& e) {
                if (e.message == WM_APP_STATUS && e.text.rfind("Download", 0) == 0) p->SetCancel(1);
            };
        // The job's return code is ignored; what is checked is what DescribeJobOutcome reads back
        // from the session.
        Job(p);
        recorder_.hook = nullptr;

        const JobOutcome outcome = DescribeJobOutcome(*p);
        EXPECT_EQ(outcome.success, c.success);
        EXPECT_EQ(outcome.cancelled, c.cancelAtDownload);
        // On every failure the headline is the ResultLine of the last result code; an empty
        // expected headline, as in the burn-failed case, skips only the exact-text comparison.
        if (!c.success) {
            EXPECT_EQ(outcome.headline, ResultLine(p->GetLastResult()));
        }
        if (!c.headline.empty()) {
            EXPECT_EQ(outcome.headline, c.headline);
        }
        for (const std::string& word : c.words)
            EXPECT_TRUE(Contains(outcome.sentence, word)) << outcome.sentence;
        // After a successful dump the reported bytes must equal the size of the file written.
        if (c.mode == kOperateDump && c.success) {
            EXPECT_EQ(p->GetLastResultEvent().bytes, ReadFile(Path("logo.out")).size());
        }
    }
}

// A burn the box refuses is what the box reported; a line that dies during the
// burn is not the box's word: its end is unknown.
TEST(Outcome, BurnFailureTellsTheBoxsWordFromALineFailure) {
    // The outcome is built here from a bare ResultEvent with an empty table and a default plan,
    // mutating one result step by step. With the burn started, a code the box reports becomes the
    // box's word, while a read timeout gives an unknown end.
    ChunkTable table{};
    JobPlan preview;
    ResultEvent result;
    result.job = true;
    result.burnStarted = true;
    result.failedStep = StepKind::Burn;
    result.code = STATUS_BURN_ERROR;
    EXPECT_TRUE(Contains(DescribeJobOutcome(result, preview, table).sentence,
                         "The burn failed: the box reported \"Burn error!\" (code 13) while "
                         "writing its flash"));
    result.code = STATUS_READ_TIMEOUT;
    EXPECT_TRUE(Contains(DescribeJobOutcome(result, preview, table).sentence,
                         "Unknown: the burn started but its end was never reported"));
    // A cancel that came too late is a success.
    result.code = STATUS_SUCCESS;
    // A result with code success and the cancelled flag set is still described as a success, and
    // not as cancelled.
    result.cancelled = true;
    const JobOutcome late = DescribeJobOutcome(result, preview, table);
    EXPECT_TRUE(late.success);
    EXPECT_FALSE(late.cancelled);
    EXPECT_EQ(late.headline, "Upgrade Success!");
}

TEST_F(SessionFixture, ConnectAdviceNamesTheLineAndWhatToCheck) {
    boxsim::BoxConfig config;
    // A box that stays silent for 1000 handshakes outlasts the 200 attempts the summary reports,
    // so the connect ends with STATUS_TARGET_NOT_CONNECTED.
    config.faults.silentHandshakes = 1000;
    StartBox(config, imagebuilder::BuildImage(SmallChunks()));
    CUpgradeProcess* p = NewSession();
    ASSERT_EQ(Connect(p), STATUS_TARGET_NOT_CONNECTED);
    const FamilyChoices words{"choose Master", "choose Slave"};
    // The third argument picks the family that was tried: with 0 (the master family) the third
    // step suggests choosing Slave, with 1 it suggests Master, each quoting the matching
    // FamilyChoices text.
    ConnectAdvice advice =
        AdviseOnConnectFailure(p->GetLastResultEvent(), "COM1 (/dev/ttyS0)", 0, words);
    // What was tried: the attempts, how long, and the family's handshake.
    EXPECT_EQ(advice.summary.rfind("No box answered on COM1 (/dev/ttyS0) after 200 attempts", 0),
              0u)
        << advice.summary;
    EXPECT_TRUE(Contains(advice.summary,
                         "s) with the signalx handshake of the master family (Vantor, Kestrin)."))
        << advice.summary;
    ASSERT_EQ(advice.steps.size(), 4u);
    EXPECT_TRUE(Contains(advice.steps[0], "cable"));
    EXPECT_TRUE(Contains(advice.steps[1], "power it on while syncing"));
    EXPECT_TRUE(Contains(advice.steps[2], "6604C or 6604E box is a slave: choose Slave."));
    EXPECT_TRUE(Contains(advice.steps[3], "other program using the port"));
    advice = AdviseOnConnectFailure(p->GetLastResultEvent(), "COM1", 1, words);
    EXPECT_TRUE(Contains(advice.steps[2], "Vantor or Kestrin box is a master: choose Master."));

    // A port that does not open: the serial layer's reason, nothing to add.
    link_->FailOpen("cannot open serial device /dev/ttyS0: no such device.");
    ASSERT_EQ(Connect(p), STATUS_CANNOT_CONNECT_PORT);
    advice = AdviseOnConnectFailure(p->GetLastResultEvent(), "COM1", 0, words);
    EXPECT_EQ(advice.summary, LastOpenPortError());
    EXPECT_TRUE(Contains(advice.summary, "no such device"));
    EXPECT_TRUE(advice.steps.empty());

    ResultEvent ok;
    EXPECT_TRUE(AdviseOnConnectFailure(ok, "COM1", 0, words).summary.empty());
}

TEST(Outcome, UnitsForCountersAndSentences) {
    // Below 1 KiB sizes are whole bytes, KiB take one decimal and MiB two; 725 s is 12 * 60 + 5,
    // shown as 12:05. Spans under a second give "0 s", 185 s gives "3 min 5 s", and 3720 s gives
    // "1 h 2 min", dropping the seconds; unknown codes still get a line with their number.
    EXPECT_EQ(FormatBytes(512), "512 B");
    EXPECT_EQ(FormatBytes(12 * 1024), "12.0 KiB");
    EXPECT_EQ(FormatBytes(1.5 * 1024 * 1024), "1.50 MiB");
    EXPECT_EQ(FormatClock(42), "0:42");
    EXPECT_EQ(FormatClock(725), "12:05");
    EXPECT_EQ(FormatSpan(0.2), "0 s");
    EXPECT_EQ(FormatSpan(185), "3 min 5 s");
    EXPECT_EQ(FormatSpan(3720), "1 h 2 min");
    EXPECT_EQ(ResultLine(STATUS_BURN_ERROR), "Burn error! (code 13)");
    EXPECT_EQ(ResultLine(4242), "Unknown error (code 4242)");
}

// The end state decides the words: only the box's own word says a burn failed.
TEST(JobEnd, EndStateFollowsTheBurnAndWhoSaidItFailed) {
    // With burnStarted false every code leaves the box Unchanged, even a cancel or a retry
    // overrun. With the burn started, codes the box reports give BurnFailed and line failures
    // (timeout, no packet, send error) give Unknown; only success with the burn started is Done.
    struct Case {
        int32_t code;
        bool burnStarted;
        EndState state;
        const char* sentenceStart;
    };
    const Case cases[] = {
        {STATUS_FILE_NOT_OPEN, false, EndState::Unchanged, "Failed "},
        {STATUS_USER_CANCELED, false, EndState::Unchanged, "Stopped "},
        {STATUS_RETRY_OVERRUN, false, EndState::Unchanged, "Failed "},
        {STATUS_BURN_ERROR, true, EndState::BurnFailed,
         "The burn failed: the box reported \"Burn error!\" (code 13)"},
        {STATUS_BOX_NOTHING_TO_BURN, true, EndState::BurnFailed, "The burn failed: "},
        {STATUS_READ_TIMEOUT, true, EndState::Unknown, "Unknown: the burn started"},
        {STATUS_NO_PACKET, true, EndState::Unknown, "Unknown: the burn started"},
        {STATUS_SEND_PACKET_ERROR, true, EndState::Unknown, "Unknown: the burn started"},
    };
    JobPlan preview;
    // A whole-image upgrade plan with an empty table is enough for DescribeJobOutcome to form each
    // sentence.
    preview.operateMode = kOperateUpgrade;
    preview.wholeImage = true;
    const ChunkTable table{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(EndStateOf(c.code, c.burnStarted), c.state);
        ResultEvent result;
        result.job = true;
        result.code = c.code;
        result.burnStarted = c.burnStarted;
        const std::string sentence = DescribeJobOutcome(result, preview, table).sentence;
        EXPECT_EQ(sentence.rfind(c.sentenceStart, 0), 0u) << sentence;
        if (c.state == EndState::Unchanged) {
            EXPECT_TRUE(Contains(sentence, "nothing was written: the box is unchanged"));
        }
        if (c.state == EndState::Unknown) {
            EXPECT_TRUE(Contains(sentence,
                                 "Leave it powered for a few minutes, then power-cycle "
                                 "it and check it with `stbupgrade verify`"));
        }
    }
    EXPECT_EQ(EndStateOf(STATUS_SUCCESS, true), EndState::Done);
}

// A success names what moved, before compression and on the line, the time and the rate.
TEST(JobEnd, SummaryGivesBytesOnTheLineTimeAndRate) {
    // Traced: 1258291 B / 1048576 = 1.20 MiB, 430080 / 1024 = 420.0 KiB, 52100 ms shows as 52 s,
    // and 430080 * 8 / 52.1 s is about 66038 bit/s, so the rate uses the bytes on the line and
    // thousands of bits. The image is named by its file name only.
    JobPlan preview;
    preview.operateMode = kOperateUpgrade;
    preview.wholeImage = true;
    preview.image = "/images/fw.abs";
    ResultEvent result;
    result.job = true;
    result.bytes = 1258291;
    result.lineBytes = 430080;
    result.elapsedMs = 52100;
    const ChunkTable table{};
    EXPECT_EQ(DescribeJobOutcome(result, preview, table)
                  .sentence.rfind(
                      "Wrote the whole image fw.abs (1.20 MiB, 420.0 KiB on the line) in 52 s, 66 "
                      "kbit/s",
                      0),
              0u);
    // With equal counts the "on the line" part is dropped and the rate uses the full bytes:
    // 1258291 * 8 / 52.1 is about 193 kbit/s.
    result.lineBytes = result.bytes;  // sent as it is
    EXPECT_EQ(DescribeJobOutcome(result, preview, table)
                  .sentence.rfind("Wrote the whole image fw.abs (1.20 MiB) in 52 s, 193 kbit/s", 0),
              0u);
    // For a dump with no elapsed time the sentence says "0 s." and gives no rate before stating
    // the box was not changed.
    preview.operateMode = kOperateDump;
    result.bytes = result.lineBytes = 512;
    result.elapsedMs = 0;
    EXPECT_EQ(
        DescribeJobOutcome(result, preview, table)
            .sentence.rfind("Read 512 B of flash into fw.abs in 0 s. The box was not changed", 0),
        0u);
}

}  // namespace
}  // namespace sessiontest
