#include "serial.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/clock.h"

namespace {

// Developer trace, off unless STBUPGRADE_TRACE is set in the environment.
void Trace(const char* text) {
    static const bool enabled = std::getenv("STBUPGRADE_TRACE") != nullptr;
    if (enabled) std::fputs(text, stderr);
}

}  // namespace

SerialPort::~SerialPort() {
    Close();
}

bool SerialPort::Open(int portNumber, uint32_t baud, int parity, int stopBits) {
    if (portNumber < 1) {
        Close();
        lastError_ = "cannot open serial port COM" + std::to_string(portNumber) +
                     ": port numbers start at 1 (COM1 is /dev/ttyS0).";
        return false;
    }
    return Open(platform::DevicePathForPort(portNumber), baud, parity, stopBits);
}

bool SerialPort::Open(const std::string& device, uint32_t baud, int parity, int stopBits) {
    Close();
    lastError_.clear();
    lastIoError_.clear();
    std::unique_ptr<platform::SerialBackend> backend = platform::CreateSerialBackend();
    platform::LineSettings settings;
    settings.baud = baud;
    settings.parity = parity;
    settings.stopBits = stopBits;
    std::string error;
    if (!backend || !backend->Open(device, settings, &error)) {
        lastError_ = error.empty() ? "cannot open serial device " + device + "." : error;
        return false;
    }
    openNotes_ = backend->TakeNotes();
    {
        std::lock_guard<std::mutex> lock(abortMutex_);
        backend_ = std::move(backend);
    }
    device_ = device;
    baud_ = baud;
    opened_ = true;
    return true;
}

bool SerialPort::Close() {
    if (!opened_ || !backend_) return true;
    std::unique_ptr<platform::SerialBackend> backend;
    {
        std::lock_guard<std::mutex> lock(abortMutex_);
        backend = std::move(backend_);
    }
    lastIoError_ = backend->LastIoError();
    backend->Close();
    opened_ = false;
    return true;
}

std::vector<std::string> SerialPort::TakeOpenNotes() {
    return std::exchange(openNotes_, {});
}

std::string SerialPort::LastIoError() const {
    if (opened_ && backend_) return backend_->LastIoError();
    return lastIoError_;
}

size_t SerialPort::Write(const uint8_t* data, size_t count) {
    if (!opened_) return 0;
    const size_t written = backend_->Write(data, count, static_cast<uint32_t>(count) + 100);
    // A write that could not finish in time counts as not done at all.
    return written == count ? count : 0;
}

size_t SerialPort::BytesAvailable() {
    if (!opened_) return 0;
    return backend_->BytesQueued();
}

size_t SerialPort::Read(uint8_t* buffer, size_t n) {
    if (!opened_ || n == 0) return 0;
    // Bytes the backend took from the driver already need no system call.
    const size_t got = backend_->Read(buffer, n);
    if (got > 0) {
        lastReceiveTick_ = platform::GetClock().TickMs();
        queuedSeen_ = queuedSeen_ > got ? queuedSeen_ - got : 0;
    }
    return got;
}

bool SerialPort::ReadExact(uint8_t* buffer, size_t n, uint32_t timeoutMs) {
    // Nothing is taken until all n bytes are queued, so a short arrival stays queued.
    if (timeoutMs == 0) return n == 0;
    if (!WaitQueued(n, n, timeoutMs) && !(opened_ && BytesAvailable() >= n)) return false;
    return Read(buffer, n) == n;
}

size_t SerialPort::ReadSome(uint8_t* buffer, size_t n, uint32_t timeoutMs) {
    if (n == 0 || !WaitQueued(1, n, timeoutMs)) return 0;
    return Read(buffer, n);
}

bool SerialPort::WaitQueued(size_t minBytes, size_t expectBytes, uint32_t timeoutMs) {
    if (!opened_) {
        // Nothing can arrive on a closed port; let the time pass as a wait would.
        platform::GetClock().SleepMs(timeoutMs);
        return false;
    }
    if (silenceLimitMs_ == 0) return backend_->WaitForData(minBytes, expectBytes, timeoutMs);
    // Wait in pieces that end where the silence limit would: a piece that ends
    // with part of a reply queued moves the limit on.
    platform::Clock& clock = platform::GetClock();
    const uint32_t t0 = clock.TickMs();
    for (bool first = true;; first = false) {
        const uint32_t spent = clock.TickMs() - t0;
        if (!first && spent >= timeoutMs) return false;
        const uint32_t left = first ? timeoutMs : timeoutMs - spent;
        uint32_t allowed = left;
        if (!WithinSilence(left, &allowed)) return false;
        const uint32_t before = clock.TickMs();
        if (backend_->WaitForData(minBytes, expectBytes, allowed)) return true;
        if (allowed == left) return false;                    // the caller's own time-out
        if (clock.TickMs() - before < allowed) return false;  // woken early: abort or hang-up
    }
}

void SerialPort::SetSilenceLimit(uint32_t limitMs) {
    silenceLimitMs_ = limitMs;
    lastReceiveTick_ = platform::GetClock().TickMs();
    queuedSeen_ = opened_ ? backend_->BytesQueued() : 0;
    wentSilent_ = false;
}

bool SerialPort::WithinSilence(uint32_t timeoutMs, uint32_t* allowed) {
    *allowed = timeoutMs;
    if (silenceLimitMs_ == 0) return true;
    const uint32_t now = platform::GetClock().TickMs();
    // Bytes that arrived but are not read yet (half a reply) count as life too.
    const size_t queued = opened_ ? backend_->BytesQueued() : 0;
    if (queued > queuedSeen_) lastReceiveTick_ = now;
    queuedSeen_ = queued;
    const uint32_t quiet = now - lastReceiveTick_;
    if (quiet >= silenceLimitMs_) {
        wentSilent_ = true;
        return false;
    }
    const uint32_t left = silenceLimitMs_ - quiet;
    if (left < timeoutMs) *allowed = left;
    return true;
}

bool SerialPort::WaitForByte(uint32_t timeoutMs, size_t expectBytes) {
    return WaitQueued(1, expectBytes, timeoutMs);
}

uint32_t SerialPort::CharTimeMs(uint32_t chars) const {
    if (baud_ == 0) return 1;
    const uint64_t bits = uint64_t{chars} * 11 * 1000;
    const uint64_t ms = (bits + baud_ - 1) / baud_;
    return ms < 1 ? 1 : static_cast<uint32_t>(ms);
}

bool SerialPort::PurgeRx() {
    if (opened_ && backend_->PurgeRx()) return true;
    Trace("Failed in call to PurgeComm\n");
    return false;
}

bool SerialPort::PurgeTx() {
    if (opened_ && backend_->PurgeTx()) return true;
    Trace("Failed in call to PurgeComm\n");
    return false;
}

bool SerialPort::Purge() {
    return PurgeRx() || PurgeTx();
}

void SerialPort::Abort() {
    std::lock_guard<std::mutex> lock(abortMutex_);
    if (backend_) backend_->Abort();
}
