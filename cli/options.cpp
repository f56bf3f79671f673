#include "options.h"

#include <cctype>
#include <cstdlib>

#include "link.h"
#include "platform/serialbackend.h"
#include "status.h"

namespace cli {

namespace {

constexpr const char* kParityNames[] = {"none", "odd", "even", "mark", "space"};

bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

void AddPortOptions(CLI::App* command, PortOptions& options, bool portRequired) {
    CLI::Option* port =
        command->add_option("--port,-p", options.port,
                            "serial port: COMn or n (/dev/ttyS{n-1}), a device name or a path "
                            "(see `stbupgrade ports`)");
    if (portRequired) port->required();
    command->add_option("--baud,-b", options.baud, "line rate in bits per second")
        ->capture_default_str()
        ->check(CLI::Range(1u, 4000000u));
    command->add_option("--parity", options.parity, "parity: none, odd, even, mark or space")
        ->capture_default_str()
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}, CLI::ignore_case));
    command->add_flag("--slave", options.slave,
                      "the box is of the slave family (6604C, 6604E): handshake with comtest");
}

bool ResolveDevice(const std::string& port, std::string* device, std::string* error) {
    std::string number;
    if (port.size() > 3 && (port[0] == 'C' || port[0] == 'c') &&
        (port[1] == 'O' || port[1] == 'o') && (port[2] == 'M' || port[2] == 'm')) {
        number = port.substr(3);
        if (!AllDigits(number)) number = "x";
    } else if (AllDigits(port)) {
        number = port;
    }
    if (!number.empty()) {
        const long n =
            AllDigits(number) && number.size() < 6 ? std::strtol(number.c_str(), nullptr, 10) : 0;
        if (n < 1) {
            *error =
                "port " + port + " is not a valid COM port: use COM1 or higher, or a device path";
            return false;
        }
        *device = platform::DevicePathForPort(static_cast<int>(n));
        return true;
    }
    if (port.empty()) {
        *error = "no serial port given: use --port (see `stbupgrade ports`)";
        return false;
    }
    *device = port.find('/') == std::string::npos ? "/dev/" + port : port;
    return true;
}

int ParityCode(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < 5; ++i) {
        if (lower == kParityNames[i]) return i;
    }
    return -1;
}

const char* ParityName(int code) {
    return code >= 0 && code < 5 ? kParityNames[code] : "unknown";
}

UpgradeStatus OpenPortWithOptions(const PortOptions& options, std::string* device,
                                  std::string* reason) {
    SetSlaveTarget(options.slave ? 1 : 0);
    if (!ResolveDevice(options.port, device, reason)) return 2;
    const int parity = ParityCode(options.parity);
    if (parity < 0) {
        *reason = "parity " + options.parity + " is unknown: use none, odd, even, mark or space";
        return 2;
    }
    const UpgradeStatus status = OpenPort(*device, options.baud, parity, 1);
    if (status != 0) *reason = LastOpenPortError();
    return status;
}

std::string StatusLine(UpgradeStatus code) {
    const char* text = StatusText(code);
    std::string line = text != nullptr ? text : "Unknown error";
    return line + " (code " + std::to_string(code) + ")";
}

}  // namespace cli
