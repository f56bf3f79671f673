// Subcommands register themselves here so each lives in its own file.
#pragma once

#include <CLI/CLI.hpp>
#include <utility>
#include <vector>

namespace cli {

// Adds a subcommand to app; its callback stores the process exit status in exitCode.
using CommandSetup = void (*)(CLI::App& app, int& exitCode);

inline std::vector<std::pair<int, CommandSetup>>& Commands() {
    static std::vector<std::pair<int, CommandSetup>> commands;
    return commands;
}

// order: position in --help.
struct RegisterCommand {
    RegisterCommand(int order, CommandSetup setup) { Commands().emplace_back(order, setup); }
};

}  // namespace cli
