// The serial line settings (process-wide) and where the settings file lives.
#pragma once

#include <cstdint>
#include <string>

constexpr char kSettingsFileName[] = "Upgrade.ini";
constexpr char kSettingsSection[] = "Config";

constexpr int kDefaultPort = 1;
constexpr uint32_t kDefaultBaud = 115200;
constexpr int kDefaultParity = 2;  // even
constexpr int kDefaultWarningLevel = 0;
constexpr int kDefaultTransferFormat2 = 1;

struct SerialSettings {
    int Port = kDefaultPort;  // COM number: 1 opens /dev/ttyS0
    uint32_t Baud = kDefaultBaud;
    int Parity = kDefaultParity;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    // A device path chosen by the user; when set it is opened instead of Port.
    std::string Device;
};

// The one set of serial settings of the process.
SerialSettings& GetSerialSettings();

// Upgrade.ini next to the executable when that file exists, otherwise
// $XDG_CONFIG_HOME/stbupgrade/Upgrade.ini (default ~/.config/stbupgrade/).
std::string DefaultSettingsPath();
// The file LoadSettings and SaveSettings use; empty restores the default.
void SetSettingsPath(const std::string& path);
std::string GetSettingsPath();

// Parses the ChunkMask text: hexadecimal ids, each ended by a comma; text
// after the last comma is ignored. Stores at most capacity ids in list and
// returns how many were stored; *tokens (optional) receives how many the text held.
int ParseChunkMask(const std::string& text, uint32_t* list, int capacity, int* tokens = nullptr);
