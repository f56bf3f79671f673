// stbupgrade info, upgrade and dump as a user runs them, against stbsim on a
// pseudo-terminal: both protocol generations, faults, refusals, Ctrl-C; flash
// and dump files checked byte for byte, and the exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/toolfixture.h"
#include "imagebuilder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using e2etest::kTool;
using e2etest::Result;

Bytes ReadBytes(const fs::path& p) {
    Bytes b;
    imagebuilder::ReadFileBytes(p.string(), b);
    return b;
}

// Gives the final line of the text without its newline, or an empty string when the text has no
// lines at all.
std::string LastLine(const std::string& text) {
    const auto last = e2etest::LastLines(text, 1);
    return last.empty() ? "" : last[0];
}

// A failed upgrade or dump ends with its status line, what happened to the
// box, and where the run's log is.
void ExpectFailureTail(const std::string& err, const std::string& status,
                       const std::string& boxState = "nothing was written: the box is unchanged") {
    // Takes the last three lines of stderr: the status line must match exactly, but the box state
    // is a substring search, so a prefix such as "The burn failed: the box reported" also matches
    // a longer sentence.
    const auto tail = e2etest::LastLines(err, 3);
    // Asserting the count first keeps tail[0..2] from being read past the end; a fatal failure
    // here returns from this helper only.
    ASSERT_EQ(tail.size(), 3u) << err;
    EXPECT_EQ(tail[0], status) << err;
    EXPECT_NE(tail[1].find(boxState), std::string::npos) << err;
    // rfind with position 0 is a prefix test: the log path must sit under kStateHome, the
    // XDG_STATE_HOME given to every run, not the user's own state directory.
    EXPECT_EQ(tail[2].rfind("log: " + e2etest::kStateHome + "/stbupgrade/logs/", 0), 0u) << err;
}

class CliE2E : public e2etest::ToolFixture {
  protected:
    void SetUp() override {
        ToolFixture::SetUp();
        // When the base fixture skipped or failed fatally, writing the firmware and settings is
        // pointless, so setup stops there.
        if (IsSkipped() || HasFatalFailure()) return;
        WriteFirmwareAndSettings();
    }

    // Starts stbsim over a fresh copy of the original flash.
    void StartBox(const std::string& proto, const std::vector<std::string>& extra = {}) {
        // StartSim returns the simulator's tty; an empty string means it did not start, and the
        // assertion ends the test before any tool run.
        ASSERT_FALSE(StartSim(proto, extra).empty());
    }
};

// Tests loop over both generations, newer first, and restart the box on each pass so the second
// generation sees an untouched flash.
const char* kProtos[] = {"3.0", "2.0"};

TEST_F(CliE2E, InfoListsTheBoxForBothGenerations) {
    for (const char* proto : kProtos) {
        SCOPED_TRACE(proto);
        StartBox(proto);
        Result r = Tool({"info", "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // parse throws on text that is not JSON, which fails the test, so --json output must be a
        // single JSON document on stdout.
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["protocol"], std::string(proto));
        EXPECT_EQ(j["port"], tty_);
        EXPECT_EQ(j["bootVersion"], "BL1.0.3");
        ASSERT_EQ(j["chunks"].size(), 6u);
        EXPECT_EQ(j["chunks"][1]["name"], "maincode");
        // Ids come out as 0x-prefixed, 8-digit uppercase hex text rather than numbers.
        EXPECT_EQ(j["chunks"][0]["id"], "0xE3000010");
        // masked is an array of chunk indices; for this flash it holds only index 5.
        EXPECT_EQ(j["masked"], nlohmann::json::array({5}));
        // Chunk 4 reports the literal NCRC in place of a hex CRC.
        EXPECT_EQ(j["chunks"][4]["crc"], "NCRC");

        r = Tool({"info"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("Protocol version: ") + proto), std::string::npos);
        EXPECT_NE(r.out.find("maincode"), std::string::npos) << r.out;
        // Progress text goes to stderr and is matched verbatim, including its double space.
        EXPECT_NE(r.err.find("Get Client protocol version  & chunk"), std::string::npos);
    }
}

// One chunk record for info and image info: the box's flash and the same bytes
// as a file give identical records (the box hides the boot loader's CRC, which
// the file shows), and every document starts with ok and error.
TEST_F(CliE2E, InfoAndImageInfoGiveIdenticalChunkRecords) {
    StartBox("3.0");
    const Result box = Tool({"info", "--json"});
    ASSERT_EQ(box.exitCode, 0) << box.err;
    // image info reads flash.bin as a plain file with no box involved, so it runs through RunTool
    // with a 20-second limit.
    const Result file = e2etest::RunTool({kTool, "image", "info", "--json", Path("flash.bin")}, 20);
    ASSERT_EQ(file.exitCode, 0) << file.out;
    const auto fromBox = nlohmann::json::parse(box.out);
    const auto fromFile = nlohmann::json::parse(file.out);
    // Iterating over pointers applies the same checks to both documents without copying them.
    for (const auto* doc : {&fromBox, &fromFile}) {
        EXPECT_EQ((*doc)["ok"], true);
        EXPECT_TRUE((*doc)["error"].is_null());
    }
    ASSERT_EQ(fromBox["chunks"].size(), 6u);
    ASSERT_EQ(fromFile["chunks"].size(), 6u);
    // Chunk 0 is left out here because only the box hides the boot loader's CRC; it is compared
    // below without that key.
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ(fromBox["chunks"][i], fromFile["chunks"][i]) << i;
    // These are copies, so erasing "crc" does not change fromBox or fromFile.
    auto bootFromBox = fromBox["chunks"][0], bootFromFile = fromFile["chunks"][0];
    EXPECT_EQ(bootFromBox["crc"], "NCRC");
    EXPECT_NE(bootFromFile["crc"], "NCRC");
    bootFromBox.erase("crc");
    bootFromFile.erase("crc");
    EXPECT_EQ(bootFromBox, bootFromFile);
    // Ids and CRCs are 8-digit hex text, sizes and places numbers.
    const auto& logo = fromBox["chunks"][2];
    EXPECT_EQ(logo["id"], "0x02FD0200");
    EXPECT_TRUE(logo["crc"].is_string());
    // Ten characters: "0x" and eight hex digits.
    EXPECT_EQ(logo["crc"].get<std::string>().size(), 10u);
    for (const char* key : {"index", "length", "offset", "position", "size"})
        EXPECT_TRUE(logo[key].is_number_unsigned()) << key;
}

TEST_F(CliE2E, UpgradeChunkThenWholeImageThenDumpByteForByte) {
    const auto chain = imagebuilder::LocateChunks(original_);
    Bytes logo;
    // Takes the logo data from the new firmware and saves it so --chunk can name it as a file.
    ASSERT_TRUE(imagebuilder::ExtractChunk(firmware_, 2, false, logo));
    ASSERT_TRUE(imagebuilder::WriteFileBytes(Path("logo.bin"), logo));
    for (const char* proto : kProtos) {
        SCOPED_TRACE(proto);
        StartBox(proto);

        Result r = Tool({"upgrade", "--chunk", "logo=" + Path("logo.bin")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Upgrade Success!\n");
        // Only the logo's area changed: data after the built header, then filler.
        Bytes flash = Flash();
        // Checked first so the per-chunk slices taken from flash cannot run past its end.
        ASSERT_GE(flash.size(), original_.size());
        for (size_t i = 0; i < chain.size(); ++i) {
            const auto& c = chain[i];
            const Bytes was(original_.begin() + c.position,
                            original_.begin() + c.position + c.size);
            const Bytes now(flash.begin() + c.position, flash.begin() + c.position + c.size);
            if (i != 2) {
                EXPECT_EQ(now, was) << "chunk " << i;
                continue;
            }
            // The first 128 bytes of the area are the header the tool builds; for instance a
            // 4096-byte area and a 1000-byte logo give logo data at 128..1127 and 0xFF from 1128
            // to 4095.
            EXPECT_TRUE(std::equal(logo.begin(), logo.end(), now.begin() + 128));
            EXPECT_TRUE(std::all_of(now.begin() + 128 + logo.size(), now.end(),
                                    [](uint8_t b) { return b == 0xFF; }));
        }
        // Dumping by index rather than name; the file holds the chunk's data area without the
        // 128-byte header, filler included, so only its first logo.size() bytes are compared.
        r = Tool({"dump", "--chunk", "2=" + Path("logo-back.bin")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes back = ReadBytes(Path("logo-back.bin"));
        ASSERT_EQ(back.size(), chain[2].size - 128);
        EXPECT_TRUE(std::equal(logo.begin(), logo.end(), back.begin()));

        r = Tool({"upgrade", Path("firmware.abs")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // A whole-image upgrade must leave the flash file equal to the firmware, length included.
        EXPECT_EQ(Flash(), firmware_);

        r = Tool({"dump", Path("dump.bin"), "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["ok"], true);
        const Bytes dump = ReadBytes(Path("dump.bin"));
        // The layout is taken from firmware_, which the box now holds, not from original_.
        const auto last = imagebuilder::LocateChunks(firmware_).back();
        // A plain dump ends where the last chunk ends, so its size is that chunk's position plus
        // its size.
        ASSERT_EQ(dump.size(), last.position + last.size);
        EXPECT_TRUE(std::equal(dump.begin(), dump.end(), firmware_.begin()));
    }
}

// Each fault list is one the tool must get past: the upgrade exits 0 and the flash matches the
// firmware exactly.
TEST_F(CliE2E, RecoverableLineFaultsStillGiveTheExactFlash) {
    struct Case {
        const char* proto;
        const char* faults;
    } cases[] = {{"3.0", "drop-reply=2,corrupt-crc=3,stray=16"}, {"2.0", "reject-raw=2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proto) + " " + c.faults);
        StartBox(c.proto, {"--fault", c.faults});
        Result r = Tool({"upgrade", Path("firmware.abs")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Flash(), firmware_);
    }
}

// Every case must exit 1, print nothing on stdout and leave the flash equal to original_, the burn
// failures included.
TEST_F(CliE2E, FailuresEndWithOneStatusLineAndLeaveTheFlash) {
    struct Case {
        const char* proto;
        const char* faults;
        const char* last;
        const char* boxState;
    } cases[] = {
        {"3.0", "status1=65541@2", "STB not enough buffer! (code 65541)",
         "nothing was written: the box is unchanged"},
        {"3.0", "burn-fail", "Burn error! (code 13)",
         "The burn failed: the box reported \"Burn error!\" (code 13) while writing its flash"},
        {"2.0", "burn-fail", "Burn error! (code 13)", "The burn failed: the box reported"},
        {"2.0", "reject-raw=100", "Overrun retry times (code 12)",
         "nothing was written: the box is unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proto) + " " + c.faults);
        StartBox(c.proto, {"--fault", c.faults});
        Result r = Tool({"upgrade", Path("firmware.abs")});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        ExpectFailureTail(r.err, c.last, c.boxState);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(Flash(), original_);
    }
}

TEST_F(CliE2E, RefusedFilesAndBadSelectorsSendNothing) {
    StartBox("3.0");
    const auto chain = imagebuilder::LocateChunks(original_);
    // The data area is chain[2].size - 128 bytes, so size - 127 is exactly one byte too many.
    ASSERT_TRUE(imagebuilder::WriteFileBytes(Path("big.bin"), Bytes(chain[2].size - 127, 0x11)));
    ASSERT_TRUE(imagebuilder::WriteFileBytes(Path("empty.bin"), Bytes()));
    char capacity[16];
    // The message names the full chunk size as 0x plus eight uppercase hex digits; 11 characters
    // fit the 16-byte buffer.
    snprintf(capacity, sizeof capacity, "0x%08X", chain[2].size);
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // in the last line
    } cases[] = {
        {{"upgrade", "--chunk", "logo=" + Path("big.bin")},
         std::string("Select File large than Slave chunk size \n Chunk size: ") + capacity},
        {{"upgrade", "--chunk", "logo=" + Path("empty.bin")}, "the file is empty"},
        {{"upgrade", "--chunk", "nosuch=" + Path("big.bin")}, "no chunk named nosuch"},
        {{"upgrade", "--chunk", "0=" + Path("big.bin")}, "boot loader"},
        {{"upgrade", "--chunk", "hidden=" + Path("big.bin")}, "hidden"},
        {{"upgrade", Path("big.bin")}, "Bootloader or Maincode version not compatible."},
        {{"upgrade", Path("firmware.abs"), "--chunk", "logo=" + Path("big.bin")}, "not both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Result r = Tool(c.args);
        // Every refusal exits 2 and is matched as a substring anywhere in stderr, so the message's
        // embedded newline does not matter.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    }
    // Checked once after all cases, since no refusal may reach the box.
    EXPECT_EQ(Flash(), original_);
}

TEST_F(CliE2E, DumpThatCannotBeWrittenIsRefusedBeforeConnecting) {
    // With a box running, the refusal cannot come from a failed connection, which exits 3.
    StartBox("2.0");
    fs::create_directories(Path("taken"));
    Result r = Tool({"dump", Path("taken")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(LastLine(r.err),
              "Cannot create " + Path("taken") + ": it is a directory. Give a file name.")
        << r.err;
    r = Tool({"dump", Path("no/dir/out.bin")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(LastLine(r.err), "Cannot create " + Path("no/dir/out.bin") + ": the directory " +
                                   Path("no/dir") +
                                   " does not exist. Create it or choose another place.")
        << r.err;
    // Nothing was created inside the directory that was refused.
    EXPECT_TRUE(fs::is_empty(Path("taken")));
}

TEST_F(CliE2E, InterruptCancelsATransferButNotTheBurn) {
    // A slow box: every block's answer comes late, so the transfer takes seconds.
    StartBox("2.0", {"--latency", "20"});
    bool sent = false;
    // The watcher is called each time stderr grows, so sent makes sure only one SIGINT goes out,
    // 200 ms after the transfer begins.
    Result r = Tool({"upgrade", Path("firmware.abs")}, [&sent](pid_t pid, const std::string& err) {
        if (!sent && err.find("Download All Chunk") != std::string::npos) {
            usleep(200 * 1000);
            kill(pid, SIGINT);
            sent = true;
        }
    });
    // A cancel during the transfer exits 4, with the default unchanged-box wording, and the flash
    // stays as it was.
    EXPECT_EQ(r.exitCode, 4) << r.err;
    ExpectFailureTail(r.err, "User canceled the operate (code 6)");
    EXPECT_EQ(Flash(), original_);

    // Each burn step is slowed to 1.5 s so the signal arrives while the burn is still running.
    StartBox("3.0", {"--burn-step-ms", "1500"});
    sent = false;
    r = Tool({"upgrade", Path("firmware.abs")}, [&sent](pid_t pid, const std::string& err) {
        if (!sent && err.find("Burn Flash, DO NOT power off!") != std::string::npos) {
            usleep(200 * 1000);
            kill(pid, SIGINT);
            sent = true;
        }
    });
    // Proves the burn message was seen, so the signal really was sent during the burn.
    EXPECT_TRUE(sent);
    // The interrupt during the burn is not honoured: the run finishes with exit 0, warns not to
    // power off, and the flash holds the firmware.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("do not power off"), std::string::npos) << r.err;
    EXPECT_EQ(Flash(), firmware_);
}

TEST_F(CliE2E, ARefusedSecondProgramLeavesTheTransferAlone) {
    // A second program opens the line mid-transfer and gives up on the lock
    // (as root the open itself succeeds): the box must not start over.
    for (const char* proto : kProtos) {
        SCOPED_TRACE(proto);
        StartBox(proto, {"--latency", "20"});
        Result second;
        bool tried = false;
        Result r = Tool({"upgrade", Path("firmware.abs")}, [&](pid_t, const std::string& err) {
            if (!tried && err.find("Download All Chunk") != std::string::npos) {
                tried = true;
                // Tool runs the second program to its end from inside the first run's watcher
                // while the first child keeps transferring.
                second = Tool({"info"});
            }
        });
        // Without this, the checks on second would pass on a default Result that never ran.
        ASSERT_TRUE(tried) << r.err;
        EXPECT_NE(second.exitCode, 0) << second.err;
        EXPECT_NE(second.err.find(tty_), std::string::npos) << "names the device: " << second.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Flash(), firmware_);
    }
}

TEST_F(CliE2E, NoBoxOnThePortExitsWithConnectStatus) {
    Result r = e2etest::RunTool(
        {kTool, "info", "--port", Path("nothing-here"), "--config", Path("Upgrade.ini")}, 20);
    // Status 3 marks a failed connection.
    EXPECT_EQ(r.exitCode, 3);
    // info writes nothing, so its end has no word about the box.
    const auto tail = e2etest::LastLines(r.err, 2);
    ASSERT_EQ(tail.size(), 2u) << r.err;
    EXPECT_EQ(tail[0], "Can not connect serial port! (code 2)") << r.err;
    EXPECT_EQ(tail[1].rfind("log: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(Path("nothing-here")), std::string::npos) << "names the device";
}

}  // namespace
