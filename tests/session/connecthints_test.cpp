// Other programs on the port, named from a /proc of our own.
#include "ConnectHints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A /proc of our own: process 100 holds the device, 200 holds another one,
// 300 is ModemManager, 400 brltty.
class FakeProc : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("stb-proc-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        device_ = (root_ / "ttyUSB0").string();
        std::ofstream(device_) << "";
        std::ofstream(root_ / "ttyUSB1") << "";
        Process(100, "minicom", device_);
        Process(200, "screen", (root_ / "ttyUSB1").string());
        Process(300, "ModemManager", "");
        Process(400, "brltty", "");
    }
    void TearDown() override { fs::remove_all(root_); }
    void Process(int pid, const std::string& comm, const std::string& holds) {
        const fs::path dir = root_ / std::to_string(pid);
        fs::create_directories(dir / "fd");
        std::ofstream(dir / "comm") << comm << "\n";
        fs::create_symlink("/dev/null", dir / "fd" / "0");
        if (!holds.empty()) fs::create_symlink(holds, dir / "fd" / "5");
    }
    fs::path root_;
    std::string device_;
};

TEST_F(FakeProc, WarningsNameEachProgramItsPidAndTheFix) {
    const std::vector<std::string> lines = PortHolderWarnings(device_, root_.string());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("warning: " + device_ + " is also open in minicom (PID 100)", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[1].find("ModemManager is running (PID 300)"), std::string::npos);
    EXPECT_NE(lines[1].find("ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos);
    EXPECT_NE(lines[2].find("brltty is running (PID 400)"), std::string::npos);
    EXPECT_NE(lines[2].find("systemctl stop brltty"), std::string::npos);
    // A link to the device (as /dev/serial/by-id/... is) finds the same holder.
    const std::string link = (root_ / "by-id-link").string();
    fs::create_symlink(device_, link);
    EXPECT_EQ(PortHolderWarnings(link, root_.string()).size(), 3u);
}

}  // namespace
