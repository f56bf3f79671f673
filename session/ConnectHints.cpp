/*
 * Builds warning lines about other processes that can disturb a serial port. These are processes
 * holding the device open, a search skipped for pseudo-terminals, and running services known to
 * probe adapters. Each warning carries a remedy.
 */
#include "ConnectHints.h"

#include <limits.h>
#include <stdlib.h>

#include "portholders.h"

namespace {

// The far side of a pseudo-terminal is a program by design (a simulated box),
// not an intruder on a serial line.
bool IsPseudoTerminal(const std::string& device) {
    char resolved[PATH_MAX];
    // Symlinks are resolved first, so a link to a pseudo-terminal counts as one. If realpath
    // fails, the name is checked as given.
    const std::string path = realpath(device.c_str(), resolved) ? resolved : device;
    return path.rfind("/dev/pts/", 0) == 0;
}

}  // namespace

std::vector<std::string> PortHolderWarnings(const std::string& device,
                                            const std::string& procRoot) {
    std::vector<std::string> lines;
    std::vector<platform::ProcessInfo> holders;
    // Holders are searched only for devices that are not pseudo-terminals; probers are listed
    // either way.
    if (!IsPseudoTerminal(device)) holders = platform::FindDeviceHolders(device, procRoot);
    for (const platform::ProcessInfo& holder : holders) {
        lines.push_back("warning: " + device + " is also open in " + holder.command + " (PID " +
                        std::to_string(holder.pid) +
                        "); what it reads or writes garbles the handshake: close that program "
                        "and run again");
    }
    for (const platform::ProcessInfo& prober : platform::FindPortProbers(procRoot)) {
        std::string line = "warning: " + prober.command + " is running (PID " +
                           std::to_string(prober.pid) + ") and may probe or claim " + device;
        // ModemManager also gets the udev alternative; any other prober is told to stop or have
        // its package removed.
        if (prober.command == "ModemManager")
            line +=
                ": stop it (sudo systemctl stop ModemManager) or tell it to leave the adapter "
                "alone with the udev rule ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
        else
            line += ": stop it (sudo systemctl stop " + prober.command + ") or remove its package";
        lines.push_back(line);
    }
    return lines;
}
