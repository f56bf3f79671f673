// Raw command set (protocol 2.0): echoed text commands answered by bare bytes,
// big-endian numbers and raw blocks each followed by its CRC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunk.h"
#include "types.h"

constexpr uint32_t kRawBlockSize = 1024;
constexpr uint32_t kRawChunkListCapacity = 2048;
constexpr int kRawRejectLimit = 5;
constexpr size_t kRawAnswerRecordSize = 9;
constexpr uint8_t kBlankMarker[8] = {'B', 'L', 'A', 'N', 'K', 'P', 'C', 'K'};
// A block-dump block shorter than the blank marker cannot be told from it.
constexpr uint32_t kRawMinDumpBlock = 12;

UpgradeStatus RawGetVersion(int& version, ChunkTable& table);
UpgradeStatus RawSetAddress(uint32_t address);
UpgradeStatus RawMove(uint32_t id, uint32_t offset);
UpgradeStatus RawTransfer(const uint8_t* data, int32_t length, ProgressCallback progress,
                          CancelCallback cancel);
UpgradeStatus RawBurn(uint32_t total, ProgressCallback progress);
// Stream form below 0x20, block form from 0x20 up. Never writes past
// buffer + capacity: a total or block that does not fit ends the dump with 21.
UpgradeStatus RawDump(uint8_t* buffer, size_t capacity, int32_t& total, ProgressCallback progress,
                      CancelCallback cancel, uint32_t start, uint32_t length);
UpgradeStatus RawReboot();

// Check of a block-header value: CRC over its bytes least significant first.
uint32_t RawHeaderCheck(uint32_t value);
// Answer after a dump block: "O" or "E", the block index, CRC of those 5 bytes.
void BuildRawAnswerRecord(uint8_t answer, uint32_t index, uint8_t record[kRawAnswerRecordSize]);
