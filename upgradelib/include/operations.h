// Protocol-independent operations: dispatch on ProtocolVersion (below 0x30 raw).
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunk.h"
#include "types.h"

UpgradeStatus QueryVersionAndChunks(int& version, ChunkTable& table);
UpgradeStatus SetAddress(uint32_t address);
UpgradeStatus MoveChunk(uint32_t id, uint32_t offset);
UpgradeStatus Transfer(uint8_t* data, int32_t length, ProgressCallback progress,
                       CancelCallback cancel);
// Bytes a Transfer of this data puts on the line with the current protocol:
// its LZMA stream where the packet protocol compresses and the stream is not
// larger, else length. Compresses a copy: seconds for megabytes, so for plans
// shown before a job, never inside one.
int64_t TransferLineBytes(const uint8_t* data, int32_t length);
UpgradeStatus Burn(uint32_t total, ProgressCallback progress);
// capacity: bytes the buffer holds; a total or block that does not fit ends
// the dump with 21 "Dump error!" instead of writing past it.
UpgradeStatus Dump(uint8_t* buffer, size_t capacity, int32_t& total, ProgressCallback progress,
                   CancelCallback cancel, uint32_t start, uint32_t length);
UpgradeStatus Reboot();
