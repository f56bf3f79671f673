// The rows of a multi-port run on a terminal: one per port with its box,
// state, progress, rate and time left, under a header of counts.
#include "Outcome.h"
#include "runner.h"
#include "sessioncli.h"

namespace cli {

namespace {

// A rate over less than this is noise.
constexpr double kMinRateSeconds = 0.5;

}  // namespace

// Counts ok and failed boxes from results_ by exit status and running ports by phase, builds one
// row per port from its Port state, and passes header, rows and footer to the display, which
// redraws when due unless force asks for it now.
void Runner::Refresh(bool force) {
    // Prefixed lines have no rows to draw.
    if (!display_->Redraws()) return;
    std::vector<PortRow> rows;
    int running = 0, ok = 0, failed = 0;
    for (const BoxResult& r : results_) (r.exit == kExitOk ? ok : failed)++;
    size_t waiting = 0;
    const size_t next = LongestWaiting();
    for (size_t i = 0; i < ports_.size(); ++i) {
        Port& p = ports_[i];
        if (p.phase == Phase::Running) ++running;
        if (p.operatorWait) ++waiting;
        PortRow row;
        // Numbers start at 1 and appear only when the operator chooses among several ports; 0
        // hides them.
        row.index = operatorInput_ && ports_.size() > 1 ? static_cast<int>(i) + 1 : 0;
        row.label = p.entry.label;
        if (plan_.repeat) row.box = "box " + std::to_string(p.box);
        row.state = p.state;
        if (p.operatorWait) row.state += "; next box? Enter";
        if (p.phase == Phase::Waiting && !p.operatorWait)
            row.state +=
                "; next in " +
                FormatClock(std::chrono::duration<double>(p.waitUntil - Clock::now()).count());
        if (p.phase == Phase::Running && p.burning && stopping_)
            row.state = "burning: finishes, then stops";
        row.tone = p.phase == Phase::Running ? PortRow::Tone::Busy : p.tone;
        if (p.phase == Phase::Running) {
            row.percent = p.percent;
            // The rate counts bytes since done0 over the time since rateStart: 600000 bytes more
            // after 4 s gives 150000 B/s, and 1500000 bytes still to go gives 10 s left. Under
            // half a second, or with no new bytes, rate stays 0 and left stays -1.
            const double seconds = p.rateStarted ? Since(p.rateStart) : 0;
            if (seconds >= kMinRateSeconds && p.done > p.done0) {
                row.rate = static_cast<double>(p.done - p.done0) / seconds;
                // total and done are unsigned, so this check keeps total - done from wrapping when
                // total is below done, for example while total is still 0.
                if (p.total >= p.done) row.left = static_cast<double>(p.total - p.done) / row.rate;
            }
        }
        rows.push_back(row);
    }
    std::string header = "stbupgrade " + plan_.command + " on " + std::to_string(ports_.size()) +
                         " ports: " + std::to_string(running) + " running, " + std::to_string(ok) +
                         " ok, " + std::to_string(failed) + " failed";
    header += stopping_ ? "   stopping" : "   Ctrl-C stops";
    std::string footer;
    // An index at or past ports_.size() means no port waits for Enter, so the footer stays empty.
    if (next < ports_.size()) {
        footer = "Next box connected? Enter starts " + ports_[next].entry.label;
        // The hint about row numbers appears only when the operator has more than one waiting port
        // to choose from.
        if (waiting > 1) footer += " (or type a row number first)";
        footer += "  > " + typed_;
    }
    display_->Rows(header, rows, footer, force);
}

}  // namespace cli
