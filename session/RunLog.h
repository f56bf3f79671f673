// The per-run log: one file per run that talks to a box, every line with a
// millisecond timestamp, library lines at full level whatever WarningLevel
// says. The session writes what it does into it; a front opens it, writes the
// run's heading and adds its own notices.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

class RunLog {
  public:
    // Runs logs kept in the default directory; older ones are removed.
    static constexpr size_t kKeep = 100;

    // $XDG_STATE_HOME/stbupgrade/logs, or ~/.local/state/stbupgrade/logs.
    static std::string DefaultDirectory();
    // "20261213-010729.123-ttyUSB0.log": local date, time and the port, so
    // that names sort by time.
    static std::string FileName(std::chrono::system_clock::time_point when,
                                const std::string& device);
    // Removes all but the newest `keep` run logs (by name) from dir; files
    // not named like a run log stay, and so does every log written to since
    // runStart: this run's (its summary names them, however many boxes it
    // flashed) and those its other workers are still writing.
    static void Prune(const std::string& dir, size_t keep,
                      std::chrono::system_clock::time_point runStart =
                          std::chrono::system_clock::time_point::max());

    RunLog() = default;
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Creates path (replacing it), or, when path is empty, a new file in the
    // default directory named for device, then prunes that directory. False
    // with *error naming the file and the cause.
    bool Open(const std::string& path, const std::string& device, std::string* error);
    // When the run began (a command with several ports or boxes: its parent's
    // start); its logs are never pruned. Default: the moment of Open.
    void SetRunStart(std::chrono::system_clock::time_point when) { runStart_ = when; }
    bool IsOpen() const;
    std::string Path() const;

    // The first lines: program and library versions and the command line.
    void Heading(const std::string& program, const std::string& commandLine);
    // A line of its own; tag says what kind ("status", "lib", "note", ...).
    void Line(const std::string& tag, const std::string& text);
    // A library piece: a line of its own, or (continues) more of the line before.
    void Piece(const std::string& tag, const std::string& text, bool continues);
    void Close();

  private:
    void StartLine(const std::string& tag);  // with mutex_ held

    mutable std::mutex mutex_;
    FILE* file_ = nullptr;
    std::string path_;
    bool midLine_ = false;
    std::optional<std::chrono::system_clock::time_point> runStart_;
};
