// The operator between boxes of a --repeat run: Enter starts the next box on
// the port that waited longest, a row number or port name first picks another.
#pragma once

#include <termios.h>

namespace cli {

// The terminal in single-key mode while the operator may press Enter, so that
// typing does not scroll the rows; restored on every way out.
class KeyboardMode {
  public:
    explicit KeyboardMode(bool enable);
    ~KeyboardMode();
    KeyboardMode(const KeyboardMode&) = delete;
    KeyboardMode& operator=(const KeyboardMode&) = delete;
    bool Active() const { return active_; }

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace cli
