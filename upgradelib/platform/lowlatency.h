// Low latency on USB serial adapters. An FTDI adapter holds received bytes for
// up to its latency timer (16 ms by default on Linux) before handing them on;
// with one stop-and-wait reply per 1 KiB block that costs up to 16 % of the
// line. ftdi_sio drops the timer to 1 ms when asked for ASYNC_LOW_LATENCY.
#pragma once

#include <string>

namespace platform {

struct LowLatency {
    bool restore = false;  // this open turned it on: turn it off again on close
    std::string note;      // for the log: what the driver did with the request
};

// True for a USB serial converter (usbserial's ttyUSB major), where the
// request matters; UARTs and ptys have no latency timer.
bool IsUsbSerial(int fd);

// Asks the driver for low latency; never fails the open, says what happened.
LowLatency RequestLowLatency(int fd, const std::string& device);

// Puts the driver's flag back as it was before RequestLowLatency.
void RestoreLowLatency(int fd, const LowLatency& state);

}  // namespace platform
