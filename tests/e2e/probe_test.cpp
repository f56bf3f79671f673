// stbupgrade probe as a user runs it: against a pty where nothing answers, a
// missing device, and the simulated box of both generations and families.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2etools.h"
#include "imagebuilder.h"

namespace {

namespace fs = std::filesystem;
using e2etest::kSim;
using e2etest::kTool;
using e2etest::Result;
using e2etest::RunTool;

// A device path that does not exist must fail within the 20 s limit and print nothing on stdout.
// Its error output must carry the library code, the path with its cause, and a pointer to the
// ports command as the remedy.
TEST(ProbeE2E, MissingDeviceFailsAtOnceNamingItAndTheRemedy) {
    const Result r = RunTool({kTool, "probe", "--port", "/dev/ttyNoSuchPort7"}, 20);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("Can not connect serial port! (code 2)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/dev/ttyNoSuchPort7: no such device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stbupgrade ports"), std::string::npos) << r.err;
}

// 200 attempts of 150 ms each: about half a minute by design.
TEST(ProbeE2E, SilentLineGivesUpWithTheTargetStatus) {
    // openpty gives a line where nothing answers. The slave is closed at once, so the test holds
    // only the master. The tool opens the slave by its name, and its bytes sit unread on the
    // master.
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    const Result r =
        RunTool({kTool, "probe", "--port", name, "--baud", "9600", "--parity", "none"}, 90);
    // The master stays open until the tool has ended, so the tool meets silence rather than a
    // hang-up and runs through all its attempts.
    close(master);
    // Exit code 3 is the code for could not connect; the missing device in the test above only has
    // to be nonzero.
    EXPECT_EQ(r.exitCode, 3);  // could not connect
    EXPECT_NE(r.err.find("Target not connect or target is error status! (code 7)"),
              std::string::npos)
        << r.err;
    // The message must name the pty it tried, which openpty put in name.
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    // Names the family it tried and the other one.
    EXPECT_NE(r.err.find("with the signalx handshake of the master family"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("A 6604C or 6604E box is a slave: add --slave."), std::string::npos)
        << r.err;
    // The bounds bracket the designed half minute of retries (200 attempts of 150 ms is 30 s).
    // Under 25 s would mean it gave up early; over 60 s would mean it retried longer or hung.
    EXPECT_GT(r.seconds, 25.0);
    EXPECT_LT(r.seconds, 60.0);
}

// Each test writes a sample flash image to a temp file named after the process id and hands that
// file to stbsim. TearDown stops the simulator before it removes the file, so the file is never
// deleted under a running box.
class ProbeSimulatedBox : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing simulator binary skips the test instead of failing it.
        if (!fs::exists(kSim)) GTEST_SKIP() << "stbsim is not built";
        flash_ = fs::temp_directory_path() / ("stb-probe-" + std::to_string(getpid()) + ".bin");
        std::string error;
        ASSERT_TRUE(
            imagebuilder::WriteFileBytes(flash_.string(), imagebuilder::BuildSampleFlash(), &error))
            << error;
    }
    void TearDown() override {
        Stop();
        if (!flash_.empty()) fs::remove(flash_);
    }

    // Starts stbsim and returns the tty it prints on its first line.
    std::string Start(std::vector<std::string> args) {
        // The flash option goes after the caller's arguments, so every start uses this fixture's
        // image whatever the case passes.
        args.push_back("--flash");
        args.push_back(flash_.string());
        return sim_.Start(args);
    }
    void Stop() { sim_.Stop(); }

    fs::path flash_;
    e2etest::SimProcess sim_;
};

TEST_F(ProbeSimulatedBox, ProbeReportsEachGenerationForBothFamilies) {
    // Each row gives the generation stbsim speaks, whether both the box and the tool use the slave
    // family, and whether the tool prints JSON. expected is the whole stdout for text output and
    // the value of the protocol field for JSON.
    const struct {
        const char* proto;
        bool slave;
        bool json;
        const char* expected;
    } cases[] = {{"3.0", false, false, "protocol 3.0\n"},
                 {"2.0", false, false, "protocol 2.0\n"},
                 {"3.0", true, false, "protocol 3.0\n"},
                 {"2.0", true, true, "2.0"},
                 {"3.0", false, true, "3.0"}};
    // Each case starts its own stbsim and stops it at the end of the iteration, so the next case
    // meets a freshly started box over the same flash file.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.proto << (c.slave ? " slave" : " master"));
        std::vector<std::string> simArgs = {"--proto", c.proto};
        if (c.slave) simArgs.push_back("--slave");
        const std::string tty = Start(simArgs);
        ASSERT_FALSE(tty.empty()) << "stbsim printed no tty";
        // Deriving the log path from the flash path keeps it in the temp directory and unique to
        // this process.
        const std::string log = flash_.string() + ".log";
        std::vector<std::string> args = {kTool, "probe", "--port", tty, "--log-file", log};
        if (c.slave) args.push_back("--slave");
        if (c.json) args.push_back("--json");
        const Result r = RunTool(args, 30);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (c.json) {
            // Parsing with exceptions off turns output that is not JSON into a discarded value, so
            // the checks below fail and print r.out instead of aborting the test.
            const auto j = nlohmann::json::parse(r.out, nullptr, false);
            EXPECT_EQ(j["ok"], true) << r.out;
            EXPECT_EQ(j["protocol"], c.expected);
            // protocolValue is the numeric form: "3.0" must give 0x30, and the other expected
            // value here ("2.0") gives 0x20.
            EXPECT_EQ(j["protocolValue"], std::string(c.expected) == "3.0" ? 0x30 : 0x20);
            EXPECT_EQ(j["port"], tty);
        } else {
            EXPECT_EQ(r.out, c.expected);
        }
        // A box that answers is found on an early attempt, far below the half minute a silent line
        // takes.
        EXPECT_LT(r.seconds, 10.0);
        // A probe talks to a box, so it leaves a log too.
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // The log line must name the generation the simulator was started with, which is c.proto.
        EXPECT_NE(text.find(std::string("result the box answered: protocol ") + c.proto),
                  std::string::npos)
            << text;
        // Removing the log before the next case means each case reads only the lines of its own
        // run.
        fs::remove(log);
        Stop();
    }
}

}  // namespace
