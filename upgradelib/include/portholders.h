// Other programs that can garble a handshake: processes that hold the same
// serial device open, and services known to probe serial adapters.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct ProcessInfo {
    pid_t pid = 0;
    std::string command;  // the name in /proc/PID/comm
};

// Processes other than this one with `device` open (compared after resolving
// links, so /dev/serial/by-id/... finds holders of /dev/ttyUSB0). A process
// whose descriptors this user may not read (another user's, root's) is missed.
std::vector<ProcessInfo> FindDeviceHolders(const std::string& device,
                                           const std::string& procRoot = "/proc");

// Running services that grab or probe serial adapters (ModemManager, brltty).
// Their names in /proc/PID/comm are readable by every user.
std::vector<ProcessInfo> FindPortProbers(const std::string& procRoot = "/proc");

}  // namespace platform
