/*
 * Shows a multi-port run on stderr in one of two ways. TerminalDisplay keeps a block of rows
 * (header, one row per port, footer) and redraws it in place with ANSI escapes, at most every
 * kRedrawInterval unless forced. Notes are printed above the block and scroll away. PlainDisplay
 * prints event lines and notes as plain lines and ignores the rows. MakePortDisplay chooses the
 * terminal form only when not quiet and stderr is a tty. Close restores the cursor and draws any
 * frame that was held back.
 */
#include "portdisplay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Outcome.h"

namespace cli {

namespace {

// Often enough to look live, rarely enough to cost nothing.
constexpr auto kRedrawInterval = std::chrono::milliseconds(150);
// Fixed column widths of a row; the state column takes whatever width is left.
constexpr int kIndexWidth = 2;
constexpr int kLabelWidth = 9;
constexpr int kBoxWidth = 8;
constexpr int kPercentWidth = 4;
constexpr int kRateWidth = 11;
constexpr int kLeftWidth = 6;
constexpr int kMinStateWidth = 16;

void WriteAll(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

// Cut to width columns (the texts here are ASCII but for box names; a cut
// never splits a UTF-8 sequence).
std::string Fit(const std::string& text, size_t width) {
    // Shorter text is padded with spaces to exactly width. For longer text the cut steps back
    // while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), then the result is padded
    // back to width. So a two-byte character that straddles the limit is dropped whole, and one
    // extra space is added.
    if (text.size() <= width) return text + std::string(width - text.size(), ' ');
    size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out = text.substr(0, cut);
    return out + std::string(width - cut, ' ');
}

std::string Right(const std::string& text, size_t width) {
    // Text that is too long keeps its leftmost width characters; shorter text is right-aligned.
    if (text.size() >= width) return text.substr(0, width);
    return std::string(width - text.size(), ' ') + text;
}

class TerminalDisplay : public PortDisplay {
  public:
    TerminalDisplay() {
        const char* term = std::getenv("TERM");
        // Colour is used only when NO_COLOR is unset and TERM is set to something other than
        // "dumb".
        color_ =
            std::getenv("NO_COLOR") == nullptr && term != nullptr && std::string(term) != "dumb";
        WriteAll("\033[?25l");  // no cursor blinking over the rows
    }
    ~TerminalDisplay() override { Close(); }

    // Events are ignored here because the rows show each port's state.
    void EventLine(const std::string&, const std::string&) override {}

    void Rows(const std::string& header, const std::vector<PortRow>& rows,
              const std::string& footer, bool force) override {
        header_ = header;
        rows_ = rows;
        footer_ = footer;
        const auto now = std::chrono::steady_clock::now();
        // Within 150 ms of the last frame an unforced update is only stored and marked pending. It
        // is drawn by the next later call or by Close, since there is no timer.
        if (!force && now - drawnAt_ < kRedrawInterval) {
            pending_ = true;
            return;
        }
        Draw(std::string(), force);
    }

    void Note(const std::string& text) override { Draw(text + "\n"); }
    bool Redraws() const override { return true; }

    // closed_ makes a second call, such as the destructor after an explicit Close, do nothing.
    void Close() override {
        if (closed_) return;
        closed_ = true;
        if (pending_) Draw(std::string());
        WriteAll("\033[?25h");
    }

  private:
    int Columns() const {
        winsize size{};
        // Falls back to 80 columns when stderr is not a terminal or reports a width of zero.
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
        return 80;
    }

    std::string Row(const PortRow& row, int columns, bool indexed) const {
        const bool boxes = !row.box.empty();
        // With an index and a box column the fixed part is 3 + 10 + 9 + 1 + 5 + 12 + 6 = 46, so an
        // 80-column terminal leaves 80 - 1 - 46 = 33 for the state.
        const int fixed = (indexed ? kIndexWidth + 1 : 0) + kLabelWidth + 1 +
                          (boxes ? kBoxWidth + 1 : 0) + 1 + kPercentWidth + 1 + kRateWidth + 1 +
                          kLeftWidth;
        // One column spare: a line that fills the width wraps on some terminals.
        int stateWidth = columns - 1 - fixed;
        // On a narrow terminal the state keeps 16 columns and the line may wrap.
        if (stateWidth < kMinStateWidth) stateWidth = kMinStateWidth;
        std::string line;
        if (indexed)
            line = Right(row.index > 0 ? std::to_string(row.index) : "", kIndexWidth) + " ";
        line += Fit(row.label, kLabelWidth) + " ";
        if (boxes) line += Fit(row.box, kBoxWidth) + " ";
        std::string state = Fit(row.state, static_cast<size_t>(stateWidth));
        // The escapes are added after Fit, so they do not count toward the width. Good is green,
        // Bad is red, other tones except Busy are dim, and Busy rows stay uncoloured.
        if (color_ && row.tone != PortRow::Tone::Busy) {
            const char* on = row.tone == PortRow::Tone::Good  ? "\033[32m"
                             : row.tone == PortRow::Tone::Bad ? "\033[31m"
                                                              : "\033[2m";
            state = on + state + "\033[0m";
        }
        line += state + " ";
        // A negative percent, a zero rate or a negative time left leaves that column blank.
        line += Right(row.percent >= 0 ? std::to_string(row.percent) + "%" : "", kPercentWidth);
        line += " " + Right(row.rate > 0 ? FormatBytes(row.rate) + "/s" : "", kRateWidth);
        line += " " + Right(row.left >= 0 ? FormatClock(row.left) : "", kLeftWidth);
        return line;
    }

    // One write per frame: cursor back to the first row, the notes, the rows,
    // then clear what an older, longer frame left.
    // An unchanged frame without notes is not written again unless asked
    // (a resized window): a line waiting for its next box costs no output.
    void Draw(const std::string& notes, bool always = false) {
        const int columns = Columns();
        std::string rows;
        int lines = 0;
        auto add = [&](const std::string& text) {
            rows += text + "\033[K\n";
            ++lines;
        };
        if (!header_.empty()) add(Fit(header_, static_cast<size_t>(columns - 1)));
        bool indexed = false;
        // The index column appears only if at least one row has an index above zero.
        for (const PortRow& row : rows_) indexed = indexed || row.index > 0;
        for (const PortRow& row : rows_) add(Row(row, columns, indexed));
        if (!footer_.empty()) add(Fit(footer_, static_cast<size_t>(columns - 1)));
        pending_ = false;
        drawnAt_ = std::chrono::steady_clock::now();
        // Even when nothing is written, pending_ is cleared and drawnAt_ is updated, so the
        // throttle still counts from this frame.
        if (!always && notes.empty() && drawnLines_ > 0 && rows == drawnRows_) return;
        std::string frame;
        // The cursor moves up to the first line of the previous frame, then \r and \033[J clear
        // from there to the end of the screen. Each row also ends with \033[K.
        if (drawnLines_ > 0) frame += "\033[" + std::to_string(drawnLines_) + "A";
        frame += "\r\033[J" + notes + rows;
        WriteAll(frame);
        drawnRows_ = std::move(rows);
        // Only the block's lines are counted, not the notes, so the next frame moves up past the
        // rows and leaves the notes above it.
        drawnLines_ = lines;
    }

    std::string header_, footer_;
    std::vector<PortRow> rows_;
    std::string drawnRows_;
    int drawnLines_ = 0;
    bool pending_ = false;
    bool closed_ = false;
    bool color_ = false;
    std::chrono::steady_clock::time_point drawnAt_{};
};

class PlainDisplay : public PortDisplay {
  public:
    explicit PlainDisplay(bool quiet) : quiet_(quiet) {}
    void EventLine(const std::string& label, const std::string& text) override {
        if (!quiet_) WriteAll("[" + label + "] " + text + "\n");
    }
    // Rows are not shown in plain output; quiet silences event lines but not notes.
    void Rows(const std::string&, const std::vector<PortRow>&, const std::string&, bool) override {}
    void Note(const std::string& text) override { WriteAll(text + "\n"); }
    bool Redraws() const override { return false; }
    void Close() override {}

  private:
    bool quiet_;
};

}  // namespace

std::unique_ptr<PortDisplay> MakePortDisplay(bool quiet) {
    if (!quiet && isatty(STDERR_FILENO)) return std::make_unique<TerminalDisplay>();
    return std::make_unique<PlainDisplay>(quiet);
}

}  // namespace cli
