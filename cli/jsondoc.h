// The JSON documents of every subcommand, one schema for all (docs/json.md):
// the same key and type for the same thing everywhere. Scripts depend on it:
// it changes only by adding keys.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chunk.h"
#include "chunkimage.h"
#include "types.h"

namespace cli::json {

// "0x02FD0200": ids everywhere.
std::string Id(uint32_t id);
// "0x1234ABCD", or "NCRC" for a chunk that carries no CRC.
std::string Crc(uint32_t crc);
// The text, or null when it is empty (a value the tool does not know).
nlohmann::json TextOrNull(const std::string& text);

// One chunk: index, id, name, version, time, length, offset, crc, position
// (where its header starts, in the flash or the file) and size (the area it
// occupies). info and image info give identical records for the same chunk.
nlohmann::json ChunkRecord(uint32_t index, const ChunkInfo& chunk, uint64_t position);
nlohmann::json ChunkRecord(const ImageChunkReport& chunk);

// Every document starts with these two keys: ok, and error (null on success).
nlohmann::json Success();
// Success() for 0, else Failure with the code and its status text.
nlohmann::json Outcome(UpgradeStatus code);
// error: code (the result code, null for a refusal that has none), message
// (the status or refusal text) and reason (a plain line with the cause, or null).
nlohmann::json Failure(std::optional<UpgradeStatus> code, const std::string& message,
                       const std::string& reason = "");

// The device the session commands use: --port, or the settings' Device or Port.
std::string SessionDevice();

}  // namespace cli::json
