// Several ports in one command: every --port given, "all" for every USB serial
// adapter present, each device once, with a short name for lines and files.
#pragma once

#include <string>
#include <vector>

#include "serialports.h"

struct RunPort {
    std::string text;    // what the user typed ("ttyUSB0", "COM3", "all" expanded)
    std::string device;  // the path opened: /dev/ttyUSB0
    std::string label;   // short name for lines: ttyUSB0, pts/3
};

// The word that stands for every USB serial adapter present.
constexpr const char* kAllPorts = "all";

// Expands texts in order ("all" becomes every USB serial adapter in `present`
// that PickUsbAdapter would choose from, in the listing's order). False with
// *error when a text is not a port, when "all" finds no adapter, or when two
// texts name one device (by path or link); an adapter that "all" finds again
// after its own --port is taken once.
bool ExpandPorts(const std::vector<std::string>& texts,
                 const std::vector<platform::SerialPortInfo>& present, std::vector<RunPort>* ports,
                 std::string* error);

// ttyUSB0 for /dev/ttyUSB0, pts/3 for /dev/pts/3, the target's name for a
// /dev/serial/by-id link, the file name for any other path.
std::string PortLabel(const std::string& device);

// OUTFILE for one port: "{port}" becomes the label (with '/' as '-'); without
// the placeholder and with insert set, "-label" goes before the extension
// (dump.bin -> dump-ttyUSB0.bin).
std::string PortFileName(const std::string& path, const std::string& label, bool insert);
// The same for the box's number in a repeat run: "{box}" becomes box3, else
// "-box3" goes before the extension (run.log -> run-box3.log).
std::string BoxFileName(const std::string& path, int box);
