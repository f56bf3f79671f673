// What the user types as a port, read the same way by every front end.
#pragma once

#include <string>
#include <vector>

#include "Settings.h"
#include "serialports.h"

struct PortChoice {
    int comNumber = 0;   // > 0: COM port n, opened as /dev/ttyS{n-1}
    std::string device;  // otherwise a device path
};

// "COMn" (any case) or a bare number n >= 1 is COM port n; a name without a
// slash is a device under /dev ("ttyUSB0"); anything else is a path as given.
// False with *error saying what to type instead.
bool ParsePortText(const std::string& text, PortChoice* choice, std::string* error);

// A COM number goes to Port (and clears Device), anything else to Device.
void ApplyPortChoice(const PortChoice& choice, SerialSettings& settings);

// The device the settings open: Device, or the path of COM port Port.
std::string DevicePathOf(const SerialSettings& settings);

// The line as messages name it: "/dev/ttyS0 (COM1) at 115200 baud, parity even".
std::string DescribeLine(const SerialSettings& settings);

// One row of a port list: a device present, or a COM port.
struct PortEntry {
    std::string label;        // "/dev/ttyUSB0", "COM1", or "COM1 (/dev/ttyS0)" when present
    std::string description;  // what the device is; empty for a COM port not present
    PortChoice choice;        // what choosing the row stores
    bool present = false;
};

// Every device once: USB adapters first, then other devices that no COM number
// opens, then COM1 to COMcomCount, those present named with their device.
std::vector<PortEntry> ListPortEntries(const std::vector<platform::SerialPortInfo>& present,
                                       int comCount);

// A readable one-line description of a device ("FTDI FT232R USB UART, serial A10K").
std::string DescribePort(const platform::SerialPortInfo& info);

// The USB serial adapters among the ports present (built-in UARTs are left
// out): a front that was given no port uses the one adapter when there is
// exactly one, and lists them otherwise.
struct AdapterPick {
    std::vector<std::string> devices;       // /dev/ttyUSB0, ...
    std::vector<std::string> descriptions;  // DescribePort of each
};
AdapterPick PickUsbAdapter(const std::vector<platform::SerialPortInfo>& ports);
