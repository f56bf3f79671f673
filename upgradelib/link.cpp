/*
 * Keeps the library's one process-wide state behind Lib() and exposes it through plain setters and
 * getters, the port calls and the handshake. Every setting, callback and the serial port live in
 * that single LibraryState, so all callers of this library share them. OpenPort forwards the
 * port's open notes to the log, and Handshake then sets the version that operations.cpp dispatches
 * on. Handshake sends a command that names the banner length, then the banner, and reads it back:
 * an identical echo means 0x20, a byte-wise complement means 0x30.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comdeviceinterface.h"
#include "libstate.h"
#include "platform/clock.h"
#include "platform/resultcache.h"
#include "platform/serialbackend.h"
#include "status.h"
#include "textformat.h"

// A function-local static, built on first call and shared for the life of the process; every
// function in this file reaches the state through here.
LibraryState& Lib() {
    static LibraryState state;
    return state;
}

// Closes the port first, so a test's next Open starts from a closed device.
void ResetLibraryStateForTests() {
    LibraryState& lib = Lib();
    lib.port.Close();
    lib.protocolVersion = 0;
    lib.log = nullptr;
    lib.dataProgress = nullptr;
    lib.slaveTarget = 0;
    lib.commandSeq = 0;
    lib.resendCounter = 0;
}

// Formats the whole line with FormatTextV first, so the message may be any length before the sink
// sees it.
void LibLog(int32_t level, const char* format, ...) {
    LogCallback sink = Lib().log;
    if (sink == nullptr) return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatTextV(format, args);
    va_end(args);
    // Pass the finished line as data so a sink with a fixed buffer never re-parses it.
    sink(level, "%s", text.c_str());
}

const char* GetLibraryVersion() {
    return "3.0.0e";
}

void SetLogCallback(LogCallback callback) {
    Lib().log = callback;
}

void SetDataProgressCallback(DataProgressCallback callback) {
    Lib().dataProgress = callback;
}

void SetProtocolVersion(uint32_t version) {
    Lib().protocolVersion = version;
}

uint32_t GetLibraryProtocolVersion() {
    return Lib().protocolVersion;
}

void SetSlaveTarget(int32_t slave) {
    Lib().slaveTarget = slave;
}

int32_t GetSlaveTarget() {
    return Lib().slaveTarget;
}

void SetTransferCacheDirectory(const std::string& dir) {
    Lib().transferCache = dir;
}

// Returns "" rather than "/lzma" when the platform knows no cache directory, and handing "" to
// SetTransferCacheDirectory keeps nothing.
std::string DefaultTransferCacheDirectory() {
    const std::string base = platform::UserCacheDirectory();
    return base.empty() ? base : base + "/lzma";
}

namespace {

// On success, each note the port gathered while opening is logged at level 1. A failed open
// returns 2, and its reason stays in LastOpenPortError.
UpgradeStatus OpenedPort(bool opened) {
    if (!opened) return STATUS_CANNOT_CONNECT_PORT;
    for (const std::string& note : Lib().port.TakeOpenNotes()) LibLog(1, "%s\n", note.c_str());
    return STATUS_SUCCESS;
}

}  // namespace

UpgradeStatus OpenPort(int portNumber, uint32_t baud, int parity, int stopBits) {
    return OpenedPort(Lib().port.Open(portNumber, baud, parity, stopBits));
}

UpgradeStatus OpenPort(const std::string& device, uint32_t baud, int parity, int stopBits) {
    return OpenedPort(Lib().port.Open(device, baud, parity, stopBits));
}

std::string PortDevicePath(int portNumber) {
    return platform::DevicePathForPort(portNumber);
}

void WaitMs(uint32_t ms) {
    platform::GetClock().SleepMs(ms);
}

UpgradeStatus ClosePort() {
    Lib().port.Close();
    return STATUS_SUCCESS;
}

const std::string& LastOpenPortError() {
    return Lib().port.LastOpenError();
}

std::string LastPortIoError() {
    return Lib().port.LastIoError();
}

void AbortPort() {
    Lib().port.Abort();
}

void SetLineSilenceLimit(uint32_t limitMs) {
    Lib().port.SetSilenceLimit(limitMs);
}

bool LineWentSilent() {
    return Lib().port.WentSilent();
}

uint32_t LibraryTickMs() {
    return platform::GetClock().TickMs();
}

// With slaveTarget 1 the command is "comtest 18\r", otherwise "signalx 18\r". There are 200
// attempts with a 100 ms sleep in each, so giving up with 7 takes at least 20 seconds.
UpgradeStatus Handshake(int& version, ProgressCallback progress, CancelCallback cancel) {
    char command[256];
    std::memset(command, 0, sizeof command);
    std::snprintf(command, sizeof command, Lib().slaveTarget == 1 ? "comtest %d\r" : "signalx %d\r",
                  kHandshakeBannerLength);
    const size_t commandLength = std::strlen(command);
    const auto* banner = reinterpret_cast<const uint8_t*>(kHandshakeBanner);
    platform::Clock& clock = platform::GetClock();

    ComDevPurge();
    for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
        if (cancel() == 1) return STATUS_USER_CANCELED;
        // A device that disappeared (unplugged adapter) never answers on this
        // descriptor: give up now instead of sleeping through the other attempts.
        if (Lib().port.IsOpen() && !Lib().port.LastIoError().empty())
            return STATUS_TARGET_NOT_CONNECTED;
        // Passes the attempt number, not a percentage, on attempts 0, 5, 10 and so on.
        if (progress != nullptr && attempt % 5 == 0) progress(attempt);
        clock.SleepMs(100);
        // Drops whatever arrived during the sleep, so the read below sees only this attempt's
        // reply.
        ComDevPurge();

        // A nonzero result counts as a failed echo of the command.
        if (ComDevWriteEcho(reinterpret_cast<const uint8_t*>(command), commandLength, 50) != 0) {
            // Terminate whatever the box's command line holds before the next try.
            ComDevWriteChar('\r');
            continue;
        }
        // A short write of the banner skips this attempt's read.
        if (ComDevWrite(banner, kHandshakeBannerLength) <
            static_cast<size_t>(kHandshakeBannerLength)) {
            continue;
        }
        uint8_t reply[128];
        std::memset(reply, 0, sizeof reply);
        // Any read that does not bring all 18 bytes starts a new attempt.
        if (ComDevReadExact(reply, kHandshakeBannerLength, 200) != 0) continue;

        if (std::memcmp(reply, banner, kHandshakeBannerLength) == 0) {
            version = 0x20;
            return STATUS_SUCCESS;
        }
        // The 3.0 box answers each byte as 0xFF minus the sent byte: '@' (0x40) must come back as
        // 0xBF.
        bool complemented = true;
        for (int i = 0; i < kHandshakeBannerLength; ++i) {
            if (reply[i] != static_cast<uint8_t>(0xFF - banner[i])) complemented = false;
        }
        if (complemented) {
            version = 0x30;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_TARGET_NOT_CONNECTED;
}
