// Session driver: connect and query, version settling, masks, log filter,
// worker start races and Exit with a worker that ignores the cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "platform/serialbackend.h"
#include "sessionfixture.h"

namespace sessiontest {
namespace {

using Trace = std::vector<std::string>;

class ConnectTest : public SessionFixture {
  protected:
    void StartSampleBox(boxsim::BoxConfig config = {}) {
        StartBox(config, imagebuilder::BuildImage(SmallChunks()));
    }
    // A box that never answers the handshake, and a session for it.
    CUpgradeProcess* SilentBoxSession() {
        boxsim::BoxConfig config;
        config.faults.silentHandshakes = 1000;
        StartSampleBox(config);
        return NewSession();
    }
};

// On success the trace runs through the three connect statuses and ends with "C1"; every failing
// connect in this file ends with "C0" instead.
TEST_F(ConnectTest, ConnectReportsEachStepAndFillsTableAndBootVersion) {
    StartSampleBox();
    CUpgradeProcess* p = NewSession();
    ASSERT_EQ(Connect(p), 0);
    EXPECT_EQ(recorder_.Trace(), (Trace{"S:Open Serial Port..", "S:Sync to serial port..",
                                        "S:Get Client protocol version  & chunk", "C1"}));
    // The session's version and the library-wide version must agree after a connect.
    EXPECT_EQ(p->GetProtocolVersion(), 0x30);
    EXPECT_EQ(GetLibraryProtocolVersion(), 0x30u);
    EXPECT_EQ(p->GetState(), STATE_IDLE);
    // Connect returns with the port already closed, so checks on the port here see the idle state.
    EXPECT_FALSE(Lib().port.IsOpen()) << "the port is open only while a worker runs";

    const ChunkTable& t = p->GetChunkTable();
    // SmallChunks gives six chunks, and chunk 5 carries the id that is masked even without any
    // ChunkMask setting.
    ASSERT_EQ(t.count, 6u);
    EXPECT_EQ(ChunkText(t.chunks[1].name), "maincode");
    EXPECT_EQ(t.chunks[5].masked, 1) << "0x09F60100 is always hidden";
    EXPECT_EQ(t.chunks[2].masked, 0);

    uint8_t expected[16] = {};
    // Eight bytes copy "BL1.0.3" and its terminating NUL; the other eight stay zero, so the
    // 16-byte compare also checks the zero fill after the NUL.
    std::memcpy(expected, "BL1.0.3", 8);
    EXPECT_EQ(std::memcmp(p->GetBootVersion(), expected, 16), 0)
        << "chunk 0's version, zero-filled after its NUL";
    EXPECT_TRUE(box_->Violations().empty());
}

// The open error text is passed on as a log line with "\r\n" added, then a fixed line follows, and
// Connect returns 2.
TEST_F(ConnectTest, OpenFailurePostsReasonAndCodeWithoutHandshake) {
    StartSampleBox();
    link_->FailOpen("cannot open serial device /dev/ttyS0: permission denied");
    CUpgradeProcess* p = NewSession();
    EXPECT_EQ(Connect(p), 2);
    EXPECT_EQ(recorder_.Trace(),
              (Trace{"S:Open Serial Port..",
                     "L:cannot open serial device /dev/ttyS0: permission denied\r\n",
                     "L:Can not connect serial port!\r\n", "C0"}));
    // No handshake reached the box, so the failure came before any sync attempt.
    EXPECT_EQ(box_->HandshakeCount(), 0);
    EXPECT_EQ(p->GetProtocolVersion(), 0);
    EXPECT_EQ(GetLibraryProtocolVersion(), 0u);
}

// The trace stops after the sync status: no query status is posted when the handshake never
// succeeds.
TEST_F(ConnectTest, SilentBoxEndsWithCode7AndLeavesVersionsAtZero) {
    CUpgradeProcess* p = SilentBoxSession();
    EXPECT_EQ(Connect(p), STATUS_TARGET_NOT_CONNECTED);
    EXPECT_EQ(recorder_.Trace(),
              (Trace{"S:Open Serial Port..", "S:Sync to serial port..",
                     "L:Target not connect or target is error status!\r\n", "C0"}));
    EXPECT_EQ(p->GetProtocolVersion(), 0);
    EXPECT_EQ(GetLibraryProtocolVersion(), 0u);
}

// The hook runs as each event is recorded, so the cancel is set just as the sync status is posted.
TEST_F(ConnectTest, CancelDuringHandshakeEndsWithCode6) {
    CUpgradeProcess* p = SilentBoxSession();
    recorder_.hook = [p](const Event& e) {
        if (e.message == WM_APP_STATUS && e.text == "Sync to serial port..") p->SetCancel(1);
    };
    EXPECT_EQ(Connect(p), STATUS_USER_CANCELED);
    EXPECT_EQ(recorder_.Trace(), (Trace{"S:Open Serial Port..", "S:Sync to serial port..",
                                        "L:User canceled the operate\r\n", "C0"}));
    // Staying under 2000 on the fixture clock shows the cancel was honoured at the first attempt,
    // not after retrying through timeouts.
    EXPECT_LT(clock_.Now(), 2000u) << "honoured at the first attempt";
}

TEST_F(ConnectTest, QueryFailurePostsTheBoxCode) {
    boxsim::BoxConfig config;
    // The fault makes the box answer the "version" command with status 65539, and Connect returns
    // that code unchanged.
    config.faults.status1.push_back({65539, 1, "version"});
    StartSampleBox(config);
    CUpgradeProcess* p = NewSession();
    EXPECT_EQ(Connect(p), 65539);
    EXPECT_EQ(recorder_.Trace(), (Trace{"S:Open Serial Port..", "S:Sync to serial port..",
                                        "S:Get Client protocol version  & chunk",
                                        "L:STB chunk not found!\r\n", "C0"}));
}

TEST_F(ConnectTest, VersionSettling) {
    struct Case {
        boxsim::Generation generation;
        uint32_t reported;  // packet version, or raw marker for 2.0
        int transferFormat2;
        int expected;
    } cases[] = {
        {boxsim::Generation::k30, 0x30, 1, 0x30}, {boxsim::Generation::k30, 0x30, 0, 0x30},
        {boxsim::Generation::k30, 0, 1, 0x20},    {boxsim::Generation::k30, 0, 0, 0x10},
        {boxsim::Generation::k20, 0, 1, 0x20},    {boxsim::Generation::k20, 0, 0, 0x10},
        {boxsim::Generation::k20, 0x21, 0, 0x21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "generation " << static_cast<int>(c.generation) << " reports 0x" << std::hex
                     << c.reported << " TransferFormat2 " << c.transferFormat2);
        // Each case drops the last session, the link and the library's global state, so a version
        // settled in one case cannot carry into the next.
        CUpgradeProcess::Exit();
        boxsim::MemoryLink::Uninstall();
        ResetLibraryStateForTests();
        boxsim::BoxConfig config;
        config.generation = c.generation;
        // Both fields get the same value, so one column drives either generation, as the comment
        // on `reported` says.
        config.packetVersion = c.reported;
        config.rawVersionMarker = c.reported;
        StartSampleBox(config);
        CUpgradeProcess* p =
            NewSession("TransferFormat2=" + std::to_string(c.transferFormat2) + "\n");
        ASSERT_EQ(Connect(p), 0);
        EXPECT_EQ(p->GetProtocolVersion(), c.expected);
        EXPECT_EQ(GetLibraryProtocolVersion(), static_cast<uint32_t>(c.expected));
        EXPECT_EQ(p->GetChunkTable().count, 6u);
    }
}

TEST_F(ConnectTest, ChunkMaskMarksListedChunksOnce) {
    StartSampleBox();
    // "3FC0100" and "0x3fc0100" name the same id, with or without the prefix and in either case.
    // DEADBEEF matches no chunk and the trailing comma adds nothing. Only 0x03FC0100 and the
    // always-masked chunk end up with masked set, and set to 1, not 2.
    CUpgradeProcess* p = NewSession("ChunkMask=3FC0100,0x3fc0100,DEADBEEF,\n");
    ASSERT_EQ(Connect(p), 0);
    const ChunkTable& t = p->GetChunkTable();
    for (uint32_t i = 0; i < t.count; ++i) {
        const bool hidden = t.chunks[i].id == 0x03FC0100 || t.chunks[i].id == kAlwaysMaskedId;
        EXPECT_EQ(t.chunks[i].masked, hidden ? 1 : 0) << "chunk " << i;
    }
}

// A line is posted when its level, read as unsigned, is at least WarningLevel. For example, level
// 2 passes WarningLevel 2 but not 3, and level -1 becomes 0xFFFFFFFF and passes 3.
TEST_F(ConnectTest, WarningLevelFiltersLibraryLinesByUnsignedLevel) {
    // OnLibraryLog is static and needs no box; it posts to the session's sink.
    CUpgradeProcess* p = NewSession();
    struct Case {
        int warningLevel;
        int32_t level;
        bool posted;
    } cases[] = {{0, 0, true}, {1, 0, false}, {1, 2, true},
                 {2, 2, true}, {3, 2, false}, {3, -1, true}};  // -1 is 0xFFFFFFFF unsigned
    for (const auto& c : cases) {
        recorder_.Clear();
        p->SetWarningLevel(c.warningLevel);
        CUpgradeProcess::OnLibraryLog(c.level, "\r\n->Warning:dump packet:%u Error! Retry.", 7u);
        EXPECT_EQ(recorder_.Texts(WM_APP_LOG).size(), c.posted ? 1u : 0u)
            << "WarningLevel " << c.warningLevel << " level " << c.level;
    }
    // Lines are never cut at a fixed block size.
    recorder_.Clear();
    p->SetWarningLevel(0);
    // A 3000-character argument plus "|42" must arrive as one whole log text.
    const std::string longText(3000, 'x');
    CUpgradeProcess::OnLibraryLog(0, "%s|%d", longText.c_str(), 42);
    ASSERT_EQ(recorder_.Texts(WM_APP_LOG).size(), 1u);
    EXPECT_EQ(recorder_.Texts(WM_APP_LOG)[0], longText + "|42");
}

TEST_F(ConnectTest, NoSinkPostsNothingAndStillWorks) {
    StartSampleBox();
    CUpgradeProcess* p = NewSession();
    // With the sink removed nothing reaches the recorder, yet Connect still returns 0.
    p->SetEvents(nullptr);
    EXPECT_EQ(Connect(p), 0);
    EXPECT_TRUE(recorder_.Events().empty());
}

// Eight threads start at once, alternating StartConnect and StartJob. Each start adds its return
// value to `started`, so a total of 1 means exactly one start returned 1 and began a worker.
TEST_F(ConnectTest, QuickStartsFromManyThreadsStartOneWorker) {
    StartSampleBox();
    CUpgradeProcess* p = NewSession();
    // Hold the worker at its first message so every other start meets a busy session.
    std::promise<void> release;
    // A shared_future lets the copied hook wait. The wait blocks the worker inside its first
    // status post until release is set.
    std::shared_future<void> gate = release.get_future().share();
    recorder_.hook = [gate](const Event& e) {
        if (e.message == WM_APP_STATUS && e.text == "Open Serial Port..") gate.wait();
    };
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            started += i % 2 ? p->StartConnect() : p->StartJob();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_NE(p->GetState(), STATE_IDLE);
    // While the held worker runs, further starts from this thread also return 0.
    EXPECT_EQ(p->StartConnect(), 0);
    EXPECT_EQ(p->StartJob(), 0);
    release.set_value();
    p->WaitForWorker();
    // One port open proves only one worker ever ran.
    EXPECT_EQ(link_->OpenCount(), 1u);
    EXPECT_EQ(p->GetState(), STATE_IDLE);
    recorder_.hook = nullptr;
    EXPECT_EQ(Connect(p), 0) << "idle again: a new start works";
}

// Passes through to the in-memory link, but once armed a wait blocks in real
// time until the port is aborted: a box that stopped answering mid-query.
class StallingBackend : public platform::SerialBackend {
  public:
    // The test thread, the worker and Abort share this state under `mutex`. The command listener
    // sets `armed` when the box sees "version". The backend sets `stalled` once it blocks, and
    // Abort sets `aborted`.
    struct Control {
        std::mutex mutex;
        std::condition_variable cv;
        bool armed = false;
        bool stalled = false;
        bool aborted = false;
    };
    // The inner backend is owned. Control is only pointed to, and it must outlive every backend
    // made from it.
    StallingBackend(std::unique_ptr<platform::SerialBackend> inner, Control* control)
        : inner_(std::move(inner)), c_(control) {}
    bool Open(const std::string& d, const platform::LineSettings& s, std::string* e) override {
        return inner_->Open(d, s, e);
    }
    void Close() override { inner_->Close(); }
    size_t Write(const uint8_t* d, size_t n, uint32_t t) override { return inner_->Write(d, n, t); }
    // Once armed, no bytes appear queued or readable, so the box's reply never reaches the
    // session.
    size_t BytesQueued() override { return Silent() ? 0 : inner_->BytesQueued(); }
    size_t Read(uint8_t* b, size_t n) override { return Silent() ? 0 : inner_->Read(b, n); }
    bool PurgeRx() override { return inner_->PurgeRx(); }
    bool PurgeTx() override { return inner_->PurgeTx(); }
    // After arming, the first wait blocks with no timeout until Abort and tells the test it has
    // stalled. Every wait after that returns false at once, because `armed` stays set. Before
    // arming, waits go to the inner link.
    bool WaitReadable(size_t minBytes, uint32_t timeoutMs) override {
        {
            std::unique_lock<std::mutex> lock(c_->mutex);
            if (c_->armed && !c_->aborted) {
                c_->stalled = true;
                c_->cv.notify_all();
                c_->cv.wait(lock, [this] { return c_->aborted; });
            }
            if (c_->armed) return false;
        }
        return inner_->WaitReadable(minBytes, timeoutMs);
    }
    // `aborted` is set under the lock and the notify comes after it is released. The inner port is
    // aborted last, after the blocked wait has been woken.
    void Abort() override {
        {
            std::lock_guard<std::mutex> lock(c_->mutex);
            c_->aborted = true;
        }
        c_->cv.notify_all();
        inner_->Abort();
    }

  private:
    bool Silent() {
        std::lock_guard<std::mutex> lock(c_->mutex);
        return c_->armed;
    }
    std::unique_ptr<platform::SerialBackend> inner_;
    Control* c_;
};

// The worker stalls inside the version query and never checks its cancel. Exit must wait its set
// time, abort the port, let the worker leave through its normal end (posting "C0"), and still
// write Upgrade.ini.
TEST_F(ConnectTest, ExitStopsAWorkerThatIgnoresTheCancelAndStillSaves) {
    StartSampleBox();
    StallingBackend::Control control;
    // Every port the session opens is wrapped, and all wrappers share the one Control.
    platform::SetSerialBackendFactory([this, &control] {
        return std::make_unique<StallingBackend>(link_->MakeBackend(), &control);
    });
    box_->SetCommandListener([&control](const std::string& line) {
        if (line == "version") {
            std::lock_guard<std::mutex> lock(control.mutex);
            control.armed = true;
        }
    });
    CUpgradeProcess* p = NewSession();
    ASSERT_EQ(p->StartConnect(), 1);
    {
        std::unique_lock<std::mutex> lock(control.mutex);
        // The 10-second limit makes the test fail, rather than hang, if the stall never happens.
        ASSERT_TRUE(
            control.cv.wait_for(lock, std::chrono::seconds(10), [&] { return control.stalled; }));
    }
    // Exit then waits 150 ms for the worker before aborting the port, so `waited` must be at least
    // that.
    CUpgradeProcess::SetExitWaitMsForTests(150);
    const auto start = std::chrono::steady_clock::now();
    CUpgradeProcess::Exit();
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(CUpgradeProcess::Exists());
    EXPECT_TRUE(control.aborted) << "the port was aborted after the wait";
    EXPECT_GE(waited, std::chrono::milliseconds(150)) << "the cancel alone did not stop it";
    EXPECT_LT(waited, std::chrono::seconds(5));
    const Trace trace = recorder_.Trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "C0") << "the worker ended through its frame";
    EXPECT_TRUE(std::filesystem::exists(Path("Upgrade.ini"))) << "settings saved";
    EXPECT_FALSE(Lib().port.IsOpen());
}

}  // namespace
}  // namespace sessiontest
