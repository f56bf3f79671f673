// The serial device disappears under stbupgrade: during the handshake, a
// transfer, a dump and the burn wait. The tool must end soon with one clear
// message naming the device, without a crash, and connect again once a device
// is back under the same name (a symlink, as /dev/serial/by-id works).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/toolfixture.h"
#include "imagebuilder.h"

namespace {

using namespace e2etest;

class UnplugE2E : public ToolFixture {
  protected:
    void SetUp() override {
        ToolFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        toolSeconds_ = 30;
        Write("new.bin", firmware_);
    }

    // The device was named, the failure was reported, and it came in time.
    // status: the acceptable code texts (which one depends on where the I/O broke).
    void ExpectDeviceGone(const Result& r, const std::vector<std::string>& status,
                          double limitSeconds) {
        EXPECT_TRUE(box_->Unplugged());
        EXPECT_NE(r.exitCode, 0);
        EXPECT_LT(r.exitCode, 128) << "killed by a signal or the time limit";
        EXPECT_NE(r.err.find("device " + box_->Name() + " disappeared"), std::string::npos)
            << r.err;
        bool named = false;
        for (const std::string& s : status)
            named = named || r.err.find(s + " (code") != std::string::npos;
        EXPECT_TRUE(named) << r.err;
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, limitSeconds) << r.err;
    }

    // The device comes back under the same name: a new connect works.
    void ExpectReconnect() {
        box_->Plug();
        const Result r = Tool({"info"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
};

TEST_F(UnplugE2E, DuringHandshake) {
    for (auto generation : {boxsim::Generation::k30, boxsim::Generation::k20}) {
        PtyBox& box = StartPtyBox(generation);
        box.UnplugAfter("signalx", 0, 0);  // before the banner is answered
        const Result r = Tool({"info"});
        // Two hundred handshake attempts would take 20 s on a dead device.
        ExpectDeviceGone(r, {"Target not connect or target is error status!"}, 8.0);
        ExpectReconnect();
    }
}

TEST_F(UnplugE2E, DuringTransfer) {
    const struct {
        boxsim::Generation generation;
        const char* command;
        std::vector<std::string> status;
    } cases[] = {
        {boxsim::Generation::k30,
         "transfer",
         {"Send Packet Error!Please Check serial port device"}},
        {boxsim::Generation::k20, "transferraw", {"Send data error!", "Time out when read data!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        PtyBox& box = StartPtyBox(c.generation);
        box.UnplugAfter(c.command, 3000, 0);
        const Result r = Tool({"upgrade", Path("new.bin")});
        ExpectDeviceGone(r, c.status, 10.0);
        EXPECT_EQ(box.Box().BurnCount(), 0);
        EXPECT_EQ(box.Box().Flash(), original_);
        ExpectReconnect();
    }
}

TEST_F(UnplugE2E, DuringDump) {
    for (auto generation : {boxsim::Generation::k30, boxsim::Generation::k20}) {
        PtyBox& box = StartPtyBox(generation);
        box.UnplugAfter("dump", 100, 0);
        const Result r = Tool({"dump", Path("flash.dump")});
        ExpectDeviceGone(r,
                         {"Send Packet Error!Please Check serial port device", "Send data error!",
                          "Time out when read data!"},
                         10.0);
        EXPECT_FALSE(fs::exists(Path("flash.dump"))) << "a partial dump was written";
        ExpectReconnect();
    }
}

TEST_F(UnplugE2E, DuringBurnWait) {
    for (auto generation : {boxsim::Generation::k30, boxsim::Generation::k20}) {
        boxsim::BoxConfig config;
        config.generation = generation;
        config.burnStepMs = 500;  // a burn of several seconds
        config.burnBytesPerStep = 8 * 1024;
        PtyBox& box = StartPtyBox(config);
        box.UnplugAfter("burn", 0, 300);
        const Result r = Tool({"upgrade", Path("new.bin")});
        // The burn wait has no cancel; a dead line must still end it quickly.
        ExpectDeviceGone(
            r, {"Send packet head error!", "No Packet receive!", "Time out when read data!"}, 10.0);
        ExpectReconnect();
    }
}

}  // namespace
