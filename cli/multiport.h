// Many ports in one command: --port given several times or "all", --repeat
// for box after box, --json-lines. The command re-runs itself once per port
// (the library's state is process-wide) and this process only draws.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "options.h"

namespace cli {

struct MultiOptions {
    bool jsonLines = false;
    bool repeat = false;
    double repeatGap = -1;  // seconds; < 0: wait for Enter (a line on stdin)
    // Hidden: set by the parent on each worker's command line.
    bool worker = false;
    int box = 0;              // the box's number in a repeat run
    bool waitForBox = false;  // sync until a box answers, without the attempt limit
    int64_t runStartMs = 0;   // the parent's start (ms since the epoch): its logs stay
};

// --json-lines and the worker's hidden options.
void AddMultiPortOptions(CLI::App* command, MultiOptions& options);
// --repeat and --repeat-gap.
void AddRepeatOptions(CLI::App* command, MultiOptions& options);

// The program's own arguments, kept for the workers' command lines.
void SetProgramArguments(int argc, char** argv);

// Several ports, "all" or --repeat: this process becomes the parent of workers.
bool RunsAsParent(const PortOptions& port, const MultiOptions& multi);

// Runs `command` (already parsed) on every port, one worker process each, and
// returns the exit status: 0 when every port (every box) succeeded, else the
// status of the first failure in port order.
int RunParent(const CLI::App* command, const PortOptions& port, const MultiOptions& multi,
              bool json, bool quiet);

}  // namespace cli
