// Packet command set (protocol 3.0 and up): text commands in packets, data in
// numbered blocks acknowledged or requested by packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunk.h"
#include "types.h"

constexpr uint32_t kPacketBlockSize = 1024;
constexpr uint32_t kTransferReplyTimeoutMs = 1500;
constexpr uint32_t kDumpReplyTimeoutMs = 2000;
constexpr uint32_t kBurnWaitTimeoutMs = 10000;
constexpr int kBurnSilentWaits = 5;

UpgradeStatus PacketGetVersion(int& version);
UpgradeStatus PacketGetChunks(ChunkTable& table);
UpgradeStatus PacketSetAddress(uint32_t address);
UpgradeStatus PacketMove(uint32_t id, uint32_t value);
// data may be replaced by its compressed form.
UpgradeStatus PacketTransfer(uint8_t* data, int32_t length, ProgressCallback progress,
                             CancelCallback cancel);
// Never writes past buffer + capacity: a total or block that does not fit ends
// the dump with 21. total receives the length the box announces.
UpgradeStatus PacketDump(uint8_t* buffer, size_t capacity, int32_t& total,
                         ProgressCallback progress, CancelCallback cancel, uint32_t start,
                         uint32_t length);
// total: bytes transferred in this job, the base of the burn percentage.
UpgradeStatus PacketBurn(uint32_t total, ProgressCallback progress);
UpgradeStatus PacketReboot();
