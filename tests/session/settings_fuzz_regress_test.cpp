// Regressions found by fuzz_settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Settings.h"
#include "UpgradeProcess.h"
#include "libstate.h"

namespace {

namespace fs = std::filesystem;

// An empty Device followed by a second Device line: saving must not let the
// second one become the device of the next start.
TEST(SettingsFuzzRegress, EmptyDeviceStaysEmptyWithADuplicateKey) {
    const fs::path ini =
        fs::temp_directory_path() / ("stb-settings-regress-" + std::to_string(getpid()) + ".ini");
    std::ofstream(ini) << "[Config]\nDevice=\n\nDevice='A[Co\"FCo";
    SetSettingsPath(ini.string());
    GetSerialSettings() = SerialSettings{};
    CUpgradeProcess* p = CUpgradeProcess::Instance();
    p->SetSaveOnExit(false);
    p->LoadSettings();
    EXPECT_EQ(GetSerialSettings().Device, "");
    p->SaveSettings();
    GetSerialSettings() = SerialSettings{};
    p->LoadSettings();
    EXPECT_EQ(GetSerialSettings().Device, "");

    CUpgradeProcess::Exit();
    SetSettingsPath("");
    GetSerialSettings() = SerialSettings{};
    ResetLibraryStateForTests();
    fs::remove(ini);
}

}  // namespace
