/*
 * Writes one run's log as timestamped, tagged lines, by default in a per-user state directory
 * under a name made from the start time and the port. Opening there also prunes the oldest run
 * logs beyond kKeep, sparing any file written since the run started. Open chooses or creates the
 * file; Line and Piece write under mutex_, and Piece can continue a line that an earlier piece
 * left open; Close ends a partial line and closes the file, and the destructor calls Close.
 * midLine_ records whether the last line still lacks its newline, and StartLine, Piece and Close
 * all read it.
 */
#include "RunLog.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "link.h"

namespace fs = std::filesystem;

namespace {

// The port part of a file name stays short and free of path characters.
constexpr size_t kMaxPortName = 48;

std::string PortName(const std::string& device) {
    // "/dev/ttyUSB0" gives "ttyUSB0", and "/dev/pts/3" gives "pts-3" because '/' becomes '-'.
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    std::string out;
    for (char c : name) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_';
        out += plain ? c : '-';
    }
    // A relative path ("./ttyUSB0") would start the name with ".-".
    while (!out.empty() && (out.front() == '-' || out.front() == '.')) out.erase(out.begin());
    if (out.size() > kMaxPortName) out.resize(kMaxPortName);
    // A name with nothing left, such as "/dev/", becomes "port".
    return out.empty() ? "port" : out;
}

// "20261213-010729.123-": what every run log's name starts with.
bool LooksLikeRunLog(const std::string& name) {
    static const char kShape[] = "dddddddd-dddddd.ddd-";
    // sizeof kShape is 21 with its terminator, so the name needs at least 25 characters: the
    // 20-character prefix, one port character and ".log".
    if (name.size() < sizeof kShape + 4 || name.compare(name.size() - 4, 4, ".log") != 0)
        return false;
    // Compares the 20 shape characters, excluding the terminator.
    for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        if (kShape[i] == 'd' ? !digit : name[i] != kShape[i]) return false;
    }
    return true;
}

std::string Timestamp(std::chrono::system_clock::time_point when, const char* format) {
    const time_t seconds = std::chrono::system_clock::to_time_t(when);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000);
    tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    const size_t n = strftime(text, sizeof text, format, &local);
    snprintf(text + n, sizeof text - n, ".%03ld", ms);
    return text;
}

constexpr auto kWrittenSinceMargin = std::chrono::seconds(2);

bool WrittenSince(const std::string& path, std::chrono::system_clock::time_point since) {
    struct stat st {};
    // A file that cannot be stat'ed counts as not written since, so it stays eligible for removal.
    if (::stat(path.c_str(), &st) != 0) return false;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return written >= since;
}

}  // namespace

std::string RunLog::DefaultDirectory() {
    const char* state = getenv("XDG_STATE_HOME");
    // XDG_STATE_HOME is used only when it is an absolute path; otherwise HOME, or the current
    // directory when HOME is unset or empty.
    if (state && *state == '/') return std::string(state) + "/stbupgrade/logs";
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/state/stbupgrade/logs";
}

std::string RunLog::FileName(std::chrono::system_clock::time_point when,
                             const std::string& device) {
    return Timestamp(when, "%Y%m%d-%H%M%S") + "-" + PortName(device) + ".log";
}

void RunLog::Prune(const std::string& dir, size_t keep,
                   std::chrono::system_clock::time_point runStart) {
    std::error_code ec;
    std::vector<std::string> names;
    // With an error code given, a directory that cannot be read yields no entries, so nothing is
    // removed.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Only files that fit the run-log name shape are counted, so other files in the directory
        // are never deleted.
        if (LooksLikeRunLog(name) && entry.is_regular_file(ec)) names.push_back(name);
    }
    if (names.size() <= keep) return;
    // The fixed-width timestamp prefix makes name order chronological, oldest first.
    std::sort(names.begin(), names.end());
    // File times come from a coarse clock that may lag the run's start a little.
    const auto since = runStart == std::chrono::system_clock::time_point::max()
                           ? runStart
                           : runStart - kWrittenSinceMargin;
    // Removes all but the newest keep names: with keep 10 and 13 logs, indexes 0 to 2 are
    // candidates.
    for (size_t i = 0; i + keep < names.size(); ++i) {
        const std::string path = (fs::path(dir) / names[i]).string();
        // Skips logs touched since the run began, such as this run's own file or another run still
        // writing.
        if (WrittenSince(path, since)) continue;
        fs::remove(path, ec);
    }
}

RunLog::~RunLog() {
    Close();
}

bool RunLog::Open(const std::string& path, const std::string& device, std::string* error) {
    // Any earlier file is closed first, so one RunLog never holds two files.
    Close();
    std::string target = path;
    std::string dir;
    if (target.empty()) {
        dir = DefaultDirectory();
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            *error = "cannot create the log directory " + dir + ": " + ec.message();
            return false;
        }
        target = dir + "/" + FileName(std::chrono::system_clock::now(), device);
    }
    FILE* file = nullptr;
    if (dir.empty()) {
        // An explicit path is created or truncated with "w" and never pruned.
        file = fopen(target.c_str(), "w");
    } else {
        // Never reuse another run's file, even one started in the same millisecond.
        const std::string stem = target.substr(0, target.size() - 4);
        for (int n = 1; !file && n < 100; ++n) {
            if (n > 1) target = stem + "-" + std::to_string(n) + ".log";
            file = fopen(target.c_str(), "wx");
            // "wx" fails with EEXIST on an existing file, which moves on to the next number; any
            // other error stops after the first failing try.
            if (!file && errno != EEXIST) break;
        }
    }
    if (!file) {
        *error = "cannot create the log file " + target + ": " + strerror(errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_ = file;
        path_ = target;
        midLine_ = false;
    }
    // Pruning runs after the new file exists, so the new file counts among the logs kept.
    if (!dir.empty()) Prune(dir, kKeep, runStart_.value_or(std::chrono::system_clock::now()));
    return true;
}

bool RunLog::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

std::string RunLog::Path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void RunLog::Heading(const std::string& program, const std::string& commandLine) {
    Line("run", program + " (upgrade library " + GetLibraryVersion() + ")");
    Line("run", "command: " + commandLine);
}

// The caller must hold mutex_ and have a non-null file_.
void RunLog::StartLine(const std::string& tag) {
    if (midLine_) fputc('\n', file_);
    const std::string stamp = Timestamp(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    // The tag is left-aligned and padded to six characters so the texts line up.
    fprintf(file_, "%s %-6s ", stamp.c_str(), tag.c_str());
    midLine_ = true;
}

void RunLog::Line(const std::string& tag, const std::string& text) {
    Piece(tag, text, false);
}

void RunLog::Piece(const std::string& tag, const std::string& text, bool continues) {
    size_t first = text.find_first_not_of("\r\n");
    // Text made only of line breaks writes nothing; empty text still starts an empty stamped line.
    if (first == std::string::npos && !text.empty()) return;  // only line breaks
    if (first == std::string::npos) first = 0;
    const size_t last = text.find_last_not_of("\r\n");
    const std::string body = text.empty() ? text : text.substr(first, last - first + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    // continues appends to the open line only if one is open; otherwise a fresh stamped line
    // starts.
    if (!continues || !midLine_) StartLine(tag);
    for (char c : body) {
        if (c == '\r') continue;
        // A line break inside a text starts a new stamped line under the same tag.
        if (c == '\n') {
            StartLine(tag);
            continue;
        }
        fputc(c, file_);
    }
    // Each piece is flushed so the file stays current if the process ends early.
    fflush(file_);
}

void RunLog::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    // Ends a partial line so the file finishes with a newline.
    if (midLine_) fputc('\n', file_);
    fclose(file_);
    file_ = nullptr;
    midLine_ = false;
}
