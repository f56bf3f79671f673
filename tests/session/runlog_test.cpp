// The run log: where it goes, how many are kept, and that a run through the
// session leaves everything a technician needs to tell what happened.
#include "RunLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "Sha256.h"
#include "sessionfixture.h"
#include "status.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as text; a file that cannot be opened yields an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
  public:
    // The earlier value, if any, is saved for the destructor. A null value unsets the variable
    // instead of setting it.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restoring or removing the variable keeps one test's environment from leaking into the next.
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(RunLogPlace, DefaultDirectoryFollowsXdgStateHome) {
    {
        // The braces end this override before HOME is set, so the loop below starts with the
        // original XDG_STATE_HOME.
        ScopedEnv state("XDG_STATE_HOME", "/var/tmp/state");
        EXPECT_EQ(RunLog::DefaultDirectory(), "/var/tmp/state/stbupgrade/logs");
    }
    ScopedEnv home("HOME", "/home/tech");
    // XDG_STATE_HOME counts only when it is set, non-empty and absolute. Unset, empty and relative
    // values all fall back to HOME/.local/state.
    for (const char* unset : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        ScopedEnv state("XDG_STATE_HOME", unset);
        EXPECT_EQ(RunLog::DefaultDirectory(), "/home/tech/.local/state/stbupgrade/logs");
    }
}

TEST(RunLogPlace, NamesSortByTimeAndCarryThePort) {
    // Built as local time, with tm_isdst -1 letting mktime choose daylight saving. tm_mon 11 is
    // December, and 42 ms are added to check the milliseconds field.
    tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 13;
    when.tm_hour = 1;
    when.tm_min = 7;
    when.tm_sec = 29;
    when.tm_isdst = -1;
    const auto t =
        std::chrono::system_clock::from_time_t(mktime(&when)) + std::chrono::milliseconds(42);
    EXPECT_EQ(RunLog::FileName(t, "/dev/ttyUSB0"), "20261213-010729.042-ttyUSB0.log");
    // In the port part, /dev/ is dropped and the other slashes and spaces become dashes. Leading
    // ./ and ../ vanish, so "../dev/ttyS1" still gives dev-ttyS1.
    EXPECT_EQ(RunLog::FileName(t, "/dev/serial/by-id/usb-FTDI_A1 B2"),
              "20261213-010729.042-serial-by-id-usb-FTDI_A1-B2.log");
    EXPECT_EQ(RunLog::FileName(t, "/tmp/box/tty"), "20261213-010729.042-tmp-box-tty.log");
    EXPECT_EQ(RunLog::FileName(t, "./ttyUSB0"), "20261213-010729.042-ttyUSB0.log");
    EXPECT_EQ(RunLog::FileName(t, "../dev/ttyS1"), "20261213-010729.042-dev-ttyS1.log");
}

TEST(RunLogPlace, KeepsTheNewestHundredAndLeavesOtherFiles) {
    const fs::path dir = fs::temp_directory_path() / ("stb-runlog-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 103 logs that sort by name in creation order, so Prune with a keep of 100 should remove
    // exactly the first three, 000000 to 000002.
    for (int i = 0; i < 103; ++i) {
        char name[64];
        snprintf(name, sizeof name, "20260101-%06d.000-ttyUSB0.log", i);
        std::ofstream(dir / name) << i;
        // Older runs' logs (those of a running run are never pruned).
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    // Neither file follows the log naming, so Prune must leave both, even notes.log with its .log
    // extension.
    std::ofstream(dir / "notes.log") << "mine";
    std::ofstream(dir / "2026-01-01.txt") << "mine";
    RunLog::Prune(dir.string(), RunLog::kKeep);
    EXPECT_FALSE(fs::exists(dir / "20260101-000000.000-ttyUSB0.log"));
    EXPECT_FALSE(fs::exists(dir / "20260101-000002.000-ttyUSB0.log"));
    EXPECT_TRUE(fs::exists(dir / "20260101-000003.000-ttyUSB0.log"));
    EXPECT_TRUE(fs::exists(dir / "20260101-000102.000-ttyUSB0.log"));
    EXPECT_TRUE(fs::exists(dir / "notes.log"));
    EXPECT_TRUE(fs::exists(dir / "2026-01-01.txt"));
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir)) count += e.path().extension() == ".log";
    // The extra one is notes.log, the only .log file outside the naming pattern.
    EXPECT_EQ(count, RunLog::kKeep + 1);

    // A new run in the default place prunes it too, and never reuses a name.
    ScopedEnv state("XDG_STATE_HOME", dir.string().c_str());
    const fs::path logs = dir / "stbupgrade" / "logs";
    fs::create_directories(logs);
    // Only the timestamped logs are moved; the two foreign files stay behind in dir.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("2026", 0) == 0 && e.path().extension() == ".log")
            fs::rename(e.path(), logs / e.path().filename());
    RunLog a, b;
    std::string error;
    // Both runs open in the same instant on the same port, yet their paths must differ.
    ASSERT_TRUE(a.Open("", "/dev/ttyUSB0", &error)) << error;
    ASSERT_TRUE(b.Open("", "/dev/ttyUSB0", &error)) << error;
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_EQ(fs::path(a.Path()).parent_path(), logs);
    count = 0;
    for (const auto& e : fs::directory_iterator(logs)) count += e.path().extension() == ".log";
    // The 100 moved logs plus two new ones come back down to kKeep, so opening a log prunes the
    // default directory.
    EXPECT_EQ(count, RunLog::kKeep);
    fs::remove_all(dir);
}

// Box after box on eight ports makes more than a hundred logs in one run: the
// first boxes' logs are in the run's summary, and a worker may still be
// writing one whose name sorts old (the clock set back). Pruning keeps them all
// and takes only the older runs' logs.
TEST(RunLogPlace, PruningNeverTakesALogOfTheRunningRun) {
    const fs::path dir = fs::temp_directory_path() / ("stb-runlog-run-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto write = [&](const std::string& name) { std::ofstream(dir / name) << name; };
    // Yesterday's run: older names, older files.
    for (int i = 0; i < 5; ++i) {
        const std::string name = "20260101-00000" + std::to_string(i) + ".000-ttyUSB0.log";
        write(name);
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    // Taken after yesterday's logs are written and backdated, and before any of this run's are
    // written.
    const auto runStart = std::chrono::system_clock::now();
    // This run: 110 boxes, and one log still being written under an old name.
    for (int i = 0; i < 110; ++i) {
        char name[64];
        snprintf(name, sizeof name, "20260102-%06d.000-ttyUSB%d.log", i, i % 8);
        write(name);
    }
    // Its name sorts before every other file, but its write time is after runStart, so it belongs
    // to the running run.
    write("20251231-235959.000-ttyUSB3.log");

    // Files written since runStart are kept whatever their names. Only the five backdated logs are
    // older runs', so all five go, and 110 + 1 = 111 remain, above kKeep.
    RunLog::Prune(dir.string(), RunLog::kKeep, runStart);
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(name.rfind("20260101-", 0), 0u) << name << " is an older run's: it goes";
        ++count;
    }
    EXPECT_EQ(count, 111u);
    EXPECT_TRUE(fs::exists(dir / "20260102-000000.000-ttyUSB0.log"));
    EXPECT_TRUE(fs::exists(dir / "20251231-235959.000-ttyUSB3.log"));
    fs::remove_all(dir);
}

TEST(RunLogPlace, AFileThatCannotBeCreatedIsReported) {
    RunLog log;
    std::string error;
    // The directory does not exist, so creating the file fails.
    EXPECT_FALSE(log.Open("/nonexistent-dir/run.log", "/dev/ttyUSB0", &error));
    // The message must name the file that could not be created.
    EXPECT_NE(error.find("/nonexistent-dir/run.log"), std::string::npos) << error;
    EXPECT_FALSE(log.IsOpen());
}

// The empty input, a one-block message, a 56-byte message whose padding spills into a second
// block, and a million bytes over many blocks.
TEST(Sha256Digest, KnownVectors) {
    const std::string abc = "abc";
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string million(1000000, 'a');
    auto hex = [](const std::string& s) {
        return Sha256::Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(two), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class RunLogSession : public SessionFixture {};

TEST_F(RunLogSession, LogHoldsTheRunAtFullLevelWithTimestamps) {
    boxsim::BoxConfig config;
    // A refused address command makes the library log a retry at level 0.
    boxsim::FaultPlan::Status1 refusal;
    refusal.code = 5;
    refusal.command = "address";
    config.faults.status1.push_back(refusal);
    const std::vector<uint8_t> flash = imagebuilder::BuildImage(SmallChunks());
    StartBox(config, flash);
    // WarningLevel 3 hides every library line from the front, not from the log.
    CUpgradeProcess* p = NewSession("WarningLevel=3\n");
    RunLog log;
    std::string error;
    // The log is opened before Connect, so the port, sync and box lines land in it.
    ASSERT_TRUE(log.Open(Path("run.log"), "/dev/ttyS0", &error)) << error;
    // The expected heading also carries the library version, which the log adds itself.
    log.Heading("stbupgrade-test 9.9", "stbupgrade upgrade --chunk logo=logo.bin");
    // The log is detached before Close, so the session cannot write to a closed log.
    p->SetRunLog(&log);
    ASSERT_EQ(Connect(p), STATUS_SUCCESS);

    const std::vector<uint8_t> logo(3000, 0x5A);
    WriteFile("logo.bin", logo);
    p->SetOperateMode(kOperateUpgrade);
    p->ClearSelection();
    ChunkCheckResult check;
    check.accepted = true;
    // A check that accepts the file with its real length, as the front would pass it.
    check.length = static_cast<int32_t>(logo.size());
    ASSERT_TRUE(p->AttachFile(2, Path("logo.bin"), check));
    ASSERT_EQ(Job(p), STATUS_SUCCESS);
    p->SetRunLog(nullptr);
    log.Close();

    const std::string text = ReadText(Path("run.log"));
    // Each wanted text is a substring, with tags padded to six columns. The last line is cut at
    // "(" where the text depends on the run.
    const std::string wanted[] = {
        "run    stbupgrade-test 9.9 (upgrade library 3.0.0e)",
        "run    command: stbupgrade upgrade --chunk logo=logo.bin",
        "port   /dev/ttyS0, 115200 baud, 8 data bits, parity even, 1 stop bit; master family",
        "sync   the box answered (protocol 3.0)",
        "box    protocol 3.0, boot version BL1.0.3",
        "box    chunk 2: id 0x02FD0200 name \"logo\"",
        "status Open Serial Port..",
        "status Download Chunk:logo",
        "status Burn Flash, DO NOT power off!",
        "lib    ->Error:",
        "in execute command:address 0 Retry.OK",
        "file   chunk 2 (logo) from " + Path("logo.bin") + " sha256 " +
            Sha256::Hex(logo.data(), logo.size()),
        "result Success! (code 0)",
        "result Wrote logo (",
    };
    for (const std::string& w : wanted) EXPECT_NE(text.find(w), std::string::npos) << w;
    // Every line starts with a millisecond timestamp.
    std::istringstream lines(text);
    std::string line;
    // A date, a time with three-digit milliseconds, a space, then content.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S)");
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        ++count;
    }
    // More than 20 lines shows the run was logged in full, not just the heading.
    EXPECT_GT(count, 20);
    // The front saw none of the library's lines.
    for (const auto& t : recorder_.Texts(WM_APP_LOG))
        EXPECT_EQ(t.find("->Error:"), std::string::npos) << t;
}

// An upgrade with --verify logs its options, the plan it followed and what
// the read-back found, a match or the first differing byte.
TEST_F(RunLogSession, LogHoldsTheJobsPlanAndTheVerifyOutcome) {
    struct Case {
        const char* what;
        const char* fault;
        UpgradeStatus code;
        std::vector<std::string> wanted;
    };
    const std::vector<uint8_t> flash = imagebuilder::BuildImage(SmallChunks());
    // Chunk 2 of the sample layout is the logo, and flip is 300 bytes into it in flash.
    const auto logo = imagebuilder::LocateChunks(flash)[2];
    const uint32_t flip = logo.position + 300;
    char differs[128];
    snprintf(differs, sizeof differs, "verify differs: chunk 2 (logo) at flash 0x%08X: expected",
             flip);
    // A fault plan in text form that inverts the byte at that flash address during the burn; the
    // match case passes an empty plan.
    const std::string flipFault = "burn-flip=" + std::to_string(flip);
    const Case cases[] = {
        {"a match",
         "",
         STATUS_SUCCESS,
         {"job    verify, skip-unchanged", "plan   chunk 1 (maincode) moved (no file)",
          "plan   chunk 2 (logo) sent, ", "verify matched: 1 chunk(s), ",
          "; verified (read back and compared)."}},
        {"a byte the burn inverted",
         flipFault.c_str(),
         STATUS_VERIFY_MISMATCH,
         {differs, "result Verify found a difference! (code 43)",
          "result The burn finished, but reading it back found that chunk logo differs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Box, session, recorder and directory are fixture-wide, so each case rebuilds them from
        // scratch.
        TearDown();
        SetUp();
        boxsim::BoxConfig config;
        std::string error;
        ASSERT_TRUE(boxsim::FaultPlan::Parse(c.fault, &config.faults, &error)) << error;
        StartBox(config, flash);
        CUpgradeProcess* p = NewSession();
        RunLog log;
        ASSERT_TRUE(log.Open(Path("run.log"), "/dev/ttyS0", &error)) << error;
        p->SetRunLog(&log);
        ASSERT_EQ(Connect(p), STATUS_SUCCESS);
        WriteFile("logo.bin", std::vector<uint8_t>(3000, 0x5A));
        p->SetOperateMode(kOperateUpgrade);
        p->ClearSelection();
        ChunkCheckResult check;
        check.accepted = true;
        check.length = 3000;
        ASSERT_TRUE(p->AttachFile(2, Path("logo.bin"), check));
        JobOptions options;
        options.verify = true;
        options.skipUnchanged = true;
        // These options are what the log reports as "job    verify, skip-unchanged".
        p->SetJobOptions(options);
        EXPECT_EQ(Job(p), c.code);
        p->SetRunLog(nullptr);
        log.Close();
        const std::string text = ReadText(Path("run.log"));
        for (const std::string& w : c.wanted) EXPECT_NE(text.find(w), std::string::npos) << w;
    }
}

}  // namespace
}  // namespace sessiontest
