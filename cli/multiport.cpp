/*
 * Runs a subcommand as a parent over several ports, or box after box. It rebuilds the user's
 * command line for each worker, hands the plan to RunPorts, and reports the outcome as a summary
 * document, a table and failure lines on stderr. The exit status is that of the first failing box
 * in port order. SetProgramArguments must run before RunParent, because WorkerArguments reads the
 * saved arguments.
 */
#include "multiport.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Outcome.h"
#include "PortChoice.h"
#include "PortSet.h"
#include "jsondoc.h"
#include "jsonlines.h"
#include "portdisplay.h"
#include "portrunner.h"
#include "serialports.h"
#include "sessioncli.h"
#include "status.h"

namespace cli {

namespace {

std::vector<std::string>& ProgramArguments() {
    // Filled by SetProgramArguments, without the program name.
    static std::vector<std::string> args;
    return args;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The worker's command line: the user's, without the ports and the options
// only the parent acts on, with the worker's own options right after the
// subcommand (before any "--", after which everything is positional).
std::vector<std::string> WorkerArguments(const std::string& command, size_t* insertAt,
                                         std::string* logFile) {
    // Everything up to and including the first argument equal to the subcommand is copied. After
    // it come the three worker flags, and insertAt is set to the index just after them. Inside the
    // subcommand, ports, --repeat-gap and the JSON and repeat flags are dropped, and a --log-file
    // value is captured instead of copied. For example, "upgrade -p a -p b --json fw.bin" becomes
    // "upgrade --worker --json-lines --json fw.bin" with insertAt 4.
    const std::vector<std::string>& args = ProgramArguments();
    std::vector<std::string> out;
    bool inCommand = false, positional = false;
    *insertAt = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!inCommand || positional) {
            out.push_back(a);
            if (!inCommand && a == command) {
                inCommand = true;
                out.insert(out.end(), {"--worker", "--json-lines", "--json"});
                *insertAt = out.size();
            }
            continue;
        }
        if (a == "--") {
            positional = true;
            out.push_back(a);
        } else if (a == "--log-file") {
            // Each worker gets a name of its own.
            if (i + 1 < args.size()) *logFile = args[++i];
        } else if (StartsWith(a, "--log-file=")) {
            *logFile = a.substr(std::string("--log-file=").size());
        } else if (a == "--port" || a == "-p" || a == "--repeat-gap") {
            // If the flag is the last argument, i passes the end of the list and the loop stops.
            ++i;  // and its value
        } else if (StartsWith(a, "--port=") || StartsWith(a, "--repeat-gap=") ||
                   (StartsWith(a, "-p") && a.size() > 2)) {
        } else if (a != "--repeat" && a != "--json-lines" && a != "--json") {
            out.push_back(a);
        }
    }
    return out;
}

const BoxResult* FirstFailure(const RunOutcome& outcome) {
    // Boxes are searched in the order RunPorts returned them, which ReportFailures calls port
    // order.
    for (const BoxResult& r : outcome.boxes) {
        if (r.exit != kExitOk) return &r;
    }
    return nullptr;
}

int ExitStatus(const RunOutcome& outcome) {
    // An empty run that was not interrupted counts as ok.
    if (const BoxResult* failed = FirstFailure(outcome)) return failed->exit;
    // A repeat run stopped before its first box flashed nothing.
    return outcome.boxes.empty() && outcome.interrupted ? kExitCancelled : kExitOk;
}

std::string StatusColumn(const BoxResult& r) {
    return r.exit == kExitOk ? ResultLine(STATUS_SUCCESS) : ErrorLine(r.error);
}

std::string ResultWord(int exit) {
    // Any exit status not listed here is reported as "failed".
    switch (exit) {
        case kExitOk:
            return "ok";
        case kExitRefused:
            return "refused";
        case kExitNoConnect:
            return "no connect";
        case kExitCancelled:
            return "cancelled";
        case kExitVerifyMismatch:
            return "differs";
        default:
            return "failed";
    }
}

nlohmann::json ResultsJson(const RunOutcome& outcome) {
    nlohmann::json results = nlohmann::json::array();
    for (const BoxResult& r : outcome.boxes) {
        // The label is null whenever the port is null. "result" carries the worker's own document
        // unchanged.
        results.push_back({{"port", json::TextOrNull(r.device)},
                           {"label", json::TextOrNull(r.device.empty() ? "" : r.label)},
                           {"box", r.box},
                           {"ok", r.exit == kExitOk},
                           {"error", r.error},
                           {"exit", r.exit},
                           {"endState", r.endState},
                           {"verified", r.verified},
                           {"outcome", json::TextOrNull(r.outcome)},
                           {"seconds", r.seconds},
                           {"bytes", r.bytes},
                           {"log", r.log.empty() ? nlohmann::json() : nlohmann::json(r.log)},
                           {"peakMemoryKiB", r.peakMemoryKiB},
                           {"cpuSeconds", r.cpuSeconds},
                           {"result", r.document}});
    }
    return results;
}

int StdoutColumns() {
    winsize size{};
    // Returns 0 when stdout is not a terminal or reports no width, and PrintTable then cuts
    // nothing.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;  // not a terminal: nothing is cut
}

void PrintTable(const RunPlan& plan, const RunOutcome& outcome) {
    struct Line {
        std::string box, port, result, state, status, time, bytes, log;
    };
    // state: what happened to the box, in the words of the session's outcome.
    std::vector<Line> lines = {
        {"box", "port", "result", "state", "status", "time", "bytes", "log"}};
    for (const BoxResult& r : outcome.boxes) {
        lines.push_back({std::to_string(r.box), r.label, ResultWord(r.exit),
                         r.endState + (r.verified ? ", verified" : ""), StatusColumn(r),
                         BoxSeconds(r.seconds), FormatBytes(static_cast<double>(r.bytes)),
                         r.log.empty() ? "-" : r.log});
    }
    size_t box = 0, port = 0, result = 0, state = 0, status = 0, time = 0, bytes = 0, log = 0;
    for (const Line& l : lines) {
        box = std::max(box, l.box.size());
        port = std::max(port, l.port.size());
        result = std::max(result, l.result.size());
        state = std::max(state, l.state.size());
        status = std::max(status, l.status.size());
        time = std::max(time, l.time.size());
        bytes = std::max(bytes, l.bytes.size());
        log = std::max(log, l.log.size());
    }
    // On a terminal the status text gives way so that a row stays one line
    // (long log paths wrap: they are the last column).
    const int columns = StdoutColumns();
    // The width of every column except status, with the two-space gaps; log counts at most 12
    // because it is the last column and may wrap, and box counts only with --repeat. Status
    // shrinks to columns - 1 - others but never below 16: with 80 columns and others at 50 it
    // becomes 29, and with others at 70 it becomes 16.
    const size_t others = (plan.repeat ? box + 2 : 0) + port + 2 + result + 2 + state + 2 + 2 +
                          time + 2 + bytes + 2 + std::min<size_t>(log, 12) + 1;
    if (columns > 0 && others + status >= static_cast<size_t>(columns))
        status = std::max<size_t>(16, static_cast<size_t>(columns) - 1 - others);
    for (const Line& l : lines) {
        std::string text = l.status;
        // A text longer than its width keeps status - 3 characters plus "...", so 30 characters in
        // a width of 16 become 13 plus "...".
        if (text.size() > status) text = text.substr(0, status - 3) + "...";
        std::string row;
        if (plan.repeat) row += l.box + std::string(box - l.box.size() + 2, ' ');
        row += l.port + std::string(port - l.port.size() + 2, ' ');
        row += l.result + std::string(result - l.result.size() + 2, ' ');
        row += l.state + std::string(state - l.state.size() + 2, ' ');
        row += text + std::string(status - text.size() + 2, ' ');
        // Time and bytes are right-aligned; the other columns are left-aligned.
        row += std::string(time - l.time.size(), ' ') + l.time + "  ";
        row += std::string(bytes - l.bytes.size(), ' ') + l.bytes + "  " + l.log;
        printf("%s\n", row.c_str());
    }
    fflush(stdout);
}

// On stderr: the reason of every failure and which port the exit status is from.
void ReportFailures(const RunPlan& plan, const RunOutcome& outcome, int exit) {
    // Each line holds the box's name, its result word and its error line, then the reason when the
    // error has a string reason. A full stop is added unless the line already ends with one. The
    // outcome follows, or "The box is <state>." when there is none.
    std::vector<std::string> failed;
    for (const BoxResult& r : outcome.boxes) {
        if (r.exit == kExitOk) continue;
        const std::string& label = r.label;
        std::string name = plan.repeat ? "box " + std::to_string(r.box) + " on " + label : label;
        failed.push_back(name);
        std::string line = name + ": " + ResultWord(r.exit) + ", " + ErrorLine(r.error);
        // The reason says what failed, the outcome what that means for the box.
        if (r.error.is_object() && r.error["reason"].is_string())
            line += ": " + r.error["reason"].get<std::string>();
        // A reason that ends its own sentence needs no second full stop.
        if (line.back() != '.') line += '.';
        line += r.outcome.empty() ? " The box is " + r.endState + "." : " " + r.outcome;
        fprintf(stderr, "%s\n", line.c_str());
    }
    if (!failed.empty()) {
        std::string list;
        for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
        // The count line names the first failure, whose exit status the run returns.
        fprintf(stderr,
                "%zu of %zu %s failed: %s. Exit status %d is that of %s, the first failure in port "
                "order.\n",
                failed.size(), outcome.boxes.size(), plan.repeat ? "boxes" : "ports", list.c_str(),
                exit, failed.front().c_str());
    } else if (outcome.boxes.empty()) {
        // An empty run with no failures means the run stopped before any box.
        fprintf(stderr, "Stopped before any box was flashed.\n");
    }
    fflush(stderr);
}

// The run's one document: a line of its own with --json-lines, else with --json.
void PrintSummary(const RunPlan& plan, nlohmann::json summary) {
    // With --json-lines the summary gets an event and time like the other lines, but no port;
    // without either JSON option nothing is printed.
    if (plan.jsonLines) {
        summary["event"] = "summary";
        summary["time"] = IsoTimeNow();
        WriteJsonLine(summary);
    } else if (plan.json) {
        PrintJson(summary);
    }
}

}  // namespace

void AddMultiPortOptions(CLI::App* command, MultiOptions& options) {
    command->add_flag("--json-lines", options.jsonLines,
                      "print one JSON object per line on stdout for every event (port, step, "
                      "chunk, bytes, status; see docs/json.md), for line controllers");
    // Options in the empty group are left out of CLI11's help and of the --help-all layout.
    command->add_flag("--worker", options.worker)->group("");
    command->add_option("--box", options.box)->group("");
    command->add_flag("--wait-for-box", options.waitForBox)->group("");
    command->add_option("--run-start", options.runStartMs)->group("");
}

void AddRepeatOptions(CLI::App* command, MultiOptions& options) {
    command->add_flag("--repeat", options.repeat,
                      "box after box: when a box finishes, wait for the next one on the same "
                      "port (Enter on a terminal, a line on stdin, or --repeat-gap) and flash "
                      "it, until Ctrl-C");
    // CLI11 rejects a value outside 0 to 86400 seconds, and rejects --repeat-gap given without
    // --repeat.
    command
        ->add_option("--repeat-gap", options.repeatGap,
                     "with --repeat: wait SECONDS after a box finishes, then sync with the next "
                     "box for as long as it takes, instead of waiting for Enter")
        ->check(CLI::Range(0.0, 86400.0))
        ->needs("--repeat");
}

void SetProgramArguments(int argc, char** argv) {
    // argv[0] is skipped, so the saved list starts at the first real argument.
    ProgramArguments().assign(argv + 1, argv + argc);
}

bool RunsAsParent(const PortOptions& port, const MultiOptions& multi) {
    // A worker always runs the job itself. Otherwise the parent runs for --repeat, for more than
    // one port, or for kAllPorts; a single port without --repeat runs directly.
    if (multi.worker) return false;
    return multi.repeat || port.ports.size() > 1 ||
           std::find(port.ports.begin(), port.ports.end(), kAllPorts) != port.ports.end();
}

int RunParent(const CLI::App* command, const PortOptions& port, const MultiOptions& multi,
              bool json, bool quiet) {
    RunPlan plan;
    plan.command = command->get_name();
    plan.repeat = multi.repeat;
    plan.repeatGap = multi.repeatGap;
    plan.json = json;
    plan.jsonLines = multi.jsonLines;
    plan.quiet = quiet;

    const std::vector<platform::SerialPortInfo> present = platform::ListSerialPorts();
    std::string error;
    if (port.ports.empty()) {
        // --repeat without --port: each worker picks the port as a single run does
        // (the settings' port, or the one USB adapter present).
        plan.ports.push_back(RunPort{});
    } else if (!ExpandPorts(port.ports, present, &plan.ports, &error)) {
        // No adapter for "all" is a port that did not open; anything else a bad argument.
        const bool none =
            PickUsbAdapter(present).devices.empty() &&
            std::find(port.ports.begin(), port.ports.end(), kAllPorts) != port.ports.end();
        // An "all" request with no USB adapter present counts as no connect; any other expansion
        // failure counts as a refusal. In both cases the summary has an empty results list and the
        // error also goes to stderr.
        const int exit = none ? kExitNoConnect : kExitRefused;
        nlohmann::json summary = json::Failure(std::nullopt, error);
        summary["exit"] = exit;
        summary["command"] = plan.command;
        summary["interrupted"] = false;
        summary["results"] = nlohmann::json::array();
        PrintSummary(plan, summary);
        fprintf(stderr, "%s\n", error.c_str());
        return exit;
    }
    plan.workerArgs = WorkerArguments(plan.command, &plan.insertAt, &plan.logFile);

    const RunOutcome outcome = RunPorts(plan);
    const int exit = ExitStatus(outcome);
    const BoxResult* failed = FirstFailure(outcome);
    nlohmann::json summary = json::Success();
    // The summary error is the first failing box's error. With no failure but a non-ok exit, the
    // run stopped before any box.
    if (failed) {
        summary["ok"] = false;
        summary["error"] = failed->error;
    } else if (exit != kExitOk) {
        summary = json::Failure(std::nullopt, "stopped before any box");
    }
    summary["exit"] = exit;
    summary["command"] = plan.command;
    summary["interrupted"] = outcome.interrupted;
    summary["results"] = ResultsJson(outcome);
    PrintSummary(plan, summary);
    // The table appears only when stdout carries no JSON, keeping that output one document or one
    // line per event; failures go to stderr in every mode.
    if (!plan.json && !plan.jsonLines) PrintTable(plan, outcome);
    ReportFailures(plan, outcome, exit);
    return exit;
}

}  // namespace cli
