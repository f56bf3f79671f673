// The serial port object; one process-wide instance serves the whole library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serialbackend.h"

class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Port number n opens /dev/ttyS{n-1}; the string form opens a device path.
    bool Open(int portNumber, uint32_t baud, int parity, int stopBits);
    bool Open(const std::string& device, uint32_t baud, int parity, int stopBits);
    bool Close();
    bool IsOpen() const { return opened_; }

    size_t Write(const uint8_t* data, size_t count);  // bounded by count + 100 ms
    size_t BytesAvailable();
    size_t Read(uint8_t* buffer, size_t n);
    bool ReadExact(uint8_t* buffer, size_t n, uint32_t timeoutMs);
    // Waits up to timeoutMs for at least one byte of n that are on their way,
    // then takes what has come (at most n); 0 when nothing came in time.
    size_t ReadSome(uint8_t* buffer, size_t n, uint32_t timeoutMs);
    bool PurgeRx();
    bool PurgeTx();
    bool Purge();

    // Waits up to timeoutMs for at least one queued byte (no spinning);
    // expectBytes: how many are on their way, so that the wait can let them come.
    bool WaitForByte(uint32_t timeoutMs, size_t expectBytes = 1);
    // Time for `chars` characters at the open line rate (11 bits each), at least 1 ms.
    uint32_t CharTimeMs(uint32_t chars) const;

    // Reason of the last failed Open, naming the device and what to do.
    const std::string& LastOpenError() const { return lastError_; }
    const std::string& Device() const { return device_; }
    // Lines for the log about the last successful Open (what the driver
    // accepted beyond the line settings, e.g. low latency); taken once.
    std::vector<std::string> TakeOpenNotes();
    // Why I/O stopped working on the device (unplugged, hung up); kept after
    // Close so the caller can report it. Empty while the device works.
    std::string LastIoError() const;

    // Wakes any wait of the worker and fails further I/O; any thread may call it.
    void Abort();

    // Caps every wait so that none runs on once nothing has been received for
    // limitMs (0: no cap); used to stop waiting for a box that went silent
    // without sending it anything. Counting starts now.
    void SetSilenceLimit(uint32_t limitMs);
    // True once the cap ended a wait since the last SetSilenceLimit.
    bool WentSilent() const { return wentSilent_; }

  private:
    bool WaitQueued(size_t minBytes, size_t expectBytes, uint32_t timeoutMs);
    // False once nothing has been received for the silence limit; otherwise
    // *allowed is timeoutMs, shortened to where the limit would pass.
    bool WithinSilence(uint32_t timeoutMs, uint32_t* allowed);

    std::unique_ptr<platform::SerialBackend> backend_;
    std::mutex abortMutex_;  // guards backend_ against Abort() from another thread
    bool opened_ = false;
    uint32_t baud_ = 0;
    std::string device_;
    std::string lastError_;
    std::string lastIoError_;
    std::vector<std::string> openNotes_;
    uint32_t silenceLimitMs_ = 0;
    uint32_t lastReceiveTick_ = 0;
    uint64_t queuedSeen_ = 0;  // bytes queued at the last look: growth is a sign of life
    bool wentSilent_ = false;
};
