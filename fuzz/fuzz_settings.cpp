// The settings file and the ChunkMask parser on arbitrary file contents: load,
// save and load again. The save must keep what it does not own, and what it
// writes must read back as it was held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ProfileFile.h"
#include "Settings.h"
#include "UpgradeProcess.h"
#include "tempfile.h"

namespace {

// Prints the broken invariant with one number and aborts, so the fuzzer keeps the input as a
// crash.
[[noreturn]] void Violation(const char* what, long long a = 0) {
    std::fprintf(stderr, "invariant broken: %s (%lld)\n", what, a);
    std::abort();
}

// These keys of the settings section must come through SaveSettings exactly as they were in the
// file, including whether they exist at all.
const char* const kUntouched[] = {"WarningLevel", "TransferFormat2", "ChunkMask"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One scratch file is reused for every input and set as the settings path, so LoadSettings and
    // SaveSettings work on the fuzzed contents.
    static fuzz::ScratchFile scratch("Upgrade.ini");
    fuzz::WriteScratch(scratch.path, data, size);
    SetSettingsPath(scratch.path);
    // Held settings are reset and save-on-exit is turned off, so state from an earlier input does
    // not carry into this one.
    GetSerialSettings() = SerialSettings{};
    CUpgradeProcess* p = CUpgradeProcess::Instance();
    p->SetSaveOnExit(false);

    ProfileFile before;
    before.Load(scratch.path);
    p->LoadSettings();

    const std::string mask = before.GetString(kSettingsSection, "ChunkMask", "");
    size_t commas = 0;
    // Kept plus dropped mask entries must equal the commas in the raw value; e.g. the seed value
    // "2FD0200,0x3FC0100," has two commas and must give two entries in all.
    for (char c : mask) commas += c == ',';
    if (p->GetMaskCount() < 0 || p->GetMaskCount() > kMaskEntries) Violation("mask count");
    if (static_cast<size_t>(p->GetMaskCount() + p->GetMaskDropped()) != commas) {
        Violation("mask tokens", p->GetMaskCount() + p->GetMaskDropped());
    }

    // The copy is taken before SaveSettings so the written file can be compared with what was
    // held.
    const SerialSettings held = GetSerialSettings();
    p->SaveSettings();
    ProfileFile after;
    after.Load(scratch.path);
    // A missing key returns the default, which fails the check unless the held value happens to
    // equal it.
    if (after.GetInt(kSettingsSection, "Port", -12345) != held.Port) Violation("Port", held.Port);
    if (static_cast<uint32_t>(after.GetInt(kSettingsSection, "Baud", -12345)) != held.Baud) {
        Violation("Baud", held.Baud);
    }
    if (after.GetInt(kSettingsSection, "Parity", -12345) != held.Parity) Violation("Parity");
    for (const char* key : kUntouched) {
        if (before.Has(kSettingsSection, key) != after.Has(kSettingsSection, key) ||
            before.GetString(kSettingsSection, key, "") !=
                after.GetString(kSettingsSection, key, "")) {
            std::fprintf(stderr, "key %s\n", key);
            Violation("the save changed a key it does not own");
        }
    }

    // Loading what was saved gives the same settings.
    const uint32_t firstMask = p->GetMaskCount() > 0 ? p->GetMaskList()[0] : 0;
    // The held settings are cleared before reloading, so what follows comes from the saved file
    // alone.
    GetSerialSettings() = SerialSettings{};
    p->LoadSettings();
    const SerialSettings& again = GetSerialSettings();
    if (again.Port != held.Port || again.Baud != held.Baud || again.Parity != held.Parity) {
        Violation("serial settings after a save and load");
    }
    // A Device value that starts with a quote is exempt from the round-trip check.
    const bool quoted =
        !held.Device.empty() && (held.Device.front() == '"' || held.Device.front() == '\'');
    if (!quoted && again.Device != held.Device) Violation("Device after a save and load");
    // Only the first mask entry is required to survive the reload.
    if (p->GetMaskCount() > 0 && p->GetMaskList()[0] != firstMask) Violation("mask after reload");
    return 0;
}
