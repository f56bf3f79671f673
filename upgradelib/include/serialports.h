// The serial devices present, with their USB identity where known.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct SerialPortInfo {
    std::string device;               // /dev/ttyUSB0
    std::string kind;                 // "uart", "usb-serial", "usb-acm", "other"
    std::string driver;               // kernel driver name, if known
    std::string vendorId, productId;  // USB ids as 4 hex digits, empty if not USB
    std::string manufacturer, product, serial;
    std::vector<std::string> byIdLinks;  // /dev/serial/by-id/... links to this device
};

// sysRoot and devRoot exist for tests with a fake tree; defaults are the live system.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysRoot = "/sys",
                                            const std::string& devRoot = "/dev");

}  // namespace platform
