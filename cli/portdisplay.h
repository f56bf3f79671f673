// How a multi-port run looks on stderr: on a terminal one line per port,
// redrawn in place; elsewhere one line per event, prefixed with the port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cli {

struct PortRow {
    int index = 0;      // the number the operator types to choose the port; 0 none
    std::string label;  // ttyUSB0
    std::string box;    // "box 12" in a repeat run, else empty
    std::string state;  // waiting, syncing, download maincode, burning, done, failed: ...
    enum class Tone { Busy, Good, Bad, Idle } tone = Tone::Busy;
    int percent = -1;  // of the running step; -1 none
    double rate = 0;   // bytes per second; 0 unknown
    double left = -1;  // seconds; -1 unknown
};

class PortDisplay {
  public:
    virtual ~PortDisplay() = default;
    // An event that gets a line of its own where lines are not redrawn.
    virtual void EventLine(const std::string& label, const std::string& text) = 0;
    // The rows as they are now; a terminal redraws when due (force: now).
    virtual void Rows(const std::string& header, const std::vector<PortRow>& rows,
                      const std::string& footer, bool force) = 0;
    // A line of the run itself (box summaries, Ctrl-C notices): kept above the rows.
    virtual void Note(const std::string& text) = 0;
    // Rows are redrawn in place (a terminal), so the caller should wake to refresh rates.
    virtual bool Redraws() const = 0;
    // Leaves the last rows on screen and the cursor below them.
    virtual void Close() = 0;
};

// Terminal when stderr is one (and not quiet), prefixed lines otherwise;
// quiet shows only notes.
std::unique_ptr<PortDisplay> MakePortDisplay(bool quiet);

}  // namespace cli
