/*
 * Lists serial ports from a sysfs-style tree: tty class entries named ttyS, ttyUSB or ttyACM that
 * have a device link and a node under the device root. UART entries whose type reads empty or "0"
 * are dropped. Each port gets its driver name and, for the two USB kinds, USB identity strings;
 * then stable by-id symlinks are matched to ports by node name. Missing directories just yield
 * fewer ports.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "serialports.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (in) std::getline(in, line);
    // Trailing spaces are trimmed along with line endings.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

bool StartsWith(const std::string& s, const char* prefix) {
    // Searching backwards from position 0 can only match at the start.
    return s.rfind(prefix, 0) == 0;
}

// Natural order so ttyS2 comes before ttyS10.
bool NameLess(const std::string& a, const std::string& b) {
    // Example: "ttyS2" and "ttyS10" share the prefix "ttyS"; the digit tails "2" and "10" differ
    // in length, so the shorter sorts first. Different prefixes, or a name without digits, fall
    // back to plain string order.
    size_t i = a.find_first_of("0123456789"), j = b.find_first_of("0123456789");
    std::string pa = a.substr(0, i), pb = b.substr(0, j);
    if (pa != pb || i == std::string::npos || j == std::string::npos) return a < b;
    const std::string na = a.substr(i), nb = b.substr(j);
    if (na.size() != nb.size()) return na.size() < nb.size();
    return na < nb;
}

// Fills USB identity from the first ancestor of the tty's device that has idVendor.
void FillUsb(const fs::path& deviceDir, SerialPortInfo& info) {
    std::error_code ec;
    fs::path dir = fs::canonical(deviceDir, ec);
    if (ec) return;
    // Climbs at most eight levels and stops at the filesystem root; if no level has idVendor the
    // USB fields stay empty.
    for (int depth = 0; depth < 8 && dir.has_relative_path(); ++depth, dir = dir.parent_path()) {
        if (fs::exists(dir / "idVendor", ec)) {
            info.vendorId = ReadLine(dir / "idVendor");
            info.productId = ReadLine(dir / "idProduct");
            info.manufacturer = ReadLine(dir / "manufacturer");
            info.product = ReadLine(dir / "product");
            info.serial = ReadLine(dir / "serial");
            return;
        }
    }
}

// The serial core puts generic "port"/"ctrl" devices between the tty and the
// hardware; the name worth showing is the first driver above them.
std::string DriverName(const fs::path& deviceDir) {
    std::error_code ec;
    fs::path dir = fs::canonical(deviceDir, ec);
    if (ec) return {};
    // Looks at most four levels up; a level without a readable driver link is passed over.
    for (int depth = 0; depth < 4 && dir.has_relative_path(); ++depth, dir = dir.parent_path()) {
        std::error_code lec;
        const std::string name = fs::read_symlink(dir / "driver", lec).filename().string();
        if (!lec && name != "port" && name != "ctrl") return name;
    }
    return {};
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysRoot,
                                            const std::string& devRoot) {
    std::vector<SerialPortInfo> ports;
    std::error_code ec;
    const fs::path ttyClass = fs::path(sysRoot) / "class" / "tty";
    std::vector<std::string> names;
    // With the error code overload a missing tty class gives an empty loop rather than an
    // exception.
    for (const auto& entry : fs::directory_iterator(ttyClass, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end(), NameLess);

    for (const std::string& name : names) {
        const bool uart = StartsWith(name, "ttyS");
        const bool usbSerial = StartsWith(name, "ttyUSB");
        const bool acm = StartsWith(name, "ttyACM");
        if (!uart && !usbSerial && !acm) continue;
        const fs::path dir = ttyClass / name;
        // Only ports backed by hardware have a device link.
        if (!fs::exists(dir / "device", ec)) continue;
        // Legacy ttyS entries without a UART report port type 0.
        if (uart) {
            const std::string type = ReadLine(dir / "type");
            if (type.empty() || type == "0") continue;
        }
        const fs::path node = fs::path(devRoot) / name;
        if (!fs::exists(node, ec)) continue;

        SerialPortInfo info;
        info.device = node.string();
        info.kind = uart ? "uart" : usbSerial ? "usb-serial" : "usb-acm";
        info.driver = DriverName(dir / "device");
        // UARTs are not searched for USB identity.
        if (!uart) FillUsb(dir / "device", info);
        ports.push_back(std::move(info));
    }

    // Attach the stable by-id names to the devices they point at.
    const fs::path byId = fs::path(devRoot) / "serial" / "by-id";
    std::map<std::string, std::vector<std::string>> links;
    for (const auto& entry : fs::directory_iterator(byId, ec)) {
        std::error_code lec;
        fs::path target = fs::read_symlink(entry.path(), lec);
        if (lec) continue;
        // A relative target such as "../../ttyUSB0" is resolved against the by-id directory; only
        // its final name is used as the key.
        if (target.is_relative()) target = (byId / target).lexically_normal();
        links[target.filename().string()].push_back(entry.path().string());
    }
    for (SerialPortInfo& info : ports) {
        auto it = links.find(fs::path(info.device).filename().string());
        if (it == links.end()) continue;
        info.byIdLinks = it->second;
        // Sorted so the links of one port come out in a fixed order.
        std::sort(info.byIdLinks.begin(), info.byIdLinks.end());
    }
    return ports;
}

}  // namespace platform
