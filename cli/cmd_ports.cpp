// stbupgrade ports: list the serial devices present.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "jsondoc.h"
#include "registry.h"
#include "serialports.h"
#include "sessioncli.h"

namespace {

// Lists the devices once and prints either one JSON document or plain text. An empty list is not
// an error in either mode (JSON gives an empty ports array, text a hint), and every path returns
// kExitOk.
int RunPorts(bool json) {
    const std::vector<platform::SerialPortInfo> ports = platform::ListSerialPorts();
    if (json) {
        using cli::json::TextOrNull;
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : ports) {
            // Optional text fields go through TextOrNull; device, kind and the by-id links are
            // written as they are.
            list.push_back({{"device", p.device},
                            {"kind", p.kind},
                            {"driver", TextOrNull(p.driver)},
                            {"vendorId", TextOrNull(p.vendorId)},
                            {"productId", TextOrNull(p.productId)},
                            {"manufacturer", TextOrNull(p.manufacturer)},
                            {"product", TextOrNull(p.product)},
                            {"serial", TextOrNull(p.serial)},
                            {"byId", p.byIdLinks}});
        }
        nlohmann::json out = cli::json::Success();
        out["ports"] = list;
        cli::PrintJson(out);
        return cli::kExitOk;
    }
    if (ports.empty()) {
        std::printf(
            "No serial devices found. Plug in the USB serial adapter, or check that the "
            "driver is loaded (dmesg).\n");
        return cli::kExitOk;
    }
    for (const auto& p : ports) {
        std::string line = p.device + "  " + p.kind;
        // The vendor:product pair is added only when a vendor id exists, and the driver in
        // parentheses only when there is none. A device with no ids but with a driver therefore
        // ends in "  (driver)".
        if (!p.vendorId.empty()) line += "  " + p.vendorId + ":" + p.productId;
        if (!p.manufacturer.empty()) line += "  " + p.manufacturer;
        if (!p.product.empty()) line += "  " + p.product;
        if (!p.serial.empty()) line += "  serial " + p.serial;
        if (p.vendorId.empty() && !p.driver.empty()) line += "  (" + p.driver + ")";
        std::printf("%s\n", line.c_str());
        // Each by-id link goes on its own indented line under its device.
        for (const auto& link : p.byIdLinks) std::printf("    %s\n", link.c_str());
    }
    return cli::kExitOk;
}

void SetupPorts(CLI::App& app, int& exitCode) {
    // The flag lives in a shared_ptr that the callback captures by value, so it outlives
    // SetupPorts and is read only when the subcommand runs after parsing. exitCode is captured by
    // reference and must outlive the parse.
    auto json = std::make_shared<bool>(false);
    CLI::App* cmd = app.add_subcommand("ports", "list the serial devices present");
    cmd->add_flag("--json", *json, "print the list as JSON");
    cmd->callback([json, &exitCode] { exitCode = RunPorts(*json); });
}

const cli::RegisterCommand kRegisterPorts(10, SetupPorts);

}  // namespace
