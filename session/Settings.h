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
// Seconds without progress before a transfer or dump is given up (0: never).
constexpr uint32_t kDefaultStallSeconds = 60;
constexpr uint32_t kMaxStallSeconds = 86400;

struct SerialSettings {
    int Port = kDefaultPort;  // COM number: 1 opens /dev/ttyS0
    uint32_t Baud = kDefaultBaud;
    int Parity = kDefaultParity;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    // A device path chosen by the user; when set it is opened instead of Port.
    std::string Device;
};

// The wizard's job options between runs, under keys of their own beside the
// serial ones (VerifyAfterBurn, SkipUnchanged, StallLimit in seconds). The
// command line takes these from its flags instead.
constexpr char kVerifyKey[] = "VerifyAfterBurn";
constexpr char kSkipUnchangedKey[] = "SkipUnchanged";
constexpr char kStallLimitKey[] = "StallLimit";
struct JobPreferences {
    bool verify = false;
    bool skipUnchanged = false;
    uint32_t stallSeconds = kDefaultStallSeconds;  // 0: wait forever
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
