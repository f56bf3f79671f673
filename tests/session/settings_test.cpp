// Settings file layer, ChunkMask parsing, LoadSettings/SaveSettings.
#include "Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ProfileFile.h"
#include "UpgradeProcess.h"
#include "libstate.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLibraryStateForTests();
        dir_ = fs::temp_directory_path() /
               ("stb-settings-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ini_ = dir_ / "Upgrade.ini";
        SetSettingsPath(ini_.string());
        GetSerialSettings() = SerialSettings{};
    }
    void TearDown() override {
        CUpgradeProcess::Exit();
        SetSettingsPath("");
        GetSerialSettings() = SerialSettings{};
        ResetLibraryStateForTests();
        fs::remove_all(dir_);
    }
    fs::path dir_, ini_;
};

TEST_F(SettingsTest, ProfileNamesAreCaseInsensitiveAndIntegersFollowProfileRules) {
    WriteAll(ini_,
             "; stb settings\r\n"
             "[other]\nPort=9\n"
             "[CONFIG]\n"
             "port = 7\n"
             "baud=  57600  \n"
             "Parity=abc\n"
             "WarningLevel=12abc\n"
             "TransferFormat2=-3\n"
             "Device=\"/dev/ttyUSB0\"\n");
    ProfileFile p;
    ASSERT_TRUE(p.Load(ini_.string()));
    EXPECT_EQ(p.GetInt("config", "PORT", 1), 7);
    EXPECT_EQ(p.GetInt("Config", "Baud", 1), 57600);
    EXPECT_EQ(p.GetInt("Config", "Parity", 2), 0) << "not a number reads as 0";
    EXPECT_EQ(p.GetInt("Config", "WarningLevel", 5), 12) << "leading digits count";
    EXPECT_EQ(p.GetInt("Config", "TransferFormat2", 1), -3);
    EXPECT_EQ(p.GetInt("Config", "Missing", 42), 42);
    EXPECT_EQ(p.GetInt("Nowhere", "Port", 42), 42);
    EXPECT_EQ(p.GetString("Config", "Device", ""), "/dev/ttyUSB0");
    EXPECT_EQ(p.GetInt("Other", "port", 1), 9) << "sections do not leak into each other";
}

TEST_F(SettingsTest, WritingKeepsCommentsOtherKeysAndSections) {
    const std::string original =
        "; keep me\n"
        "[Config]\n"
        "# and me\n"
        "WarningLevel=2\n"
        "PORT=3\n"
        "\n"
        "[Tools]\n"
        "Editor=vi\n";
    WriteAll(ini_, original);
    ASSERT_TRUE(WriteProfileString("config", "Port", "5", ini_.string()));
    ASSERT_TRUE(WriteProfileString("Config", "Baud", "9600", ini_.string()));
    ASSERT_TRUE(WriteProfileString("New", "Key", "v", ini_.string()));
    EXPECT_EQ(ReadAll(ini_),
              "; keep me\n"
              "[Config]\n"
              "# and me\n"
              "WarningLevel=2\n"
              "PORT=5\n"
              "Baud=9600\n"
              "\n"
              "[Tools]\n"
              "Editor=vi\n"
              "\n"
              "[New]\n"
              "Key=v\n");
    EXPECT_EQ(GetProfileInt("CONFIG", "port", 0, ini_.string()), 5);
}

TEST_F(SettingsTest, ChunkMaskParsing) {
    struct Case {
        const char* text;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"", {}},
        {"2FD0200", {}},  // no comma: nothing
        {"2FD0200,", {0x02FD0200}},
        {"2FD0200,3FC0100,", {0x02FD0200, 0x03FC0100}},
        {"0x2FD0200,", {0x02FD0200}},
        {"  2fd0200 ,", {0x02FD0200}},
        {"2FD0200,3FC0100", {0x02FD0200}},  // text after the last comma is ignored
        {"zz,,", {0, 0}},                   // tokens without digits give 0
        {"123456789AB,", {0xFFFFFFFF}},     // saturates like a 32-bit strtoul
    };
    for (const auto& c : cases) {
        uint32_t list[16] = {};
        int tokens = -1;
        int n = ParseChunkMask(c.text, list, 16, &tokens);
        ASSERT_EQ(n, static_cast<int>(c.ids.size())) << c.text;
        EXPECT_EQ(tokens, n) << c.text;
        for (int i = 0; i < n; ++i) EXPECT_EQ(list[i], c.ids[i]) << c.text << " #" << i;
    }
}

TEST_F(SettingsTest, ChunkMaskKeepsSixteenIdsAndCountsTheRest) {
    std::string text;
    for (int i = 1; i <= 18; ++i) text += std::to_string(i) + ",";
    uint32_t list[17] = {};
    list[16] = 0xDEADBEEF;
    int tokens = 0;
    EXPECT_EQ(ParseChunkMask(text, list, 16, &tokens), 16);
    EXPECT_EQ(tokens, 18);
    EXPECT_EQ(list[15], 0x16u);
    EXPECT_EQ(list[16], 0xDEADBEEFu) << "nothing written past the list";

    WriteAll(ini_, "[Config]\nChunkMask=" + text + "\n");
    CUpgradeProcess* p = CUpgradeProcess::Instance();
    p->LoadSettings();
    EXPECT_EQ(p->GetMaskCount(), 16);
    EXPECT_EQ(p->GetMaskDropped(), 2);
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndExitWritesOnlyTheSerialKeys) {
    CUpgradeProcess* p = CUpgradeProcess::Instance();
    EXPECT_EQ(p->Initialise(), 1);
    const SerialSettings& s = GetSerialSettings();
    EXPECT_EQ(s.Port, 1);
    EXPECT_EQ(s.Baud, 115200u);
    EXPECT_EQ(s.Parity, 2);
    EXPECT_TRUE(s.Device.empty());
    EXPECT_EQ(p->GetWarningLevel(), 0);
    EXPECT_EQ(p->GetTransferFormat2(), 1);
    EXPECT_EQ(p->GetMaskCount(), 0);
    ASSERT_FALSE(fs::exists(ini_));

    CUpgradeProcess::Exit();  // idle: no wait, just the save
    EXPECT_FALSE(CUpgradeProcess::Exists());
    EXPECT_EQ(ReadAll(ini_), "[Config]\nPort=1\nBaud=115200\nParity=2\n");
}

TEST_F(SettingsTest, LoadReadsEveryKeyAndSaveKeepsTheExpertOnes) {
    const std::string expert = "WarningLevel=2\nTransferFormat2=0\nChunkMask=2FD0200,3FC0100,\n";
    WriteAll(ini_, "[Config]\nPort=4\nBaud=38400\nParity=0\n" + expert);
    CUpgradeProcess* p = CUpgradeProcess::Instance();
    p->LoadSettings();
    SerialSettings& s = GetSerialSettings();
    EXPECT_EQ(s.Port, 4);
    EXPECT_EQ(s.Baud, 38400u);
    EXPECT_EQ(s.Parity, 0);
    EXPECT_EQ(p->GetWarningLevel(), 2);
    EXPECT_EQ(p->GetTransferFormat2(), 0);
    ASSERT_EQ(p->GetMaskCount(), 2);
    EXPECT_EQ(p->GetMaskList()[1], 0x03FC0100u);

    // A device path is kept beside Port; clearing it removes the key again.
    s.Baud = 9600;
    s.Device = "/dev/serial/by-id/usb-FTDI-if00";
    p->SaveSettings();
    EXPECT_EQ(ReadAll(ini_), "[Config]\nPort=4\nBaud=9600\nParity=0\n" + expert +
                                 "Device=/dev/serial/by-id/usb-FTDI-if00\n");
    s.Device.clear();
    p->SaveSettings();
    EXPECT_EQ(ReadAll(ini_), "[Config]\nPort=4\nBaud=9600\nParity=0\n" + expert);
}

// The wizard's job options live under keys of their own: a file written
// before them reads as the defaults and is saved back unchanged until an
// option is set; then the keys follow every change, back to the default too.
TEST_F(SettingsTest, JobOptionKeysAreAddedBesideTheOldOnes) {
    const std::string old = "[Config]\nPort=4\nBaud=38400\nParity=0\nWarningLevel=2\n";
    WriteAll(ini_, old);
    CUpgradeProcess* p = CUpgradeProcess::Instance();
    p->LoadSettings();
    EXPECT_FALSE(p->GetJobPreferences().verify);
    EXPECT_FALSE(p->GetJobPreferences().skipUnchanged);
    EXPECT_EQ(p->GetJobPreferences().stallSeconds, 60u);
    p->SaveSettings();
    EXPECT_EQ(ReadAll(ini_), old);

    p->SetJobPreferences({true, false, 0});
    p->SaveSettings();
    EXPECT_EQ(ReadAll(ini_), old + "VerifyAfterBurn=1\nStallLimit=0\n");
    p->SetJobPreferences({});
    p->LoadSettings();
    EXPECT_TRUE(p->GetJobPreferences().verify);
    EXPECT_EQ(p->GetJobPreferences().stallSeconds, 0u) << "0 waits forever, not the default";
    EXPECT_EQ(GetSerialSettings().Port, 4) << "the old keys keep their meaning";
    p->SetJobPreferences({false, true, 60});
    p->SaveSettings();
    EXPECT_EQ(ReadAll(ini_), old + "VerifyAfterBurn=0\nStallLimit=60\nSkipUnchanged=1\n");

    // Hand edits: any number but 0 turns an option on; a stall limit out of
    // range gives the default rather than a limit nobody chose.
    struct Case {
        const char* text;
        bool verify;
        uint32_t stall;
    };
    for (const Case& c : {Case{"VerifyAfterBurn=2\nStallLimit=-5\n", true, 60},
                          Case{"VerifyAfterBurn=yes\nStallLimit=86401\n", false, 60},
                          Case{"StallLimit=86400\n", false, 86400}}) {
        WriteAll(ini_, std::string("[Config]\n") + c.text);
        p->LoadSettings();
        EXPECT_EQ(p->GetJobPreferences().verify, c.verify) << c.text;
        EXPECT_EQ(p->GetJobPreferences().stallSeconds, c.stall) << c.text;
    }
}

TEST_F(SettingsTest, SaveCanBeTurnedOffForTheCommandLine) {
    CUpgradeProcess* p = CUpgradeProcess::Instance();
    p->SetSaveOnExit(false);
    CUpgradeProcess::Exit();
    EXPECT_FALSE(fs::exists(ini_));
}

TEST_F(SettingsTest, DefaultLocationIsUnderXdgConfigHome) {
    SetSettingsPath("");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // The test binary has no Upgrade.ini beside it.
    EXPECT_EQ(GetSettingsPath(), (dir_ / "stbupgrade" / "Upgrade.ini").string());
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
    const char* home = std::getenv("HOME");
    if (home) {
        EXPECT_EQ(GetSettingsPath(), std::string(home) + "/.config/stbupgrade/Upgrade.ini");
    }
    if (old) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }

    // The save creates the directory.
    SetSettingsPath((dir_ / "a" / "b" / "Upgrade.ini").string());
    CUpgradeProcess::Instance();
    CUpgradeProcess::Exit();
    EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "Upgrade.ini"));
}

// The settings file is the user's: a save goes through a link to its target
// and keeps its mode; where the directory takes no new file but the file is
// writable, the file is rewritten in place instead of losing the settings.
TEST_F(SettingsTest, SaveWritesThroughALinkKeepsTheModeAndFallsBackInPlace) {
    WriteAll(dir_ / "real.ini", "[Config]\nPort=1\nWarningLevel=3\n");
    fs::permissions(dir_ / "real.ini", fs::perms(0640));
    fs::create_symlink("real.ini", ini_);
    CUpgradeProcess* p = CUpgradeProcess::Instance();
    p->Initialise();
    GetSerialSettings().Port = 4;
    p->SaveSettings();
    EXPECT_TRUE(fs::is_symlink(ini_));
    EXPECT_EQ(ReadAll(dir_ / "real.ini"),
              "[Config]\nPort=4\nWarningLevel=3\nBaud=115200\nParity=2\n");
    EXPECT_EQ(fs::status(dir_ / "real.ini").permissions(), fs::perms(0640));

    // A directory the user may not add files to, holding a file they may write.
    // The suites run as root, who may write anywhere: the save runs as nobody.
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    WriteAll(locked / "Upgrade.ini", "[Config]\nPort=1\n");
    fs::permissions(locked / "Upgrade.ini", fs::perms(0666));
    fs::permissions(locked, fs::perms(0555));
    struct stat before {};
    ASSERT_EQ(stat((locked / "Upgrade.ini").c_str(), &before), 0);
    SetSettingsPath((locked / "Upgrade.ini").string());
    GetSerialSettings().Port = 9;
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        p->SaveSettings();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadAll(locked / "Upgrade.ini"), "[Config]\nPort=9\nBaud=115200\nParity=2\n");
    struct stat after {};
    ASSERT_EQ(stat((locked / "Upgrade.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    fs::permissions(locked, fs::perms(0755));

    // A save that cannot be done at all is ignored, apart from one line.
    SetSettingsPath((dir_ / "real.ini" / "Upgrade.ini").string());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(p->SaveSettings(), 1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "warning: the settings were not saved. Cannot create " +
                        (dir_ / "real.ini" / "Upgrade.ini").string() + ": Not a directory\n");
}

}  // namespace
