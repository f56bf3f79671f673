// The typed session events: what a front learns without reading a status text.
#include <gtest/gtest.h>

#include "Outcome.h"
#include "chunkselect.h"
#include "sessionfixture.h"
#include "status.h"

namespace sessiontest {
namespace {

// Adds typed-event lists to the base recorder and guards them with the base's mutex, since events
// arrive on the worker thread.
struct TypedRecorder : Recorder {
    void OnStep(const StepEvent& step) override {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(step);
    }
    void OnDataProgress(const DataProgressEvent& progress) override {
        std::lock_guard<std::mutex> lock(mutex);
        data.push_back(progress);
    }
    void OnSyncAttempt(int attempt, int maxAttempts) override {
        std::lock_guard<std::mutex> lock(mutex);
        attempts.push_back(attempt);
        lastMax = maxAttempts;
    }
    void OnResult(const ResultEvent& result) override {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(result);
        // Records how many plain messages had been recorded when the result arrived.
        messagesAtResult = events.size();
    }
    // The result came before its done message (and nothing after that message).
    bool ResultBeforeDone() {
        std::lock_guard<std::mutex> lock(mutex);
        return !events.empty() && events.back().message == WM_APP_JOB_DONE &&
               messagesAtResult == events.size() - 1 - (results.back().code != 0 ? 1 : 0);
    }
    // "Download#2:1024" style: kind, chunk, bytes.
    std::vector<std::string> StepTrace() {
        // The names are indexed by StepKind's integer value, so their order must follow that enum.
        static const char* const kNames[] = {"Connect",  "Query", "Address", "Move",
                                             "Download", "Burn",  "Dump",    "Reboot"};
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& s : steps) {
            std::string t = kNames[static_cast<int>(s.kind)];
            // A negative chunk and zero bytes are left out. For example, Download of chunk 2 with
            // 1024 bytes gives "Download#2:1024", and a Burn with chunk -1 gives "Burn:<bytes>".
            if (s.chunk >= 0) t += "#" + std::to_string(s.chunk);
            if (s.bytes > 0) t += ":" + std::to_string(s.bytes);
            out.push_back(t);
        }
        return out;
    }
    // lastMax and messagesAtResult are kept, and the base's events are cleared separately by
    // Clear.
    void ClearTyped() {
        std::lock_guard<std::mutex> lock(mutex);
        steps.clear();
        data.clear();
        results.clear();
        attempts.clear();
    }

    std::vector<StepEvent> steps;
    std::vector<DataProgressEvent> data;
    std::vector<ResultEvent> results;
    std::vector<int> attempts;
    int lastMax = 0;
    size_t messagesAtResult = 0;
};

class EventsTest : public SessionFixture, public ::testing::WithParamInterface<boxsim::Generation> {
  protected:
    // Connects over a fresh image, then hands the sink to typed_. Both its typed lists and its
    // base list are emptied, so only the job's events are counted.
    CUpgradeProcess* Connected(boxsim::BoxConfig config = {}) {
        config.generation = GetParam();
        image_ = imagebuilder::BuildImage(SmallChunks());
        chain_ = imagebuilder::LocateChunks(image_);
        CUpgradeProcess* p = Reconnect(config, image_);
        // From here on the typed recorder takes the events (none of an earlier box).
        typed_.clock = &clock_;
        typed_.process = p;
        typed_.ClearTyped();
        typed_.Clear();
        p->SetEvents(&typed_);
        return p;
    }
    // Attaches 1000 bytes of raw data to the logo (chunk 2).
    void AttachLogo(CUpgradeProcess* p) {
        // Row 2 is the logo. The check result is marked accepted with length 1000 and a zero
        // offset, so the file is sent as raw data without a header.
        WriteFile("logo.bin", imagebuilder::MachineCodeBytes(1000, 77));
        p->SetOperateMode(kOperateUpgrade);
        ChunkCheckResult check;
        check.accepted = true;
        check.length = 1000;
        ASSERT_TRUE(p->AttachFile(2, Path("logo.bin"), check));
    }
    // Returns an empty ResultEvent when none arrived, so later checks fail instead of reading past
    // the end.
    ResultEvent OnlyResult() {
        EXPECT_EQ(typed_.results.size(), 1u);
        return typed_.results.empty() ? ResultEvent{} : typed_.results.back();
    }

    TypedRecorder typed_;
    std::vector<uint8_t> image_;
    std::vector<imagebuilder::ChunkLocation> chain_;
};

TEST_P(EventsTest, PerChunkUpgradeReportsEveryStepItsBytesAndABurnedResult) {
    CUpgradeProcess* p = Connected();
    AttachLogo(p);
    ASSERT_EQ(Job(p), STATUS_SUCCESS);

    // Download and Burn both report the logo's full area size, not the 1000 data bytes.
    const std::string area = std::to_string(chain_[2].size);
    EXPECT_EQ(
        typed_.StepTrace(),
        (std::vector<std::string>{"Connect", "Address", "Move#0", "Move#1", "Download#2:" + area,
                                  "Move#3", "Move#4", "Move#5", "Burn:" + area, "Reboot"}));
    ASSERT_FALSE(typed_.data.empty());
    // The phase reports bytes up to its total: the compressed stream on a 3.0 line.
    EXPECT_EQ(typed_.data.back().done, typed_.data.back().total);
    // Only the 3.0 line reports a compressed transfer. On 2.0 the total is the raw area size.
    EXPECT_EQ(typed_.data.back().compressed, GetParam() == boxsim::Generation::k30);
    if (GetParam() == boxsim::Generation::k20) {
        EXPECT_EQ(typed_.data.back().total, chain_[2].size);
    }

    const ResultEvent r = OnlyResult();
    EXPECT_EQ(r.code, STATUS_SUCCESS);
    EXPECT_TRUE(r.job);
    EXPECT_TRUE(r.burnStarted);
    EXPECT_FALSE(r.cancelled);
    EXPECT_TRUE(typed_.ResultBeforeDone());
}

TEST_P(EventsTest, FailuresSayWhereTheyHappenedAndWhetherTheBurnStarted) {
    struct Case {
        const char* name;
        const char* fault;  // the 2.0 box has no status replies: it rejects blocks instead
        const char* fault20;
        StepKind step;
        int chunk;
        bool burnStarted;
    };
    // A null 2.0 fault means the case has no 2.0 form and is skipped. The burn fault is not tied
    // to a chunk, so its chunk is -1.
    const Case cases[] = {
        {"transfer refused", "status1=65541@1", "reject-raw=5", StepKind::Download, 2, false},
        {"move refused", "status1=65539@move", nullptr, StepKind::Move, 0, false},
        {"burn failed", "burn-fail", "burn-fail", StepKind::Burn, -1, true},
    };
    for (const Case& c : cases) {
        const bool raw = GetParam() == boxsim::Generation::k20;
        const char* fault = raw ? c.fault20 : c.fault;
        if (!fault) continue;
        SCOPED_TRACE(c.name);
        // Each case reruns the fixture's teardown and setup for a fresh box and session.
        TearDown();
        SetUp();
        boxsim::BoxConfig config;
        std::string error;
        ASSERT_TRUE(boxsim::FaultPlan::Parse(fault, &config.faults, &error)) << error;
        CUpgradeProcess* p = Connected(config);
        AttachLogo(p);
        EXPECT_NE(Job(p), STATUS_SUCCESS);
        const ResultEvent r = OnlyResult();
        EXPECT_NE(r.code, STATUS_SUCCESS);
        EXPECT_EQ(r.failedStep, c.step);
        EXPECT_EQ(r.failedChunk, c.chunk);
        EXPECT_EQ(r.burnStarted, c.burnStarted);
        // The session keeps the same result it posted.
        EXPECT_EQ(p->GetLastResultEvent().code, r.code);
    }
}

TEST_P(EventsTest, WholeFlashDumpReportsItsBytesFromTheBox) {
    CUpgradeProcess* p = Connected();
    p->SetOperateMode(kOperateDump);
    // A default check result is enough for a dump target.
    ASSERT_TRUE(p->AttachFile(kWholeImageRow, Path("all.bin"), ChunkCheckResult{}));
    ASSERT_EQ(Job(p), STATUS_SUCCESS);
    EXPECT_EQ(typed_.StepTrace(), (std::vector<std::string>{"Connect", "Dump"}));
    ASSERT_FALSE(typed_.data.empty());
    EXPECT_EQ(typed_.data.back().done, typed_.data.back().total);
    EXPECT_EQ(typed_.data.back().total, ReadFile(Path("all.bin")).size());
    EXPECT_FALSE(OnlyResult().burnStarted);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, EventsTest, kBothGenerations, GenerationName);

TEST_F(SessionFixture, SilentBoxCountsSyncAttemptsAndFailsTheConnectStep) {
    TypedRecorder typed;
    boxsim::BoxConfig config;
    config.faults.silentHandshakes = 1000;
    StartBox(config, imagebuilder::BuildImage(SmallChunks()));
    CUpgradeProcess* p = NewSession();
    p->SetEvents(&typed);
    EXPECT_EQ(Connect(p), STATUS_TARGET_NOT_CONNECTED);
    ASSERT_FALSE(typed.attempts.empty());
    EXPECT_EQ(typed.attempts.front(), 1);
    // lastMax must equal kHandshakeAttempts, and the last attempt must come within 10 of it, so
    // the count ran close to the end.
    EXPECT_EQ(typed.lastMax, kHandshakeAttempts);
    EXPECT_GT(typed.attempts.back(), kHandshakeAttempts - 10);
    ASSERT_EQ(typed.results.size(), 1u);
    EXPECT_FALSE(typed.results[0].job);
    EXPECT_EQ(typed.results[0].failedStep, StepKind::Connect);
    // The advice names the family that was tried and how long it took.
    const ConnectAdvice advice =
        AdviseOnConnectFailure(typed.results[0], "COM1", 0, {"choose Master", "choose Slave"});
    // The summary must start with the port and an attempt count of 200, then name the handshake
    // family that was tried.
    EXPECT_EQ(advice.summary.rfind("No box answered on COM1 after 200 attempts (", 0), 0u)
        << advice.summary;
    EXPECT_NE(advice.summary.find(" s) with the signalx handshake of the master family"),
              std::string::npos)
        << advice.summary;
}

// Rows and their entries: one rule for every front.
TEST_F(SessionFixture, SelectionRowsMapToTheirEntriesAndAWholeImageReplacesChunks) {
    // Row r maps to entry r + 2, and the whole-image row maps to its own entry. Rows at or past
    // kChunkTableCapacity, and -2, map to nothing.
    CUpgradeProcess* p = NewSession();
    p->SetOperateMode(kOperateUpgrade);
    ChunkSelection* table = p->GetSelectionTable();
    EXPECT_EQ(p->SelectionFor(kWholeImageRow), &table[kWholeImageEntry]);
    EXPECT_EQ(p->SelectionFor(0), &table[2]);
    EXPECT_EQ(p->SelectionFor(kChunkTableCapacity - 1), &table[kSelectionEntries - 1]);
    EXPECT_EQ(p->SelectionFor(kChunkTableCapacity), nullptr);
    EXPECT_EQ(p->SelectionFor(-2), nullptr);

    ChunkCheckResult check;
    check.accepted = true;
    check.fileOffset = 128;
    check.length = 500;
    check.hasHeader = 1;
    // Row 3 lands in entry 5 with every field of the check result copied.
    ASSERT_TRUE(p->AttachFile(3, "logo.bin", check));
    EXPECT_EQ(table[5].path, "logo.bin");
    EXPECT_EQ(table[5].fileOffset, 128);
    EXPECT_EQ(table[5].length, 500);
    EXPECT_EQ(table[5].hasHeader, 1);

    // Attaching a whole image clears the per-chunk entries.
    ASSERT_TRUE(p->AttachFile(kWholeImageRow, "all.bin", check));
    EXPECT_TRUE(table[5].path.empty());
    EXPECT_EQ(table[kWholeImageEntry].path, "all.bin");
    EXPECT_EQ(table[kWholeImageEntry].length, 0);  // a whole image is sent as it is

    p->DetachFile(kWholeImageRow);
    // A row past the table cannot take a file.
    EXPECT_FALSE(p->AttachFile(kChunkTableCapacity, "x", check));
}

}  // namespace
}  // namespace sessiontest
