// Port and line options shared by every command that talks to a box.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "types.h"

namespace cli {

struct PortOptions {
    std::string port;                // COMn, n, a device name or a path (the last --port given)
    std::vector<std::string> ports;  // every --port given, in order ("all" as typed)
    uint32_t baud = 115200;
    std::string parity = "even";
    bool slave = false;
};

// Adds --port, --baud, --parity and --slave; the struct's values are the defaults.
void AddPortOptions(CLI::App* command, PortOptions& options, bool portRequired = true);

// "COM3" or "3" gives /dev/ttyS2, "ttyUSB0" gives /dev/ttyUSB0, a path stays as is.
bool ResolveDevice(const std::string& port, std::string* device, std::string* error);

// The stored code of a Parity (parity.h) by name; -1 for an unknown name.
int ParityCode(const std::string& name);
const char* ParityName(int code);

// Sets the target family and opens the library's port. On failure returns the
// status (2) and puts the reason (device, cause, remedy) in *reason.
UpgradeStatus OpenPortWithOptions(const PortOptions& options, std::string* device,
                                  std::string* reason);

// "Target not connect or target is error status! (code 7)".
std::string StatusLine(UpgradeStatus code);

}  // namespace cli
