// Runs nobody watches, as a production line drives them: files checked before
// the port opens, a log of every run, a stall limit for a box that goes mute,
// and a last word on what happened to the box.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "Sha256.h"
#include "e2e/toolfixture.h"
#include "imagebuilder.h"
#include "serialports.h"

namespace {

namespace fs = std::filesystem;
using e2etest::kTool;
using e2etest::PtyBox;
using e2etest::Result;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened yields an empty string. The find checks on it then fail and print
// the empty text.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// After each match the search restarts one character later, so overlapping matches count: "aa" in
// "aaa" gives 2.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every test here gets a 90 s tool limit, plus firmware.abs and an Upgrade.ini at 115200 baud with
// Parity=2, which the log test reads back as even parity.
class UnattendedE2E : public e2etest::ToolFixture {
  protected:
    void SetUp() override {
        ToolFixture::SetUp();
        // A skip or fatal failure in the base SetUp ends only that function, so this one must stop
        // itself before writing files into a directory that may not exist.
        if (IsSkipped() || HasFatalFailure()) return;
        toolSeconds_ = 90;
        WriteFirmwareAndSettings();
    }
};

// Each bad input must end with exit code 2 in under a second, without the "Open Serial Port.."
// status. That shows the files are checked before any port is touched.
TEST_F(UnattendedE2E, FilesAreCheckedBeforeThePortOpens) {
    ASSERT_TRUE(imagebuilder::WriteFileBytes(Path("noise.abs"), Bytes(4096, 0x37)));
    Bytes broken = firmware_;
    broken[20000] ^= 0xFF;  // inside maincode's data: its CRC no longer matches
    ASSERT_TRUE(imagebuilder::WriteFileBytes(Path("broken.abs"), broken));
    // NoPort.ini has no Port entry, so the second case has no port from arguments or settings; the
    // missing-file error must still come first.
    std::ofstream(Path("NoPort.ini")) << "[Config]\nBaud=115200\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    };
    // Nothing creates this path, so a run that reached the port would fail in a different way.
    const std::string absent = Path("no-such-adapter");
    const Case cases[] = {
        {"missing image",
         {"upgrade", Path("missing.abs"), "--port", absent},
         Path("missing.abs") + ": Cannot open " + Path("missing.abs") +
             ": No such file or directory"},
        {"missing image, no port anywhere",
         {"upgrade", Path("missing.abs"), "--config", Path("NoPort.ini")},
         Path("missing.abs") + ": Cannot open"},
        {"not an image",
         {"upgrade", Path("noise.abs"), "--port", absent},
         Path("noise.abs") + ": Bootloader or Maincode version not compatible."},
        {"image with a bad CRC",
         {"upgrade", Path("broken.abs"), "--port", absent},
         Path("broken.abs") +
             ": Bootloader or Maincode version not compatible.\nchunk 1 (maincode"},
        {"missing chunk file",
         {"upgrade", "--chunk", "logo=" + Path("logo.bin"), "--port", absent},
         "--chunk logo=" + Path("logo.bin") + ": Cannot open " + Path("logo.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), kTool);
        // Cases that name their own --config keep it; the rest get the test's Upgrade.ini.
        if (std::find(args.begin(), args.end(), "--config") == args.end())
            args.insert(args.end(), {"--config", Path("Upgrade.ini")});
        const Result r = e2etest::RunTool(args, 30);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Open Serial Port.."), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 1.0);
    }
}

// For both generations, an upgrade and then a dump must each print their status lines exactly
// once, and the run must end with a summary.
TEST_F(UnattendedE2E, StatusLinesOnceAndASummaryAtTheEnd) {
    for (const char* proto : {"3.0", "2.0"}) {
        SCOPED_TRACE(proto);
        StartSim(proto);
        Result r = Tool({"upgrade", Path("firmware.abs")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Upgrade Success!\n");
        EXPECT_EQ(Count(r.err, "Open Serial Port.."), 1u) << r.err;
        EXPECT_EQ(Count(r.err, "Sync to serial port.."), 1u) << r.err;
        // The 64.0 KiB is the fixture's 64 * 1024-byte image. The optional group allows a second
        // size for what went over the line.
        const std::regex summary(
            R"(Wrote the whole image firmware\.abs \(64\.0 KiB(, [\d.]+ KiB on the line)?\) in \d+ s, [\d.]+ kbit/s)");
        EXPECT_TRUE(std::regex_search(r.err, summary)) << r.err;
        // The simulator's flash file must now hold the new firmware byte for byte.
        EXPECT_EQ(Flash(), firmware_);

        r = Tool({"dump", Path("dump.bin"), "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Count(r.err, "Open Serial Port.."), 1u) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["endState"], "done");
        // The dump's dataBytes must match the size of the file it wrote, and for a dump lineBytes
        // must equal dataBytes.
        EXPECT_EQ(j["summary"]["dataBytes"], fs::file_size(Path("dump.bin")));
        EXPECT_EQ(j["summary"]["lineBytes"], j["summary"]["dataBytes"]);
        const std::string outcome = j["outcome"];
        EXPECT_EQ(outcome.rfind("Read ", 0), 0u) << outcome;
        EXPECT_NE(outcome.find(" of flash into dump.bin in "), std::string::npos) << outcome;
        EXPECT_TRUE(fs::exists(j["log"].get<std::string>()));
    }
}

TEST_F(UnattendedE2E, EveryRunLeavesALog) {
    StartSim("3.0");
    // --log-file picks the file.
    Result r = Tool({"upgrade", Path("firmware.abs"), "--log-file", Path("run.log")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string log = ReadText(Path("run.log"));
    // Each entry is searched for as a substring, so the last one fixes only the start of the
    // summary line and leaves its size and rate free.
    const std::string wanted[] = {
        "run    stbupgrade 3.0.0 (upgrade library 3.0.0e)",
        "run    command: " + kTool + " upgrade " + Path("firmware.abs") + " --log-file " +
            Path("run.log") + " --port " + tty_,
        "port   " + tty_ + ", 115200 baud, 8 data bits, parity even, 1 stop bit",
        "sync   the box answered (protocol 3.0)",
        "box    protocol 3.0, boot version BL1.0.3",
        "box    chunk 1: id 0x01FE0000 name \"maincode\"",
        "status Download All Chunk",
        "file   the whole image from " + Path("firmware.abs") + " sha256 " +
            Sha256::Hex(firmware_.data(), firmware_.size()),
        "result Success! (code 0)",
        "result Wrote the whole image firmware.abs (64.0 KiB",
    };
    for (const std::string& w : wanted)
        EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;

    // By default a new file per run under XDG_STATE_HOME, named by time and port;
    // a failed run's last line points at it.
    StartSim("3.0", {"--fault", "burn-fail"});
    const std::string state = Path("state");
    // Pointing XDG_STATE_HOME into the test directory makes the default log land where the test
    // can list it. The directory must hold exactly one file.
    r = Tool({"upgrade", Path("firmware.abs")}, nullptr, {"XDG_STATE_HOME=" + state});
    ASSERT_EQ(r.exitCode, 1) << r.err;
    const fs::path logs = fs::path(state) / "stbupgrade" / "logs";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The name is eight digits, a dash, six digits, a dot, three digits, a dash, any text and
    // .log. The next check requires the tty's file name in that text.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}\.\d{3}-.*\.log)"))) << name;
    EXPECT_NE(name.find(fs::path(tty_).filename().string()), std::string::npos) << name;
    // The last line of stderr must be the path of the log file that was found.
    EXPECT_EQ(e2etest::LastLines(r.err, 1)[0], "log: " + files[0].string()) << r.err;
    const std::string failed = ReadText(files[0].string());
    EXPECT_NE(failed.find("result Burn error! (code 13)"), std::string::npos) << failed;
    EXPECT_NE(failed.find("result The burn failed: the box reported"), std::string::npos) << failed;
}

TEST_F(UnattendedE2E, StallLimitEndsAMuteBox) {
    struct Case {
        boxsim::Generation generation;
        std::vector<std::string> args;
        const char* command;
        uint32_t muteAfter;  // data blocks the box answers before it hangs
        std::string message;
    };
    const Case cases[] = {
        {boxsim::Generation::k30,
         {"upgrade", Path("firmware.abs")},
         "transfer",
         7,
         "the box stopped answering during the transfer of the whole image after block "},
        {boxsim::Generation::k30,
         {"dump", Path("dump.bin"), "--json"},
         "dump",
         10,
         "the box stopped answering during the dump of the whole flash after block "},
    };
    // kLimit goes to --stall-timeout, and the expected "(no progress for 3 s)" text depends on it
    // being 3.
    constexpr int kLimit = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        boxsim::FaultPlan mute;
        mute.muteAfter = c.muteAfter;
        // StartPtyBox replaces the previous case's box, so each case starts with a freshly plugged
        // pty and an unused fault plan.
        PtyBox& box = StartPtyBox(c.generation, mute);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--stall-timeout", std::to_string(kLimit)});
        const auto t0 = e2etest::Clock::now();
        const Result r = Tool(args);
        // muteAfter at 0 among the unused faults shows the box did reach its mute point and the
        // stall was real.
        EXPECT_EQ(box.Box().UnusedFaults().muteAfter, 0u) << "the box never went mute";
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(no progress for 3 s)"), std::string::npos) << r.err;
        // Of the last three lines, the first is the library's code line and the second says what
        // became of the box, which differs for a dump and an upgrade.
        const auto tail = e2etest::LastLines(r.err, 3);
        EXPECT_EQ(tail[0], "Overrun retry times (code 12)") << r.err;
        EXPECT_NE(tail[1].find(c.command == std::string("dump") ? "the box was not changed"
                                                                : "nothing was written: the box "
                                                                  "is unchanged"),
                  std::string::npos)
            << r.err;
        // Only the dump case passes --json, so stdout is parsed only when there is any.
        if (!r.out.empty()) {
            const auto j = nlohmann::json::parse(r.out);
            EXPECT_EQ(j["stalled"], true);
            EXPECT_EQ(j["endState"], "unchanged");
            EXPECT_EQ(j["error"]["code"], 12);
            EXPECT_NE(j["error"]["reason"].get<std::string>().find(c.message), std::string::npos);
        }
        // A stall before any burn leaves the burn count at zero and leaves no dump file behind.
        EXPECT_EQ(box.Box().BurnCount(), 0);
        EXPECT_FALSE(fs::exists(Path("dump.bin")));
        // The handshakes and the phase up to the mute take about a second.
        EXPECT_LT(std::chrono::duration<double>(e2etest::Clock::now() - t0).count(), kLimit + 5.0);
    }
}

// The read-back of --verify comes after the burn: a box that goes mute there
// ends within the limit too, and the end says the firmware is written.
TEST_F(UnattendedE2E, StallInTheReadBackSaysTheBurnHappened) {
    // More blocks than the compressed transfer has: the box hangs in the
    // read-back of maincode.
    boxsim::FaultPlan mute;
    // The expected message names block 25, the point where the box goes mute.
    mute.muteAfter = 25;
    PtyBox& box = StartPtyBox(boxsim::Generation::k30, mute);
    constexpr int kLimit = 3;
    const auto t0 = e2etest::Clock::now();
    const Result r = Tool({"upgrade", Path("firmware.abs"), "--verify", "--json", "--stall-timeout",
                           std::to_string(kLimit)});
    EXPECT_EQ(box.Box().UnusedFaults().muteAfter, 0u) << "the box never went mute";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("the box stopped answering during the read-back of maincode after block "
                         "25 (no progress for 3 s); the burn had finished"),
              std::string::npos)
        << r.err;
    const auto tail = e2etest::LastLines(r.err, 3);
    EXPECT_EQ(tail[0], "Overrun retry times (code 12)") << r.err;
    EXPECT_EQ(tail[1].rfind("The burn finished, but the read-back failed before it ended: the new "
                            "firmware is written but not verified.",
                            0),
              0u)
        << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["stalled"], true);
    EXPECT_EQ(j["endState"], "unverified");
    EXPECT_EQ(j["verified"], false);
    // Exactly one burn happened before the read-back stalled, which is why the end state is
    // unverified rather than unchanged.
    EXPECT_EQ(box.Box().BurnCount(), 1);
    EXPECT_LT(std::chrono::duration<double>(e2etest::Clock::now() - t0).count(), kLimit + 5.0);
}

TEST_F(UnattendedE2E, SilentBurnIsNoLongerWaitedForButNeverInterrupted) {
    for (const char* proto : {"3.0", "2.0"}) {
        SCOPED_TRACE(proto);
        // Ten seconds between burn messages; the limit is two.
        StartSim(proto, {"--burn-step-ms", "10000"});
        // A two-second limit against ten seconds between burn messages makes the tool give up on
        // the first quiet gap.
        const Result r = Tool({"upgrade", Path("firmware.abs"), "--stall-timeout", "2"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("the box sent nothing for 2 s during the burn; the tool stopped "
                             "waiting and did not interrupt the burn"),
                  std::string::npos)
            << r.err;
        const auto tail = e2etest::LastLines(r.err, 3);
        // A silent burn ends with code 8 (read timeout), not code 12 as a stalled transfer does.
        EXPECT_EQ(tail[0], "Time out when read data! (code 8)") << r.err;
        EXPECT_EQ(tail[1].rfind("Unknown: the burn started but its end was never reported", 0), 0u)
            << r.err;
        // Staying under 9 s shows the tool stopped after the limit instead of waiting out the 10 s
        // step.
        EXPECT_LT(r.seconds, 9.0);
    }
}

TEST_F(UnattendedE2E, UnpluggedLineReasonEndsItsOwnLine) {
    PtyBox& box = StartPtyBox(boxsim::Generation::k30);
    // The pty closes once a command starting with "transfer" has arrived and 3000 more bytes have
    // come from the tool, with no extra delay.
    box.UnplugAfter("transfer", 3000, 0);
    const Result r = Tool({"upgrade", Path("firmware.abs")});
    EXPECT_TRUE(box.Unplugged());
    const std::string reason = "device " + tty_ + " disappeared";
    const size_t at = r.err.find(reason);
    ASSERT_NE(at, std::string::npos) << r.err;
    // The disappearance reason must start a line, either at the very start of stderr or right
    // after a newline.
    EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << "glued to the line before:\n" << r.err;
    // No library line shares a line with another.
    std::istringstream lines(r.err);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(Count(line, "->Error:"), 1u) << line;
}

TEST_F(UnattendedE2E, PortComesFromTheSettingsAsTheWizardWritesThem) {
    StartSim("3.0");
    // The wizard keeps the COM number and, beside it, a device path it was given.
    std::ofstream(Path("Wizard.ini"))
        << "[Config]\nPort=1\nBaud=115200\nParity=2\nDevice=" << tty_ << "\n";
    // The tool must reach the box through the Device entry, even though Port holds only a COM
    // number.
    Result r = e2etest::RunTool({kTool, "info", "--config", Path("Wizard.ini")}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // Without a port anywhere, the one USB adapter is used; with none it stops.
    bool adapters = false;
    // Any USB serial adapter on the machine would be picked automatically, so the no-adapter check
    // below can run only where there is none.
    for (const auto& p : platform::ListSerialPorts())
        adapters = adapters || p.kind == "usb-serial" || p.kind == "usb-acm";
    if (adapters) GTEST_SKIP() << "this machine has USB serial adapters";
    r = e2etest::RunTool({kTool, "info", "--config", Path("Upgrade.ini")}, 30);
    // With no port in the settings and no adapter present, the tool stops with code 3 and mentions
    // the dialout group.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("no USB serial adapter is present"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dialout"), std::string::npos) << r.err;
}

}  // namespace
