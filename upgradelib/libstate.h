// The library's process-wide state and its log plumbing: private to the
// library and its tests.
#pragma once

#include <cstdint>
#include <string>

#include "link.h"
#include "serial.h"
#include "types.h"

// The process-wide state named by the protocol: one place, reset only by tests.
struct LibraryState {
    SerialPort port;
    uint32_t protocolVersion = 0;
    LogCallback log = nullptr;
    DataProgressCallback dataProgress = nullptr;
    int32_t slaveTarget = 0;
    uint32_t commandSeq = 0;
    uint8_t resendCounter = 0;
    std::string transferCache;  // empty: every transfer compresses
};
LibraryState& Lib();
void ResetLibraryStateForTests();

// Writes a line through the installed sink; nothing happens without one.
void LibLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
