/*
 * Turns what a user types as a port into a PortChoice holding either a COM number or a device
 * path, stores that choice in SerialSettings, and builds the texts that name a line or a device in
 * messages. ListPortEntries and PickUsbAdapter both start from the platform's list of present
 * ports, skip a device path already seen, and use IsUsb to tell adapters from other devices.
 * ListPortEntries also compares each device with PortDevicePath for COM1 to comCount, so a device
 * that a COM number opens is listed once, in its COM row.
 */
#include "PortChoice.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "link.h"
#include "parity.h"

namespace {

// Longer numbers are typing mistakes, not ports.
constexpr size_t kMaxComDigits = 5;

// Empty text is not a number, so an empty suffix never reads as a COM port.
bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

bool ParsePortText(const std::string& text, PortChoice* choice, std::string* error) {
    *choice = PortChoice{};
    if (text.empty()) {
        *error = "no serial port given: choose one of the ports listed by `stbupgrade ports`";
        return false;
    }
    // The size check means "COM" needs at least one more character after it; "com7" matches too,
    // because the comparison ignores case.
    const bool comPrefix = text.size() > 3 && strncasecmp(text.c_str(), "COM", 3) == 0;
    // "COM12" and "12" both give "12", and "ttyUSB0" gives "", which sends it to the device-path
    // branch; "COMx" gives "x", which then fails below.
    const std::string number = comPrefix ? text.substr(3) : AllDigits(text) ? text : "";
    if (!number.empty()) {
        // The digit limit keeps strtol far from overflow: "COM123456" has six digits, so n becomes
        // 0 and the text is rejected like "COM0".
        const long n = AllDigits(number) && number.size() <= kMaxComDigits
                           ? std::strtol(number.c_str(), nullptr, 10)
                           : 0;
        if (n < 1) {
            *error =
                "port " + text + " is not a valid COM port: use COM1 or higher, or a device path";
            return false;
        }
        choice->comNumber = static_cast<int>(n);
        return true;
    }
    // "ttyUSB0" becomes "/dev/ttyUSB0", while "./ttyUSB0" or "/dev/pts/3" is kept as typed.
    choice->device = text.find('/') == std::string::npos ? "/dev/" + text : text;
    return true;
}

void ApplyPortChoice(const PortChoice& choice, SerialSettings& settings) {
    // Device is cleared for a COM number because DevicePathOf prefers a non-empty Device over
    // Port; for a path, Port is left as it was, since Device then wins.
    if (choice.comNumber > 0) {
        settings.Port = choice.comNumber;
        settings.Device.clear();
    } else {
        settings.Device = choice.device;
    }
}

std::string DevicePathOf(const SerialSettings& settings) {
    return settings.Device.empty() ? PortDevicePath(settings.Port) : settings.Device;
}

std::string DescribeLine(const SerialSettings& settings) {
    std::string line = DevicePathOf(settings);
    // The COM suffix appears only when the path came from Port.
    if (settings.Device.empty()) line += " (COM" + std::to_string(settings.Port) + ")";
    Parity parity;
    // A parity code that ParityFromCode does not know is printed as its raw number.
    const bool known = ParityFromCode(settings.Parity, &parity);
    return line + " at " + std::to_string(settings.Baud) + " baud, parity " +
           (known ? ParityName(parity) : std::to_string(settings.Parity));
}

std::string DescribePort(const platform::SerialPortInfo& info) {
    std::string text = info.manufacturer;
    // The space is added only when a manufacturer came first, so a product alone has no leading
    // blank.
    if (!info.product.empty()) text += (text.empty() ? "" : " ") + info.product;
    if (text.empty() && !info.vendorId.empty())
        text = "USB " + info.vendorId + ":" + info.productId;
    // Falls back to driver, then kind; a serial number is appended to whichever text was chosen.
    if (text.empty()) text = info.driver.empty() ? info.kind : info.driver;
    if (!info.serial.empty()) text += ", serial " + info.serial;
    return text;
}

namespace {

bool IsUsb(const platform::SerialPortInfo& info) {
    // Counts as USB when it reports a vendor id or its kind starts with "usb".
    return !info.vendorId.empty() || info.kind.rfind("usb", 0) == 0;
}

}  // namespace

std::vector<PortEntry> ListPortEntries(const std::vector<platform::SerialPortInfo>& present,
                                       int comCount) {
    std::map<int, const platform::SerialPortInfo*> comDevices;
    std::vector<PortEntry> usb, other;
    std::set<std::string> seen;
    for (const platform::SerialPortInfo& info : present) {
        // The first entry for a device path wins; later duplicates are dropped.
        if (!seen.insert(info.device).second) continue;
        int com = 0;
        // Stops at the first COM number that opens this device; with comCount of 0 or less, no
        // device matches.
        for (int n = 1; n <= comCount && com == 0; ++n) {
            if (info.device == PortDevicePath(n)) com = n;
        }
        if (com > 0) {
            // emplace keeps the first device found for a COM number.
            comDevices.emplace(com, &info);
            continue;
        }
        PortEntry entry;
        entry.label = info.device;
        entry.description = DescribePort(info);
        entry.choice.device = info.device;
        entry.present = true;
        (IsUsb(info) ? usb : other).push_back(std::move(entry));
    }
    // Final order is USB devices, then other devices, then the COM rows.
    std::vector<PortEntry> entries = std::move(usb);
    for (PortEntry& entry : other) entries.push_back(std::move(entry));
    // Every COM number gets a row even when nothing is present for it; such rows keep present
    // false and an empty description.
    for (int n = 1; n <= comCount; ++n) {
        PortEntry entry;
        entry.label = "COM" + std::to_string(n);
        entry.choice.comNumber = n;
        const auto found = comDevices.find(n);
        if (found != comDevices.end()) {
            entry.label += " (" + found->second->device + ")";
            entry.description = DescribePort(*found->second);
            entry.present = true;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

AdapterPick PickUsbAdapter(const std::vector<platform::SerialPortInfo>& ports) {
    AdapterPick pick;
    std::set<std::string> seen;
    for (const platform::SerialPortInfo& port : ports) {
        // Non-USB ports and repeated paths are skipped, so devices and descriptions stay
        // index-aligned.
        if (!IsUsb(port) || !seen.insert(port.device).second) continue;
        pick.devices.push_back(port.device);
        pick.descriptions.push_back(DescribePort(port));
    }
    return pick;
}
