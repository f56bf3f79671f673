// The one interface between the library and a serial device. The POSIX backend
// drives a tty with termios and poll(); tests plug in an in-memory link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// parity is the stored code of a Parity (parity.h): 0 none, 1 odd, 2 even, 3 mark, 4 space.
struct LineSettings {
    uint32_t baud = 115200;
    int parity = 2;
    int stopBits = 1;  // 1 means one stop bit, anything else two
};

class SerialBackend {
  public:
    virtual ~SerialBackend() = default;

    // Opens the device and applies the line settings. On failure returns false
    // and sets *error to a sentence naming the device, the cause and the remedy.
    virtual bool Open(const std::string& device, const LineSettings& settings,
                      std::string* error) = 0;
    virtual void Close() = 0;

    // Writes up to n bytes, giving up after timeoutMs; returns bytes written.
    virtual size_t Write(const uint8_t* data, size_t n, uint32_t timeoutMs) = 0;
    // Bytes received and not yet read.
    virtual size_t BytesQueued() = 0;
    // Reads at most n already-queued bytes without waiting.
    virtual size_t Read(uint8_t* buffer, size_t n) = 0;
    virtual bool PurgeRx() = 0;
    virtual bool PurgeTx() = 0;
    // Waits until at least minBytes are queued or timeoutMs passes (measured on
    // the process-wide Clock). Returns true when minBytes are queued.
    virtual bool WaitReadable(size_t minBytes, uint32_t timeoutMs) = 0;
    // The same wait when the caller knows that expectBytes (>= minBytes) are on
    // their way: a backend that knows the line rate may let them arrive before
    // it returns, and so wake less often, but never waits past timeoutMs.
    virtual bool WaitForData(size_t minBytes, size_t expectBytes, uint32_t timeoutMs) {
        (void)expectBytes;
        return WaitReadable(minBytes, timeoutMs);
    }

    // Wakes every wait and makes all further I/O fail until Close(). Safe to
    // call from any thread.
    virtual void Abort() = 0;

    // Why I/O stopped working (device unplugged, line hung up), naming the
    // device; empty while the device works.
    virtual std::string LastIoError() const { return {}; }

    // Lines for the log about the last Open (what the driver accepted beyond
    // the line settings); taken once.
    virtual std::vector<std::string> TakeNotes() { return {}; }
};

using SerialBackendFactory = std::function<std::unique_ptr<SerialBackend>()>;

// The factory OpenPort uses; nullptr restores the POSIX backend.
void SetSerialBackendFactory(SerialBackendFactory factory);
std::unique_ptr<SerialBackend> CreateSerialBackend();

// "COMn" or a bare number n maps to /dev/ttyS{n-1}; anything else is a path.
std::string DevicePathForPort(int portNumber);

}  // namespace platform
