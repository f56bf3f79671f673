#include "boxcore.h"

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
        Violation(Format("move %u %u: the value is neither the chunk's offset %u nor 0", id, value,
                         offset));
    }
    return r;
}

}  // namespace boxsim
