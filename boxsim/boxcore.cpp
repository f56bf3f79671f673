/*
 * Holds the shared state of the simulated box and routes common actions through it. Logged
 * commands go to the journal and its listener, and moves and burns go to the flash model. One-shot
 * faults from the live plan fire here and are then cleared.
 */
#include "boxcore.h"

#include "textformat.h"
#include "wireformat.h"

namespace boxsim {

BoxCore::BoxCore(const BoxConfig& config, std::vector<uint8_t> image)
    : cfg(config),
      faults(config.faults),
      flash(std::move(image), config.flashTypeCode, config.flashCapacity),
      out(config.latencyMs, config.paceBytesPerMs, config.faults.bytewiseMs,
          config.faults.strayBytes) {}

void BoxCore::LogCommand(const std::string& text) {
    journal.commands.push_back(text);
    if (journal.commandListener) journal.commandListener(text);
}

uint32_t BoxCore::Move(uint32_t id, uint32_t value) {
    bool mismatch = false;
    uint32_t offset = 0;
    const uint32_t r = flash.Move(id, value, &mismatch, &offset);
    if (mismatch) {
        Violation(FormatText("move %u %u: the value is neither the chunk's offset %u nor 0", id,
                             value, offset));
    }
    return r;
}

void BoxCore::BlockAnswered(uint32_t block) {
    if (faults.muteAfter != 0 && block == faults.muteAfter) {
        // Cleared before muting, so the hang fires once and later blocks with the same number
        // pass.
        faults.muteAfter = 0;
        out.Mute();
    }
}

uint32_t BoxCore::Burn() {
    std::optional<uint32_t> flip;
    // An address beyond the current staging image stays planned for a later, longer burn.
    if (faults.burnFlip && *faults.burnFlip < flash.Staging().size()) {
        flip = faults.burnFlip;
        faults.burnFlip.reset();
    }
    return flash.CommitBurn(flip);
}

}  // namespace boxsim
