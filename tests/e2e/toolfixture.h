// What the e2e suites share: a directory of the test's own, the sample flash a
// box starts with and a firmware that differs from it, a box (stbsim, or one
// behind a pty of the test), and the tool run on that box with the test's
// settings file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/ptybox.h"
#include "imagebuilder.h"

namespace e2etest {

class ToolFixture : public ::testing::Test {
  protected:
    // A derived SetUp calls this first and stops when IsSkipped() or HasFatalFailure().
    void SetUp() override {
        if (!fs::exists(kTool) || !fs::exists(kSim)) GTEST_SKIP() << "programs not built";
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("stb-" + std::string(test->test_suite_name()) + "-" +
                                            std::to_string(getpid()) + "-" + test->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        imagebuilder::SampleOptions o;
        o.size = 64 * 1024;
        original_ = imagebuilder::BuildSampleFlash(o);
        o.seed = 2;
        firmware_ = imagebuilder::BuildSampleFlash(o);
    }
    void TearDown() override {
        sim_.Stop();
        box_.reset();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Write(const std::string& name, const Bytes& bytes) {
        ASSERT_TRUE(imagebuilder::WriteFileBytes(Path(name), bytes));
    }
    // The new firmware as firmware.abs and settings at the boxes' line rate
    // (no port: each test names its own).
    void WriteFirmwareAndSettings() {
        Write("firmware.abs", firmware_);
        std::ofstream(Path("Upgrade.ini")) << "[Config]\nBaud=115200\nParity=2\n";
    }

    // stbsim over a fresh copy of the original flash (flash.bin); its tty,
    // which the tool then uses ("" when it did not start).
    std::string StartSim(const std::string& proto, const std::vector<std::string>& extra = {}) {
        sim_.Stop();
        EXPECT_TRUE(imagebuilder::WriteFileBytes(Path("flash.bin"), original_));
        std::vector<std::string> args = {"--proto", proto, "--flash", Path("flash.bin")};
        args.insert(args.end(), extra.begin(), extra.end());
        tty_ = sim_.Start(args);
        EXPECT_FALSE(tty_.empty()) << "stbsim printed no tty";
        return tty_;
    }
    // What stbsim's box holds now.
    Bytes Flash() const {
        Bytes b;
        imagebuilder::ReadFileBytes(Path("flash.bin"), b);
        return b;
    }

    // The box behind a pty of the test, over the original flash, plugged in
    // under ttyBOX in the test's directory; the tool then uses it.
    PtyBox& StartPtyBox(const boxsim::BoxConfig& config) {
        box_ = std::make_unique<PtyBox>(config, original_, Path("ttyBOX"));
        box_->Plug();
        tty_ = box_->Name();
        return *box_;
    }
    PtyBox& StartPtyBox(boxsim::Generation generation, boxsim::FaultPlan faults = {}) {
        boxsim::BoxConfig config;
        config.generation = generation;
        config.faults = std::move(faults);
        return StartPtyBox(config);
    }

    // The tool on the current box with the settings file Upgrade.ini of the
    // test's directory (which a suite writes when it wants one).
    Result Tool(std::vector<std::string> args, const childprocess::ErrWatcher& onErr = nullptr,
                const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), kTool);
        args.insert(args.end(), {"--port", tty_, "--config", Path("Upgrade.ini")});
        return RunTool(args, toolSeconds_, onErr, env);
    }

    fs::path dir_;
    Bytes original_, firmware_;
    SimProcess sim_;
    std::unique_ptr<PtyBox> box_;
    std::string tty_;       // where Tool points the tool
    int toolSeconds_ = 60;  // Tool's limit before the tool is killed
};

}  // namespace e2etest
