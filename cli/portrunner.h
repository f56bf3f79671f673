// The parent of a multi-port run: one worker process per port (per box with
// --repeat), their JSON lines read and drawn, Ctrl-C passed on, results kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PortSet.h"

namespace cli {

struct RunPlan {
    std::string command;  // upgrade, verify, dump, info, probe
    // In the order given; a port with no device is the one the worker picks
    // itself (no --port given: the settings' port or the one USB adapter).
    std::vector<RunPort> ports;
    std::vector<std::string> workerArgs;  // the worker's command line without --port
    size_t insertAt = 0;                  // where each worker's --port (and --box) go
    std::string logFile;                  // --log-file as given: each box gets its own
    bool repeat = false;
    double repeatGap = -1;  // seconds; < 0: the next box when a line (Enter) comes on stdin
    bool json = false;
    bool jsonLines = false;
    bool quiet = false;
    // When the run began: the workers' log pruning leaves every log written since.
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
};

// One box: one worker's run on one port.
struct BoxResult {
    int box = 0;                // 1, 2, ... in the order the boxes started
    size_t port = 0;            // index in RunPlan::ports
    std::string device, label;  // of that port (learnt from the worker when it picked it)
    int exit = 1;               // the worker's exit status
    // null on success, else {code (null for a refusal), message, reason} as docs/json.md has it.
    nlohmann::json error;
    double seconds = 0;
    uint64_t bytes = 0;  // data moved on the line
    std::string log;     // log file, empty when none
    // What happened to the box: "done", "unchanged", "burn-failed" or "unknown"
    // (EndStateWord), and the sentence that says so (empty when not known).
    std::string endState;
    std::string outcome;
    bool verified = false;    // read back (or compared) and equal
    nlohmann::json document;  // the worker's --json document, null when none
    long peakMemoryKiB = 0;
    double cpuSeconds = 0;
};

struct RunOutcome {
    std::vector<BoxResult> boxes;  // in port order, then box order
    bool interrupted = false;      // Ctrl-C (or SIGTERM) came
};

RunOutcome RunPorts(const RunPlan& plan);

// "Burn error! (code 13)", or a refusal's message.
std::string ErrorLine(const nlohmann::json& error);
// A box's time in its line and the table: "83.4 s".
std::string BoxSeconds(double seconds);

}  // namespace cli
