// The stall limit and the end states: a box that goes mute mid-transfer or
// mid-dump is given up within the limit, a silent burn is no longer waited
// for but never interrupted, and every end says what happened to the box.
#include <gtest/gtest.h>

#include <algorithm>

#include "Outcome.h"
#include "chunkselect.h"
#include "sessionfixture.h"
#include "status.h"

namespace sessiontest {
namespace {

using Bytes = std::vector<uint8_t>;
using boxsim::Generation;

class StallTest : public SessionFixture {
  protected:
    // A box over the sample flash, connected.
    CUpgradeProcess* Connected(Generation generation, boxsim::BoxConfig config = {}) {
        config.generation = generation;
        original_ = imagebuilder::BuildImage(SmallChunks());
        return Reconnect(config, original_);
    }
    void ChooseWholeImage(CUpgradeProcess* p) {
        WriteFile("all.abs", imagebuilder::BuildImage(SmallChunks(2)));
        p->SetOperateMode(kOperateUpgrade);
        p->GetSelectionTable()[kWholeImageEntry].path = Path("all.abs");
    }
    void ChooseWholeDump(CUpgradeProcess* p) {
        p->SetOperateMode(kOperateDump);
        p->GetSelectionTable()[kWholeImageEntry].path = Path("all.bin");
    }
    std::string Logs() {
        std::string all;
        for (const auto& t : recorder_.Texts(WM_APP_LOG)) all += t + "\n";
        return all;
    }
    uint64_t TimeOf(uint32_t message, const std::string& text = "") {
        for (const auto& e : recorder_.Events())
            if (e.message == message && (text.empty() || e.text == text)) return e.at;
        return 0;
    }
    uint64_t LastProgressAt() {
        uint64_t at = 0;
        for (const auto& e : recorder_.Events())
            if (e.message == WM_APP_PROGRESS) at = e.at;
        return at;
    }
    bool Sent(const std::string& command) {
        const auto all = box_->Commands();
        return std::find(all.begin(), all.end(), command) != all.end();
    }

    // The box's own fault: it answers `blocks` data blocks, then hangs with the line up.
    static boxsim::BoxConfig MuteAfter(uint32_t blocks) {
        boxsim::BoxConfig config;
        config.faults.muteAfter = blocks;
        return config;
    }
    bool WentMute() const { return box_->UnusedFaults().muteAfter == 0; }

    Bytes original_;
};

TEST_F(StallTest, MuteBoxInADataPhaseEndsWithinTheLimitAndNamesTheBlock) {
    struct Case {
        const char* what;
        Generation generation;
        bool dump;
        uint32_t muteAfter;  // data blocks answered before the box hangs
        UpgradeStatus code;
        bool stalled;  // ended by the limit, not by a time-out of the protocol
        const char* message;
    };
    const Case cases[] = {
        {"3.0 transfer", Generation::k30, false, 5, STATUS_RETRY_OVERRUN, true,
         "the box stopped answering during the transfer of the whole image after block 5 (no "
         "progress for 10 s); nothing was burned: power-cycle it and run again"},
        {"2.0 transfer", Generation::k20, false, 5, STATUS_READ_TIMEOUT, false,
         "the box stopped answering during the transfer of the whole image after block 5; "
         "nothing was burned: power-cycle it and run again"},
        {"3.0 dump", Generation::k30, true, 5, STATUS_RETRY_OVERRUN, true,
         "the box stopped answering during the dump of the whole flash after block 5 (no "
         "progress for 10 s); nothing was written to it: power-cycle it and dump again"},
        {"2.0 dump", Generation::k20, true, 5, STATUS_READ_TIMEOUT, false,
         "the box stopped answering during the dump of the whole flash after block 5; nothing "
         "was written to it: power-cycle it and dump again"},
    };
    constexpr uint32_t kLimitMs = 10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUpgradeProcess* p = Connected(c.generation, MuteAfter(c.muteAfter));
        p->SetStallLimitMs(kLimitMs);
        if (c.dump)
            ChooseWholeDump(p);
        else
            ChooseWholeImage(p);

        EXPECT_EQ(Job(p), c.code);
        EXPECT_TRUE(WentMute());
        const ResultEvent result = p->GetLastResultEvent();
        EXPECT_EQ(result.stalled, c.stalled);
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(result.failedStep, c.dump ? StepKind::Dump : StepKind::Download);
        EXPECT_EQ(result.endState, EndState::Unchanged);
        const std::string sentence = DescribeJobOutcome(*p).sentence;
        EXPECT_NE(sentence.find(c.dump ? "the box was not changed"
                                       : "nothing was written: the box is unchanged"),
                  std::string::npos)
            << sentence;
        EXPECT_NE(Logs().find(c.message), std::string::npos) << Logs();
        // Given up within the limit (plus one reply wait), never before it.
        const uint64_t quiet = TimeOf(WM_APP_JOB_DONE) - LastProgressAt();
        if (c.stalled) {
            EXPECT_GE(quiet, kLimitMs);
        }
        EXPECT_LE(quiet, kLimitMs + 3000);
        EXPECT_EQ(box_->BurnCount(), 0);
        EXPECT_EQ(box_->Flash(), original_);
    }
}

// The read-back of --verify after the burn, the verify job and the backup
// before anything is sent read blocks too: a box that goes mute there ends
// within the limit, and the end says whether the burn had happened.
TEST_F(StallTest, MuteBoxInAReadBackOrTheBackupEndsWithinTheLimit) {
    enum Kind { kAfterBurn, kVerifyJob, kBackup };
    struct Case {
        const char* what;
        Generation generation;
        Kind kind;
        // Data blocks answered in a phase before the box hangs: more than the
        // compressed transfer has, for a read-back after it.
        uint32_t muteAfter;
        UpgradeStatus code;
        bool stalled;
        EndState state;
        const char* message;  // the log line that says where the box went quiet
        const char* outcome;
    };
    const char* kBackupOutcome =
        "Failed while saving chunk bootloader before the upgrade, before the burn; nothing was "
        "written: the box is unchanged.";
    const Case cases[] = {
        {"3.0 read-back after the burn", Generation::k30, kAfterBurn, 25, STATUS_RETRY_OVERRUN,
         true, EndState::Unverified,
         "the box stopped answering during the read-back of maincode after block 25 (no "
         "progress for 10 s); the burn had finished, so the new firmware is written but not "
         "verified: power-cycle the box and check it with `stbupgrade verify`",
         "The burn finished, but the read-back failed before it ended: the new firmware is "
         "written but not verified. Power-cycle the box and check it with `stbupgrade verify`"},
        {"2.0 verify job", Generation::k20, kVerifyJob, 2, STATUS_READ_TIMEOUT, false,
         EndState::Unchanged,
         "the box stopped answering during the read-back of bootloader after block 2; nothing "
         "was written: power-cycle it and verify again",
         "Failed while reading back chunk bootloader, comparing only: nothing was written, the "
         "box is unchanged."},
        {"3.0 backup", Generation::k30, kBackup, 2, STATUS_RETRY_OVERRUN, true, EndState::Unchanged,
         "the box stopped answering during the backup of bootloader after block 2 (no progress "
         "for 10 s); nothing was burned: power-cycle it and run again",
         kBackupOutcome},
        {"2.0 backup", Generation::k20, kBackup, 2, STATUS_READ_TIMEOUT, false, EndState::Unchanged,
         "the box stopped answering during the backup of bootloader after block 2; nothing was "
         "burned",
         kBackupOutcome},
    };
    constexpr uint32_t kLimitMs = 10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUpgradeProcess* p = Connected(c.generation, MuteAfter(c.muteAfter));
        p->SetStallLimitMs(kLimitMs);
        ChooseWholeImage(p);
        JobOptions options;
        options.verify = c.kind == kAfterBurn;
        if (c.kind == kBackup) options.backupDir = Path("saved");
        p->SetJobOptions(options);
        if (c.kind == kVerifyJob) p->SetOperateMode(kOperateVerify);

        EXPECT_EQ(Job(p), c.code);
        EXPECT_TRUE(WentMute());
        const ResultEvent result = p->GetLastResultEvent();
        EXPECT_EQ(result.stalled, c.stalled);
        EXPECT_EQ(result.failedStep, c.kind == kBackup ? StepKind::Backup : StepKind::Verify);
        EXPECT_EQ(result.endState, c.state);
        EXPECT_FALSE(result.verified);
        EXPECT_NE(Logs().find(c.message), std::string::npos) << Logs();
        const std::string sentence = DescribeJobOutcome(*p).sentence;
        EXPECT_EQ(sentence.rfind(c.outcome, 0), 0u) << sentence;
        const uint64_t quiet = TimeOf(WM_APP_JOB_DONE) - LastProgressAt();
        if (c.stalled) {
            EXPECT_GE(quiet, kLimitMs);
        }
        EXPECT_LE(quiet, kLimitMs + 3000);
        // A mute box is not asked to reboot; only the upgrade burned.
        EXPECT_FALSE(Sent("reboot"));
        const bool burned = c.kind == kAfterBurn;
        EXPECT_EQ(box_->BurnCount(), burned ? 1 : 0);
        EXPECT_EQ(box_->Flash(), burned ? imagebuilder::BuildImage(SmallChunks(2)) : original_);
    }
}

TEST_F(StallTest, LimitZeroWaitsAsLongAsTheProtocolDoes) {
    CUpgradeProcess* p = Connected(Generation::k30, MuteAfter(3));
    p->SetStallLimitMs(0);
    ChooseWholeImage(p);
    // Far beyond the default limit the transfer still retries; only a cancel ends it.
    const uint64_t start = clock_.Now();
    recorder_.hook = [&](const Event& e) {
        if (e.at > start + 5 * kDefaultStallLimitMs) p->SetCancel(1);
    };
    EXPECT_EQ(Job(p), STATUS_USER_CANCELED);
    recorder_.hook = nullptr;
    const ResultEvent result = p->GetLastResultEvent();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.stalled);
    EXPECT_GT(clock_.Now() - start, 5 * kDefaultStallLimitMs);
}

TEST_F(StallTest, EveryEndSaysWhatHappenedToTheBox) {
    struct Case {
        const char* what;
        Generation generation;
        boxsim::BoxConfig config;
        uint32_t limitMs;
        bool missingFile;
        UpgradeStatus code;
        EndState state;
        const char* outcomeStart;
        const char* advice;  // a log line that must be there ("" for none)
    };
    boxsim::BoxConfig plain, burnFails, slowBurn;
    burnFails.faults.burnFail = true;
    slowBurn.burnStepMs = 120000;  // no word from the box for two minutes
    const Case cases[] = {
        {"file gone before the transfer", Generation::k30, plain, kDefaultStallLimitMs, true,
         STATUS_FILE_NOT_OPEN, EndState::Unchanged, "nothing was written: the box is unchanged",
         ""},
        {"3.0 box reports a failed burn", Generation::k30, burnFails, kDefaultStallLimitMs, false,
         STATUS_BURN_ERROR, EndState::BurnFailed,
         "The burn failed: the box reported \"Burn error!\" (code 13) while writing its flash", ""},
        {"2.0 box reports a failed burn", Generation::k20, burnFails, kDefaultStallLimitMs, false,
         STATUS_BURN_ERROR, EndState::BurnFailed, "The burn failed: the box reported", ""},
        {"3.0 burn silent beyond the limit", Generation::k30, slowBurn, 5000, false,
         STATUS_READ_TIMEOUT, EndState::Unknown, "Unknown: the burn started",
         "the box sent nothing for 5 s during the burn; the tool stopped waiting and did not "
         "interrupt the burn"},
        {"2.0 burn silent beyond the limit", Generation::k20, slowBurn, 5000, false,
         STATUS_READ_TIMEOUT, EndState::Unknown, "Unknown: the burn started",
         "the box sent nothing for 5 s during the burn"},
        {"2.0 burn silent beyond its own time-out", Generation::k20, slowBurn, kDefaultStallLimitMs,
         false, STATUS_READ_TIMEOUT, EndState::Unknown, "Unknown: the burn started",
         "the box stopped answering during the burn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUpgradeProcess* p = Connected(c.generation, c.config);
        p->SetStallLimitMs(c.limitMs);
        ChooseWholeImage(p);
        if (c.missingFile) p->GetSelectionTable()[kWholeImageEntry].path = Path("gone.abs");

        EXPECT_EQ(Job(p), c.code);
        const ResultEvent result = p->GetLastResultEvent();
        EXPECT_EQ(result.endState, c.state);
        const std::string sentence = DescribeJobOutcome(*p).sentence;
        EXPECT_NE(sentence.find(c.outcomeStart), std::string::npos) << sentence;
        if (*c.advice) {
            EXPECT_NE(Logs().find(c.advice), std::string::npos) << Logs();
        }
        if (c.state == EndState::Unknown) {
            EXPECT_EQ(result.failedStep, StepKind::Burn);
            EXPECT_NE(sentence.find("Leave it powered for a few minutes, then power-cycle it and "
                                    "check it with `stbupgrade verify`"),
                      std::string::npos);
            const uint64_t burnAt = TimeOf(WM_APP_STATUS, "Burn Flash, DO NOT power off!");
            // The limit, or the 2.0 burn's own 30 s time-out when that comes first.
            EXPECT_LE(TimeOf(WM_APP_JOB_DONE) - burnAt, std::min(c.limitMs, 30000u) + 3000);
        }
        if (result.stalled) {
            // A box that may still be burning is not told to reboot.
            EXPECT_FALSE(Sent("reboot"));
        }
    }
}

TEST_F(StallTest, SuccessCountsTheBytesBeforeCompressionAndOnTheLine) {
    for (Generation generation : {Generation::k30, Generation::k20}) {
        SCOPED_TRACE(generation == Generation::k30 ? "3.0" : "2.0");
        CUpgradeProcess* p = Connected(generation);
        ChooseWholeImage(p);
        ASSERT_EQ(Job(p), STATUS_SUCCESS);
        const ResultEvent result = p->GetLastResultEvent();
        EXPECT_EQ(result.endState, EndState::Done);
        EXPECT_EQ(result.bytes, 64u * 1024);
        // The 3.0 transfer is compressed; the 2.0 one goes as it is.
        if (generation == Generation::k30)
            EXPECT_LT(result.lineBytes, result.bytes);
        else
            EXPECT_EQ(result.lineBytes, result.bytes);
        EXPECT_EQ(
            DescribeJobOutcome(*p).sentence.rfind("Wrote the whole image all.abs (64.0 KiB", 0), 0u)
            << DescribeJobOutcome(*p).sentence;
    }
}

}  // namespace
}  // namespace sessiontest
