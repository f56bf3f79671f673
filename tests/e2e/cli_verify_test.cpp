// stbupgrade verify, upgrade --verify/--skip-unchanged/--dry-run/--backup and
// dump --full against stbsim on a pseudo-terminal: exit statuses, JSON and
// the flash the box ends with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
using nlohmann::json;

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    // Trailing newlines are dropped first, so "a\nb\n\n" gives "b", and text with no newline is
    // returned whole.
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

const char* kProtos[] = {"3.0", "2.0"};

class CliVerifyE2E : public e2etest::ToolFixture {
  protected:
    void SetUp() override {
        ToolFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Write("original.abs", original_);
        // The same firmware with a new logo: one chunk changes.
        imagebuilder::SampleOptions o;
        o.size = 64 * 1024;
        auto specs = imagebuilder::SampleChunks(o);
        // XOR with 0x5A always changes the byte, so newLogo_ is certain to differ from original_
        // in chunk 2's data and in that chunk's header CRC.
        specs[2].data[40] ^= 0x5A;
        newLogo_ = imagebuilder::BuildImage(specs);
        Write("newlogo.abs", newLogo_);
        std::ofstream(Path("Upgrade.ini")) << "[Config]\nBaud=115200\nParity=2\n";
    }
    void StartBox(const std::string& proto, const std::vector<std::string>& extra = {}) {
        ASSERT_FALSE(StartSim(proto, extra).empty());
    }

    // The image the tests upgrade to and compare against; it has the same layout as original_, so
    // one flash address indexes both.
    Bytes newLogo_;
};

TEST_F(CliVerifyE2E, VerifyExitsFiveWithEveryDifferingChunkAndZeroWhenEqual) {
    for (const char* proto : kProtos) {
        SCOPED_TRACE(proto);
        StartBox(proto);
        Result r = Tool({"verify", Path("newlogo.abs"), "--json"});
        // A difference exits 5 with code 43, and the JSON error, outcome and log repeat stderr's
        // last three lines.
        EXPECT_EQ(r.exitCode, 5) << r.err;
        const auto tail = e2etest::LastLines(r.err, 3);
        ASSERT_EQ(tail.size(), 3u);
        EXPECT_EQ(tail[0], "Verify found a difference! (code 43)");
        EXPECT_EQ(tail[2].rfind("log: ", 0), 0u) << r.err;
        const json j = json::parse(r.out);
        // Comparing writes nothing: the box is unchanged, whatever differs.
        EXPECT_EQ(j["endState"], "unchanged");
        EXPECT_EQ(j["outcome"], tail[1]);
        // substr(5) drops the five-character "log: " prefix.
        EXPECT_EQ(j["log"], tail[2].substr(5));
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["error"]["code"], 43);
        EXPECT_EQ(j["error"]["message"], "Verify found a difference!");
        EXPECT_EQ(j["verified"], false);
        ASSERT_EQ(j["differences"].size(), 1u);
        EXPECT_EQ(j["differences"][0]["chunk"], 2);
        EXPECT_EQ(j["differences"][0]["name"], "logo");
        // One data byte and the header's CRC over it.
        EXPECT_GE(j["differences"][0]["differingBytes"].get<int>(), 2);
        const uint32_t at = j["differences"][0]["flashAddress"];
        const auto logo = imagebuilder::LocateChunks(original_)[2];
        // The CRC field sits 12 bytes into the chunk's header and comes before the data, so it is
        // the first difference found.
        EXPECT_EQ(at, logo.position + 12) << "the header's CRC is the first byte to differ";
        // Because the layouts match, the same absolute address reads the file's byte from newLogo_
        // and the box's byte from original_.
        EXPECT_EQ(j["differences"][0]["expected"], newLogo_[at]);
        EXPECT_EQ(j["differences"][0]["read"], original_[at]);

        char line[128];
        snprintf(line, sizeof line,
                 "chunk 2 (logo) differs at flash 0x%08X: file 0x%02X, read 0x%02X", at,
                 newLogo_[at], original_[at]);
        EXPECT_EQ(j["error"]["reason"], line);
        char sentence[256];
        snprintf(sentence, sizeof sentence,
                 "The chunk logo differs at flash 0x%08X (file 0x%02X, read 0x%02X): the box does "
                 "not hold the given files. Nothing was written: the box is unchanged;",
                 at, newLogo_[at], original_[at]);
        // Only the start of the sentence is fixed; the text after the semicolon is not checked.
        EXPECT_EQ(tail[1].rfind(sentence, 0), 0u) << tail[1];

        // Quiet: the status, the line naming the difference, the log.
        r = Tool({"verify", "--chunk", "logo=" + Path("newlogo.abs"), "-q"});
        EXPECT_EQ(r.exitCode, 5) << r.err;
        // With -q, stderr starts with the status line followed at once by the sentence.
        EXPECT_EQ(r.err.rfind("Verify found a difference! (code 43)\n" + std::string(sentence), 0),
                  0u)
            << r.err;
        EXPECT_EQ(e2etest::LastLines(r.err, 1)[0].rfind("log: ", 0), 0u) << r.err;

        r = Tool({"verify", Path("original.abs")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Verify Success! The flash holds the given files.\n");
        // Verifying against the file the box already holds exits 0, and the last stderr line sums
        // up the comparison.
        EXPECT_EQ(
            LastLine(r.err).rfind("Compared the whole image original.abs with the flash (", 0), 0u)
            << r.err;
        EXPECT_NE(LastLine(r.err).find(": verified, the box holds the given files."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Flash(), original_) << "verify writes nothing";
    }
}

TEST_F(CliVerifyE2E, UpgradeWithVerifyAndSkipUnchangedSendsOneChunkAndReadsItBack) {
    for (const char* proto : kProtos) {
        SCOPED_TRACE(proto);
        StartBox(proto);
        Result r = Tool({"upgrade", Path("newlogo.abs"), "--skip-unchanged", "--verify", "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["verified"], true);
        EXPECT_EQ(j["unchanged"], false);
        EXPECT_TRUE(j["differences"].empty());
        // With --skip-unchanged, the plan marks logo as sent and maincode as skipped.
        EXPECT_EQ(j["plan"]["chunks"][2]["action"], "sent");
        EXPECT_EQ(j["plan"]["chunks"][1]["action"], "skipped");
        // The summary names what went and that it was read back.
        const std::string outcome = j["outcome"];
        // The outcome names logo and userdb as written.
        EXPECT_EQ(outcome.rfind("Wrote logo and userdb (", 0), 0u) << outcome;
        EXPECT_NE(outcome.find("; verified (read back and compared)."), std::string::npos)
            << outcome;
        // The same flash a whole-image upgrade gives.
        EXPECT_EQ(Flash(), newLogo_);
        EXPECT_NE(r.err.find("Move Chunk:maincode"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Download Chunk:logo"), std::string::npos) << r.err;
        // maincode is moved on the box but never downloaded over the line.
        EXPECT_EQ(r.err.find("Download Chunk:maincode"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Verify Chunk:logo"), std::string::npos) << r.err;

        // A second run with the logo the box now holds burns nothing, yet still reports success.
        r = Tool({"upgrade", "--chunk", "logo=" + Path("newlogo.abs"), "--skip-unchanged"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out,
                  "The box already holds this firmware: nothing was burned.\nUpgrade Success!\n");
        EXPECT_EQ(r.err.find("Burn Flash"), std::string::npos) << r.err;
    }
}

TEST_F(CliVerifyE2E, DryRunPrintsThePlanAndWritesNothing) {
    StartBox("3.0");
    Result r = Tool({"upgrade", Path("newlogo.abs"), "--skip-unchanged", "--dry-run", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json plan = json::parse(r.out)["plan"];
    EXPECT_EQ(plan["wholeImage"], false);
    std::vector<std::string> actions;
    for (const auto& c : plan["chunks"]) actions.push_back(c["action"]);
    EXPECT_EQ(actions,
              (std::vector<std::string>{"moved", "skipped", "sent", "skipped", "sent", "moved"}));
    EXPECT_EQ(plan["chunks"][2]["boxVersion"], "LG1.0");
    EXPECT_EQ(plan["compressed"], true);
    // With compression on, fewer bytes go over the line than the plan's total.
    EXPECT_LT(plan["lineBytes"].get<int64_t>(), plan["bytes"].get<int64_t>());

    r = Tool({"upgrade", Path("newlogo.abs"), "--dry-run", "--backup", Path("saved")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("box version -> file version"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nothing was written (--dry-run)."), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Send Address.."), std::string::npos) << r.err;
    // With --dry-run, --backup creates no backup directory and no address is sent.
    EXPECT_FALSE(fs::exists(Path("saved")));
    EXPECT_EQ(Flash(), original_);
}

TEST_F(CliVerifyE2E, BackupFullDumpAndTheChunkCheckOfADump) {
    // --marker 0x21 is passed to the simulator as given.
    StartBox("2.0", {"--marker", "0x21"});
    Result r = Tool({"upgrade", "--chunk", "userdb=" + Path("newlogo.abs"), "--backup",
                     Path("saved"), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json backups = json::parse(r.out)["backups"];
    ASSERT_EQ(backups.size(), 1u);
    // Backup files are named by chunk index and name.
    EXPECT_EQ(backups[0]["file"], Path("saved/4-userdb.bin"));
    EXPECT_TRUE(fs::exists(Path("saved/4-userdb.bin")));

    r = Tool({"dump", "--full", Path("full.bin"), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["full"], true);
    // --full dumps 512 KiB, the whole flash, not the image's end.
    EXPECT_EQ(fs::file_size(Path("full.bin")), 512u * 1024) << "the flash type's size";
    std::vector<std::string> checks;
    for (const auto& c : j["chunks"]) checks.push_back(c["check"]);
    // Every chunk checks ok except chunk 4, which reports ncrc.
    EXPECT_EQ(checks, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ncrc", "ok"}));

    r = Tool({"dump", "--full", "--chunk", "logo=" + Path("logo.bin")});
    // --full cannot be combined with --chunk; the refusal exits 2.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(LastLine(r.err).find("--full dumps the whole flash"), std::string::npos) << r.err;
}

TEST_F(CliVerifyE2E, UpgradeVerifyCatchesAByteTheBurnInvertedInBothGenerations) {
    const auto logo = imagebuilder::LocateChunks(newLogo_)[2];
    // The flipped address is computed once, from the new image's layout, and serves both
    // generations.
    const uint32_t flip = logo.position + 200;
    for (const char* proto : kProtos) {
        SCOPED_TRACE(proto);
        StartBox(proto, {"--fault", "burn-flip=" + std::to_string(flip)});
        Result r = Tool({"upgrade", Path("newlogo.abs"), "--verify", "-q", "--json"});
        EXPECT_EQ(r.exitCode, 5) << r.err;
        char line[320];
        snprintf(line, sizeof line,
                 "Verify found a difference! (code 43)\n"
                 "The burn finished, but reading it back found that chunk logo differs at flash "
                 "0x%08X (sent 0x%02X, read 0x%02X): the flash does not hold what was sent.",
                 flip, newLogo_[flip], static_cast<uint8_t>(~newLogo_[flip]));
        EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
        EXPECT_EQ(e2etest::LastLines(r.err, 1)[0].rfind("log: ", 0), 0u) << r.err;
        const json j = json::parse(r.out);
        // Unlike a plain verify, whose endState is unchanged, a read-back mismatch after a burn
        // reports differs.
        EXPECT_EQ(j["endState"], "differs");
        EXPECT_EQ(j["verified"], false);
        EXPECT_EQ(j["differences"][0]["flashAddress"], flip);
    }
}

}  // namespace
