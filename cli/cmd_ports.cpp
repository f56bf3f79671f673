// stbupgrade ports: list the serial devices present.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "serialports.h"
#include "registry.h"

namespace {

int RunPorts(bool json) {
    const std::vector<platform::SerialPortInfo> ports = platform::ListSerialPorts();
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : ports) {
            list.push_back({{"device", p.device},
                            {"kind", p.kind},
                            {"driver", p.driver},
                            {"vendor_id", p.vendorId},
                            {"product_id", p.productId},
                            {"manufacturer", p.manufacturer},
                            {"product", p.product},
                            {"serial", p.serial},
                            {"by_id", p.byIdLinks}});
        }
        std::printf("%s\n", list.dump(2).c_str());
        return 0;
    }
    if (ports.empty()) {
        std::printf(
            "No serial devices found. Plug in the USB serial adapter, or check that the "
            "driver is loaded (dmesg).\n");
        return 0;
    }
    for (const auto& p : ports) {
        std::string line = p.device + "  " + p.kind;
        if (!p.vendorId.empty()) line += "  " + p.vendorId + ":" + p.productId;
        if (!p.manufacturer.empty()) line += "  " + p.manufacturer;
        if (!p.product.empty()) line += "  " + p.product;
        if (!p.serial.empty()) line += "  serial " + p.serial;
        if (p.vendorId.empty() && !p.driver.empty()) line += "  (" + p.driver + ")";
        std::printf("%s\n", line.c_str());
        for (const auto& link : p.byIdLinks) std::printf("    %s\n", link.c_str());
    }
    return 0;
}

void SetupPorts(CLI::App& app, int& exitCode) {
    auto json = std::make_shared<bool>(false);
    CLI::App* cmd = app.add_subcommand("ports", "list the serial devices present");
    cmd->add_flag("--json", *json, "print the list as JSON");
    cmd->callback([json, &exitCode] { exitCode = RunPorts(*json); });
}

const cli::RegisterCommand kRegisterPorts(10, SetupPorts);

}  // namespace
