#include "PortChoice.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "link.h"

namespace {

// Longer numbers are typing mistakes, not ports.
constexpr size_t kMaxComDigits = 5;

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
    const bool comPrefix = text.size() > 3 && strncasecmp(text.c_str(), "COM", 3) == 0;
    const std::string number = comPrefix ? text.substr(3) : AllDigits(text) ? text : "";
    if (!number.empty()) {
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
    choice->device = text.find('/') == std::string::npos ? "/dev/" + text : text;
    return true;
}

void ApplyPortChoice(const PortChoice& choice, SerialSettings& settings) {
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
