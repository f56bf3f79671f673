#include "commandline.h"

#include <cstring>

#include "wireformat.h"

namespace boxsim {

namespace {

constexpr size_t kMaxLine = 255;
// The banner comes in one write; a longer pause means the attempt was given up.
constexpr uint64_t kBannerGapMs = 100;

}  // namespace

void CommandLine::Reset() {
    banner_ = Banner::kNone;
    lineBuf_.clear();
}

bool CommandLine::TakeBannerByte(uint8_t b, uint64_t gap, bool* synced) {
    *synced = false;
    // The tool sends the banner once the echo of "\r" is back.
    if (gap > kBannerGapMs + static_cast<uint64_t>(core_.out.EchoMs())) {
        Reset();  // the attempt was given up
        return false;
    }
    bannerBuf_.push_back(b);
    if (bannerBuf_.size() < bannerWant_) return true;
    *synced = BannerComplete();
    return true;
}

bool CommandLine::TakeLineByte(uint8_t b, std::string* line) {
    core_.out.EmitByte(b);
    if (b != '\r') {
        if (lineBuf_.size() < kMaxLine) {
            lineBuf_.push_back(static_cast<char>(b));
        } else {
            lineBuf_.clear();
        }
        return false;
    }
    const std::string text = lineBuf_;
    lineBuf_.clear();
    if (text.empty() || HandshakeLine(text)) return false;
    *line = text;
    return true;
}

bool CommandLine::HandshakeLine(const std::string& text) {
    const std::vector<std::string> t = SplitBlanks(text);
    if (t.size() != 2 || (t[0] != "signalx" && t[0] != "comtest")) return false;
    uint32_t n = 0;
    if (!ParseUnsigned(t[1], &n) || n == 0 || n > 255) return false;
    core_.LogCommand(text);
    const bool ours = (t[0] == "comtest") == (core_.cfg.family == Family::kSlave);
    // A box of the other family reads the banner but never answers it.
    banner_ = ours ? Banner::kAnswer : Banner::kIgnore;
    bannerWant_ = n;
    bannerBuf_.clear();
    return true;
}

// The whole banner is in: answer it when it is ours and right.
bool CommandLine::BannerComplete() {
    const bool answer =
        banner_ == Banner::kAnswer && bannerBuf_.size() == kHandshakeBannerLength &&
        std::memcmp(bannerBuf_.data(), kHandshakeBanner, kHandshakeBannerLength) == 0;
    Reset();
    bannerBuf_.clear();
    if (!answer) return false;
    if (core_.faults.silentHandshakes > 0) {
        --core_.faults.silentHandshakes;
        return false;
    }
    std::vector<uint8_t> reply(kHandshakeBanner, kHandshakeBanner + kHandshakeBannerLength);
    if (core_.cfg.generation == Generation::k30) {
        for (uint8_t& c : reply) c = static_cast<uint8_t>(0xFF - c);
    }
    core_.out.Emit(reply);
    ++core_.journal.handshakeCount;
    return true;
}

}  // namespace boxsim
