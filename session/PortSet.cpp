#include "PortSet.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "PortChoice.h"
#include "link.h"

namespace {

namespace fs = std::filesystem;

// Links (by-id, a symlink to a pty) and the device itself compare equal, also
// while the device is missing (an adapter not plugged in yet).
std::string Identity(const std::string& device) {
    std::unique_ptr<char, decltype(&free)> real(realpath(device.c_str(), nullptr), &free);
    if (real) return real.get();
    fs::path path(device);
    std::error_code ec;
    for (int hop = 0; hop < 16 && fs::is_symlink(path, ec); ++hop) {
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path.lexically_normal().string();
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string PortLabel(const std::string& device) {
    std::string path = device;
    // A by-id name is long and says little on a line; its target is short.
    if (StartsWith(path, "/dev/serial/")) path = Identity(path);
    if (StartsWith(path, "/dev/") && path.size() > 5) return path.substr(5);
    const std::string name = fs::path(path).filename().string();
    return name.empty() ? path : name;
}

bool ExpandPorts(const std::vector<std::string>& texts,
                 const std::vector<platform::SerialPortInfo>& present, std::vector<RunPort>* ports,
                 std::string* error) {
    ports->clear();
    std::vector<std::string> seen;  // identities, in the order of *ports
    // A port that "all" finds again is already in the list; twice by name is a mistake.
    auto add = [&](const std::string& text, const std::string& device, bool fromAll) {
        const std::string id = Identity(device);
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] != id) continue;
            if (fromAll) return true;
            *error = "port " + text + " is the same device as " + (*ports)[i].text + " (" + id +
                     "): give each port once";
            return false;
        }
        seen.push_back(id);
        ports->push_back({text, device, PortLabel(device)});
        return true;
    };
    for (const std::string& text : texts) {
        if (text == kAllPorts) {
            // The adapters a run without --port would choose from.
            const AdapterPick adapters = PickUsbAdapter(present);
            for (const std::string& device : adapters.devices) {
                if (!add(device, device, true)) return false;
            }
            if (adapters.devices.empty()) {
                *error =
                    "--port all found no USB serial adapter. Plug the adapters in (`stbupgrade "
                    "ports` lists what is present) or name the ports with --port.";
                return false;
            }
            continue;
        }
        PortChoice choice;
        if (!ParsePortText(text, &choice, error)) return false;
        const std::string device =
            choice.comNumber > 0 ? PortDevicePath(choice.comNumber) : choice.device;
        if (!add(text, device, false)) return false;
    }
    return true;
}

namespace {

// "{key}" in path becomes value; without it and with insert set, "-value" goes
// before the extension.
std::string WithValueInName(const std::string& path, const std::string& placeholder,
                            const std::string& value, bool insert) {
    std::string out = path;
    size_t at = out.find(placeholder);
    if (at != std::string::npos) {
        while (at != std::string::npos) {
            out.replace(at, placeholder.size(), value);
            at = out.find(placeholder, at + value.size());
        }
        return out;
    }
    if (!insert) return out;
    const fs::path p(path);
    const std::string stem = p.stem().string();
    const std::string file = (stem.empty() ? p.filename().string() : stem) + "-" + value +
                             (stem.empty() ? "" : p.extension().string());
    return (p.parent_path() / file).string();
}

}  // namespace

std::string PortFileName(const std::string& path, const std::string& label, bool insert) {
    std::string name = label;
    for (char& c : name) {
        if (c == '/') c = '-';
    }
    return WithValueInName(path, "{port}", name, insert);
}

std::string BoxFileName(const std::string& path, int box) {
    return WithValueInName(path, "{box}", "box" + std::to_string(box), true);
}
