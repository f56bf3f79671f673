// A session driven against the in-process simulated box on a virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Settings.h"
#include "UpgradeProcess.h"
#include "box.h"
#include "imagebuilder.h"
#include "libstate.h"
#include "memorylink.h"
#include "status.h"

namespace sessiontest {

struct Event {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    std::string text;
    uint64_t at;    // virtual time when posted
    int32_t state;  // session state when posted
};

// Records every message; an optional hook runs on the posting thread.
class Recorder : public SessionEvents {
  public:
    // The event takes the virtual time and session state if the fixture set them, or 0 and -1
    // otherwise. The hook is copied under the lock and called after it is released, so a hook may
    // call Events or Clear without deadlocking on the mutex.
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) override {
        Event e{message,
                wParam,
                lParam,
                std::move(text),
                clock ? clock->Now() : 0,
                process ? process->GetState() : -1};
        std::function<void(const Event&)> h;
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
            h = hook;
        }
        if (h) h(e);
    }
    // Returns a copy so callers iterate without holding the lock while the worker keeps posting.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<std::string> Texts(uint32_t message) {
        std::vector<std::string> out;
        for (const auto& e : Events())
            if (e.message == message) out.push_back(e.text);
        return out;
    }
    // Message numbers with the texts, compactly: "S:Open Serial Port..", "L:...", "C1", "J1/0".
    std::vector<std::string> Trace(bool withProgress = false) {
        // Progress is left out unless asked for, as its count varies. Unknown messages show as "?"
        // plus the number, so a comparison still sees them.
        std::vector<std::string> out;
        for (const auto& e : Events()) {
            switch (e.message) {
                case WM_APP_STATUS:
                    out.push_back("S:" + e.text);
                    break;
                case WM_APP_LOG:
                    out.push_back("L:" + e.text);
                    break;
                case WM_APP_PROGRESS:
                    if (withProgress) out.push_back("P" + std::to_string(e.wParam));
                    break;
                case WM_APP_CONNECT_DONE:
                    out.push_back("C" + std::to_string(e.wParam));
                    break;
                case WM_APP_JOB_DONE:
                    out.push_back("J" + std::to_string(e.wParam) + "/" + std::to_string(e.lParam));
                    break;
                case WM_APP_BURN_START:
                    out.push_back("B");
                    break;
                default:
                    out.push_back("?" + std::to_string(e.message));
            }
        }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }

    // Set by the fixture; while null, events record 0 for the time and -1 for the state.
    boxsim::VirtualClock* clock = nullptr;
    CUpgradeProcess* process = nullptr;
    // Runs on whichever thread posts, which may be the session's worker.
    std::function<void(const Event&)> hook;
    std::mutex mutex;
    std::vector<Event> events;
};

class SessionFixture : public ::testing::Test {
  protected:
    // The library state is reset and a directory named for the pid and test is made. The settings
    // file points inside it and the serial settings go back to defaults, so no test sees another's
    // leftovers.
    void SetUp() override {
        ResetLibraryStateForTests();
        dir_ = std::filesystem::temp_directory_path() /
               ("stb-session-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        SetSettingsPath(Path("Upgrade.ini"));
        GetSerialSettings() = SerialSettings{};
        recorder_.clock = &clock_;
    }
    // The session is ended before the link and box it talks through are destroyed. The link is
    // uninstalled before it is freed, and it is freed before the box it refers to. The exit wait
    // goes back to kExitWaitMs, so one test's value does not carry over.
    void TearDown() override {
        CUpgradeProcess::Exit();
        CUpgradeProcess::SetExitWaitMsForTests(kExitWaitMs);
        boxsim::MemoryLink::Uninstall();
        link_.reset();
        box_.reset();
        SetSettingsPath("");
        GetSerialSettings() = SerialSettings{};
        ResetLibraryStateForTests();
        std::filesystem::remove_all(dir_);
    }

    // Every file a test uses lives in the per-test directory.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(imagebuilder::WriteFileBytes(Path(name), bytes));
    }
    std::vector<uint8_t> ReadFile(const std::string& path) {
        std::vector<uint8_t> bytes;
        imagebuilder::ReadFileBytes(path, bytes);
        return bytes;
    }

    // The box takes the flash, and the link joins it to the virtual clock. Install makes the link
    // the session's serial line until Uninstall.
    void StartBox(const boxsim::BoxConfig& config, std::vector<uint8_t> flash) {
        box_ = std::make_unique<boxsim::Box>(config, std::move(flash));
        link_ = std::make_unique<boxsim::MemoryLink>(*box_, clock_);
        link_->Install();
    }
    // Any earlier session and box ended, a new box (config, flash) and a
    // session with these Config lines, connected, with nothing selected and
    // nothing recorded yet.
    CUpgradeProcess* Reconnect(const boxsim::BoxConfig& config, std::vector<uint8_t> flash,
                               const std::string& configLines = "") {
        // The old session is ended and the link uninstalled before StartBox replaces them.
        CUpgradeProcess::Exit();
        boxsim::MemoryLink::Uninstall();
        StartBox(config, std::move(flash));
        CUpgradeProcess* p = NewSession(configLines);
        EXPECT_EQ(Connect(p), STATUS_SUCCESS);
        p->ClearSelection();
        // Connect's events are cleared, so checks see only what comes after.
        recorder_.Clear();
        return p;
    }
    // A session with these Config lines in its settings file.
    CUpgradeProcess* NewSession(const std::string& configLines = "") {
        // Writing a [Config] section replaces the whole settings file; with no lines, the file is
        // left as it was.
        if (!configLines.empty()) {
            std::ofstream(Path("Upgrade.ini")) << "[Config]\n" << configLines;
        }
        // Instance hands back the single session. The recorder learns of it before Initialise, so
        // events posted from then on carry the session's state.
        CUpgradeProcess* p = CUpgradeProcess::Instance();
        recorder_.process = p;
        p->SetEvents(&recorder_);
        p->Initialise();
        return p;
    }
    UpgradeStatus Connect(CUpgradeProcess* p) {
        // StartConnect returns 1 when the worker started. Waiting for the worker makes
        // GetLastResult that connect's outcome.
        EXPECT_EQ(p->StartConnect(), 1);
        p->WaitForWorker();
        return p->GetLastResult();
    }
    UpgradeStatus Job(CUpgradeProcess* p) {
        // The same start-and-wait pattern as Connect, for the selected job.
        EXPECT_EQ(p->StartJob(), 1);
        p->WaitForWorker();
        return p->GetLastResult();
    }

    std::filesystem::path dir_;
    boxsim::VirtualClock clock_;
    std::unique_ptr<boxsim::Box> box_;
    std::unique_ptr<boxsim::MemoryLink> link_;
    Recorder recorder_;
};

inline boxsim::BoxConfig BoxOf(boxsim::Generation generation) {
    boxsim::BoxConfig config;
    config.generation = generation;
    return config;
}

// Both protocol generations as the parameter of a suite, the tests named after them.
inline const auto kBothGenerations =
    ::testing::Values(boxsim::Generation::k30, boxsim::Generation::k20);
inline std::string GenerationName(const ::testing::TestParamInfo<boxsim::Generation>& info) {
    // Gives each generation a readable name, used as the parameterized test's suffix.
    return info.param == boxsim::Generation::k30 ? "Protocol30" : "Protocol20";
}

// A small flash of the sample layout (bootloader, maincode, logo, defaultdb,
// userdb, hidden).
inline std::vector<imagebuilder::ChunkDesc> SmallChunks(uint32_t seed = 1) {
    // 64 KiB of flash in the sample layout; a different seed gives different chunk contents.
    imagebuilder::SampleOptions o;
    o.size = 64 * 1024;
    o.seed = seed;
    return imagebuilder::SampleChunks(o);
}

}  // namespace sessiontest
