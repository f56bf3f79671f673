/*
 * Keeps the process-wide serial settings in one function-local static, resolves which settings
 * file to use, and parses the ChunkMask text into hexadecimal ids. SetSettingsPath stores an
 * override under a mutex. GetSettingsPath returns that override, or runs the search in
 * DefaultSettingsPath again on every call while no override is set. ParseHexToken turns each
 * comma-ended token into a saturated 32-bit value for ParseChunkMask.
 */
#include "Settings.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "fileinfo.h"

namespace {

std::mutex g_pathMutex;
std::string g_settingsPath;  // empty: DefaultSettingsPath()

// Keeps the trailing slash, so a file name can be appended directly; a path with no slash gives an
// empty string, and the search then skips the executable's directory.
std::string ExecutableDir() {
    const std::string path = platform::ExecutablePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Leading blanks, optional 0x, hex digits up to the first other character;
// saturates like a 32-bit strtoul.
uint32_t ParseHexToken(const std::string& token) {
    size_t i = 0;
    while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i]))) ++i;
    // The 0x prefix is skipped only when a hex digit follows it. So "0x" alone reads its '0' as a
    // digit and gives 0, and "0xg" also gives 0.
    if (i + 1 < token.size() && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X') &&
        i + 2 < token.size() && HexDigit(token[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    for (; i < token.size() && HexDigit(token[i]) >= 0; ++i) {
        value = value * 16 + static_cast<uint64_t>(HexDigit(token[i]));
        // Saturates instead of wrapping: "1FFFFFFFF" gives 0xFFFFFFFF, and so does any longer run
        // of digits.
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

SerialSettings& GetSerialSettings() {
    static SerialSettings settings;
    return settings;
}

std::string DefaultSettingsPath() {
    namespace fs = std::filesystem;
    std::string dir = ExecutableDir();
    if (!dir.empty()) {
        std::error_code ec;
        // The error_code overload makes an unreadable directory count as "not there" instead of
        // throwing.
        if (fs::exists(dir + kSettingsFileName, ec)) return dir + kSettingsFileName;
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and the HOME fallback is used instead.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/stbupgrade/" + kSettingsFileName;
    const char* home = std::getenv("HOME");
    if (home && home[0]) return std::string(home) + "/.config/stbupgrade/" + kSettingsFileName;
    // With neither variable set, the bare name is resolved against the current directory.
    return kSettingsFileName;
}

void SetSettingsPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    g_settingsPath = path;
}

std::string GetSettingsPath() {
    {
        std::lock_guard<std::mutex> lock(g_pathMutex);
        // The lock is released before the fallback, which touches the file system.
        if (!g_settingsPath.empty()) return g_settingsPath;
    }
    return DefaultSettingsPath();
}

// Only comma-ended tokens count: "10,20,3" stores 0x10 and 0x20 and ignores "3". An empty token,
// as in "10,,20,", parses as id 0 and is stored.
int ParseChunkMask(const std::string& text, uint32_t* list, int capacity, int* tokens) {
    int stored = 0, seen = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ',') continue;
        uint32_t id = ParseHexToken(text.substr(start, i - start));
        // Ids past capacity are still counted in seen, so the caller can tell how many were
        // dropped.
        if (stored < capacity) list[stored++] = id;
        ++seen;
        start = i + 1;
    }
    if (tokens) *tokens = seen;
    return stored;
}
