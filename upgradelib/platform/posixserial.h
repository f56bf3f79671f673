// Serial backend for POSIX ttys: termios line settings, an exclusive open,
// poll()-based waiting with a user-space receive buffer and an abort wake-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/lowlatency.h"
#include "platform/serialbackend.h"

struct termios;

namespace platform {

class PosixSerialBackend : public SerialBackend {
  public:
    PosixSerialBackend() = default;
    ~PosixSerialBackend() override;
    PosixSerialBackend(const PosixSerialBackend&) = delete;
    PosixSerialBackend& operator=(const PosixSerialBackend&) = delete;

    bool Open(const std::string& device, const LineSettings& settings, std::string* error) override;
    void Close() override;
    size_t Write(const uint8_t* data, size_t n, uint32_t timeoutMs) override;
    size_t BytesQueued() override;
    size_t Read(uint8_t* buffer, size_t n) override;
    bool PurgeRx() override;
    bool PurgeTx() override;
    bool WaitReadable(size_t minBytes, uint32_t timeoutMs) override;
    bool WaitForData(size_t minBytes, size_t expectBytes, uint32_t timeoutMs) override;
    void Abort() override;
    std::string LastIoError() const override;
    std::vector<std::string> TakeNotes() override;

  private:
    bool Usable() const;
    void Drain();  // moves everything the driver holds into rx_
    void Fail(const std::string& cause);
    size_t Buffered() const { return rx_.size() - head_; }
    // Sleeps up to us microseconds; only Abort() wakes it early. False when aborted.
    bool Nap(uint64_t us);

    int fd_ = -1;
    bool exclusive_ = false;  // this open set TIOCEXCL
    int wakeFd_ = -1;         // eventfd that Abort() signals to break poll()
    std::string device_;
    std::vector<uint8_t> rx_;
    size_t head_ = 0;
    std::atomic<bool> aborted_{false};
    bool failed_ = false;
    mutable std::mutex errorMutex_;
    std::string ioError_;
    LowLatency lowLatency_;
    std::vector<std::string> notes_;
    double byteTimeUs_ = 0;  // one character on the line: start, data, parity, stop bits
};

// Fills termios for the line settings: raw, 8 data bits, parity, stop bits,
// no flow control, reads that never block.
void ApplyLineSettings(const LineSettings& settings, termios* tio);

// What the driver reads back that differs from what was asked (rate beyond a
// small tolerance, parity, stop bits, data bits), as "parity none instead of
// mark"; empty when everything took.
std::string LineSettingsDifference(const termios& asked, uint32_t askedBaud, const termios& got,
                                   uint32_t gotBaud);

// Sets a baud rate that has no Bxxx constant (termios2/BOTHER); returns errno or 0.
int SetCustomBaud(int fd, uint32_t baud);
// The output rate the driver reports, in baud (termios2); returns errno or 0.
int ReadBaud(int fd, uint32_t* baud);

}  // namespace platform
