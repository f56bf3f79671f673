/*
 * Gives ids, CRCs, optional text, chunk records and the ok/error head one JSON form for every
 * subcommand's document. Both ChunkRecord overloads pass through the single Record builder, so a
 * chunk read from flash and one read from an image file produce the same keys and types. Outcome
 * maps a status code onto Success or Failure.
 */
#include "jsondoc.h"

#include <cstdio>

#include "PortChoice.h"
#include "Settings.h"
#include "status.h"
#include "textformat.h"

namespace cli::json {

std::string Id(uint32_t id) {
    return HexWord(id);
}

std::string Crc(uint32_t crc) {
    // The no-CRC marker is reported as "NCRC"; any other value, including zero, is printed as hex.
    return crc == kNoCrcMarker ? "NCRC" : Id(crc);
}

nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

namespace {

nlohmann::json Record(uint32_t index, uint32_t id, const std::string& name,
                      const std::string& version, const std::string& time, uint32_t length,
                      uint32_t offset, uint32_t crc, uint64_t position, uint64_t size) {
    // The only place that sets the key names and order of a chunk record.
    return {{"index", index},       {"id", Id(id)},     {"name", name},     {"version", version},
            {"time", time},         {"length", length}, {"offset", offset}, {"crc", Crc(crc)},
            {"position", position}, {"size", size}};
}

}  // namespace

nlohmann::json ChunkRecord(uint32_t index, const ChunkInfo& c, uint64_t position) {
    // For a chunk header: name, version and time are converted to text with ChunkText, the size
    // comes from ChunkSize, and the position is supplied by the caller.
    return Record(index, c.id, ChunkText(c.name), ChunkText(c.version), ChunkText(c.time), c.length,
                  c.offset, c.crc, position, ChunkSize(c));
}

nlohmann::json ChunkRecord(const ImageChunkReport& c) {
    // For an image report whose fields are already text; the fields are passed through unchanged.
    return Record(c.index, c.id, c.name, c.version, c.time, c.length, c.offset, c.crc, c.position,
                  c.size);
}

nlohmann::json Success() {
    return {{"ok", true}, {"error", nullptr}};
}

nlohmann::json Failure(std::optional<UpgradeStatus> code, const std::string& message,
                       const std::string& reason) {
    // A missing code becomes null, and an empty reason becomes null through TextOrNull.
    return {{"ok", false},
            {"error",
             {{"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)},
              {"message", message},
              {"reason", TextOrNull(reason)}}}};
}

nlohmann::json Outcome(UpgradeStatus code) {
    if (code == STATUS_SUCCESS) return Success();
    const char* text = StatusText(code);
    // A code with no status text gets the message "Unknown error".
    return Failure(code, text ? text : "Unknown error");
}

std::string SessionDevice() {
    return DevicePathOf(GetSerialSettings());
}

}  // namespace cli::json
