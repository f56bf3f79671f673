/*
 * Adds the shared port and line options to a CLI11 command and turns their values into an open
 * library port. OpenPortWithOptions sets the box family first, then resolves the port text to a
 * device path, maps the parity name to its numeric code, and opens the port. Any failure returns a
 * status and fills *reason. StatusLine formats a status code for display.
 */
#include "options.h"

#include <cstdlib>

#include "PortChoice.h"
#include "link.h"
#include "parity.h"
#include "status.h"

namespace cli {

void AddPortOptions(CLI::App* command, PortOptions& options, bool portRequired) {
    // TakeLast leaves only the last value in options.port, while the each() callback appends every
    // value to options.ports. For example, "--port a --port b" gives port "b" and ports {a, b}.
    CLI::Option* port =
        command->add_option("--port,-p", options.port,
                            "serial port: COMn or n (/dev/ttyS{n-1}), a device name or a path "
                            "(see `stbupgrade ports`); repeat it, or give `all` for every USB "
                            "serial adapter, to work on several boxes at once");
    // Several ports run one worker each; the worker sees one.
    port->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->each([&options](const std::string& value) { options.ports.push_back(value); });
    // Commands that pass false may run with no port given; options.port then stays empty.
    if (portRequired) port->required();
    // The range check rejects 0 and anything above 4000000 at parse time.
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
    PortChoice choice;
    if (!ParsePortText(port, &choice, error)) return false;
    *device = choice.comNumber > 0 ? PortDevicePath(choice.comNumber) : choice.device;
    return true;
}

int ParityCode(const std::string& name) {
    Parity parity;
    // An unknown name gives -1 rather than a Parity value.
    return ::ParityFromName(name, &parity) ? static_cast<int>(parity) : -1;
}

const char* ParityName(int code) {
    return ::ParityName(static_cast<Parity>(code));
}

UpgradeStatus OpenPortWithOptions(const PortOptions& options, std::string* device,
                                  std::string* reason) {
    // The family is set before anything can fail, so it holds even when the open fails.
    SetSlaveTarget(options.slave ? 1 : 0);
    if (!ResolveDevice(options.port, device, reason)) return STATUS_CANNOT_CONNECT_PORT;
    const int parity = ParityCode(options.parity);
    // This check also covers names that never went through the command line check, such as the
    // struct's default.
    if (parity < 0) {
        *reason = "parity " + options.parity + " is unknown: use none, odd, even, mark or space";
        return STATUS_CANNOT_CONNECT_PORT;
    }
    const UpgradeStatus status = OpenPort(*device, options.baud, parity, 1);
    // *reason is written only on failure and is left untouched on success.
    if (status != STATUS_SUCCESS) *reason = LastOpenPortError();
    return status;
}

std::string StatusLine(UpgradeStatus code) {
    const char* text = StatusText(code);
    // A code with no text still gets a readable line, e.g. "Unknown error (code 99)".
    std::string line = text != nullptr ? text : "Unknown error";
    return line + " (code " + std::to_string(code) + ")";
}

}  // namespace cli
