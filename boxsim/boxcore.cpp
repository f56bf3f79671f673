#include "boxcore.h"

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

}  // namespace boxsim
