// The boot code's command line, in idle and in raw mode: every byte is
// echoed, "\r" ends a line, and "signalx N" / "comtest N" announce an N-byte
// banner that the box of that family answers (the handshake).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boxcore.h"

namespace boxsim {

class CommandLine {
  public:
    explicit CommandLine(BoxCore& core) : core_(core) {}

    // Back at an empty line, no banner awaited.
    void Reset();

    bool AwaitingBanner() const { return banner_ != Banner::kNone; }
    // A byte that arrived `gap` ms after the one before while a banner is
    // awaited. False when the pause says the attempt was given up: the byte
    // then belongs to the line again. *synced: the banner was answered.
    bool TakeBannerByte(uint8_t b, uint64_t gap, bool* synced);
    // A byte typed at the line: echoed. True with *line when it ended a line
    // that is not a handshake command.
    bool TakeLineByte(uint8_t b, std::string* line);

  private:
    enum class Banner { kNone, kAnswer, kIgnore };

    bool HandshakeLine(const std::string& text);
    bool BannerComplete();

    BoxCore& core_;
    std::string lineBuf_;
    Banner banner_ = Banner::kNone;
    std::vector<uint8_t> bannerBuf_;
    size_t bannerWant_ = 0;
};

}  // namespace boxsim
