// Packet framing: 19-byte "HEAD" header with its own CRC, data, data CRC.
#pragma once

#include <cstdint>

#include "types.h"

enum PacketType : uint8_t {
    PKT_COMMAND = 0,
    PKT_DATA = 1,
    PKT_REQUEST = 2,
    PKT_STATUS = 3,
};

constexpr int kPacketHeaderSize = 19;
constexpr int kPacketDataCapacity = 2048;
constexpr int kPacketCrcSize = 4;  // the CRC-32 after a packet's data
constexpr int kPacketMaxLength = kPacketDataCapacity - kPacketCrcSize;
// A status packet's data: the reply code and a 32-bit value.
constexpr int kStatusDataLength = 5;

struct Packet {
    uint8_t type;
    uint8_t blank;
    uint32_t seq;
    uint8_t retry;
    int32_t length;
    uint8_t data[kPacketDataCapacity];
};

void EncodePacketHeader(const Packet& packet, uint8_t header[kPacketHeaderSize]);
void DecodePacketHeader(const uint8_t header[kPacketHeaderSize], Packet& packet);

UpgradeStatus SendPacket(const Packet& packet);
UpgradeStatus SendCommandPacket(const char* text, int resend);
UpgradeStatus SendDataPacket(uint32_t blockIndex, const uint8_t* bytes, int32_t count);
UpgradeStatus SendRequestPacket(uint32_t value);
UpgradeStatus SendStatusPacket(uint8_t status, uint32_t value);
// expectData: the data length the caller expects back (0 when it cannot
// know); once the reply starts to arrive the wait sleeps for all of it at the
// line rate instead of waking for each piece.
UpgradeStatus ReceivePacket(Packet& packet, uint32_t timeoutMs, uint32_t expectData = 0);

// Process-wide counters (never reset while the program runs, except by tests).
uint32_t CurrentCommandSeq();
uint8_t CurrentResendCounter();
