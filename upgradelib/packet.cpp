#include "packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "comdeviceinterface.h"
#include "crc32.h"
#include "libstate.h"
#include "platform/clock.h"
#include "status.h"

namespace {

constexpr uint8_t kMagic[4] = {'H', 'E', 'A', 'D'};
constexpr uint32_t kHeaderRestTimeoutMs = 300;
constexpr uint32_t kDataTimeoutBaseMs = 104;
constexpr uint32_t kMagicByteMinWaitMs = 16;

void LogError(const char* text) {
    LibLog(0, "\r\n->Error:%s", text);
}

// Rejects lengths the record cannot hold (with the data CRC behind them).
bool LengthFits(int64_t length) {
    return length >= 0 && length <= kPacketMaxLength;
}

}  // namespace

void EncodePacketHeader(const Packet& packet, uint8_t header[kPacketHeaderSize]) {
    std::memcpy(header, kMagic, 4);
    header[4] = packet.type;
    header[5] = packet.blank;
    PutUint32BE(header + 6, packet.seq);
    header[10] = packet.retry;
    PutUint32BE(header + 11, static_cast<uint32_t>(packet.length));
    PutUint32BE(header + 15, Crc32(kCrcStart, header + 4, 11));
}

void DecodePacketHeader(const uint8_t header[kPacketHeaderSize], Packet& packet) {
    packet.type = header[4];
    packet.blank = header[5];
    packet.seq = GetUint32BE(header + 6);
    packet.retry = header[10];
    packet.length = static_cast<int32_t>(GetUint32BE(header + 11));
}

UpgradeStatus SendPacket(const Packet& packet) {
    if (!LengthFits(packet.length)) {
        char text[96];
        std::snprintf(text, sizeof text, "Send packet length %d out of range (0 to %d)!",
                      packet.length, kPacketMaxLength);
        LogError(text);
        return STATUS_SEND_PACKET_DATA_ERROR;
    }
    uint8_t header[kPacketHeaderSize];
    EncodePacketHeader(packet, header);
    if (ComDevWrite(header, kPacketHeaderSize) < kPacketHeaderSize) {
        LogError("Send Packet Header Error!");
        return STATUS_SEND_PACKET_HEAD_ERROR;
    }
    const size_t n = static_cast<size_t>(packet.length);
    if (ComDevWrite(packet.data, n) < n) {
        LogError("Send Packet Data Error!");
        return STATUS_SEND_PACKET_DATA_ERROR;
    }
    uint8_t crc[kPacketCrcSize];
    PutUint32BE(crc, Crc32(kCrcStart, packet.data, n));
    if (ComDevWrite(crc, kPacketCrcSize) < kPacketCrcSize) {
        LogError("Send Packet Data CRC Error!");
        return STATUS_SEND_PACKET_CRC_ERROR;
    }
    return STATUS_SUCCESS;
}

namespace {

// Data, request and status packets belong to the command that opened the exchange.
Packet NewPacket(PacketType type, int32_t length) {
    Packet packet;
    std::memset(&packet, 0, sizeof packet);
    packet.type = type;
    packet.seq = Lib().commandSeq;
    packet.retry = Lib().resendCounter;
    packet.length = length;
    return packet;
}

}  // namespace

UpgradeStatus SendCommandPacket(const char* text, int resend) {
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if (!LengthFits(static_cast<int64_t>(length))) {
        LogError("Send Packet Data Error!");
        return STATUS_SEND_PACKET_DATA_ERROR;
    }
    LibraryState& lib = Lib();
    if (resend == 0) {
        ++lib.commandSeq;
        lib.resendCounter = 0;
    } else {
        ++lib.resendCounter;  // uint8_t: wraps from 255 to 0
    }
    Packet packet = NewPacket(PKT_COMMAND, static_cast<int32_t>(length));
    if (length > 0) std::memcpy(packet.data, text, length);
    return SendPacket(packet);
}

UpgradeStatus SendDataPacket(uint32_t blockIndex, const uint8_t* bytes, int32_t count) {
    if (count < 0 || !LengthFits(int64_t{count} + 4)) {
        LogError("Send Packet Data Error!");
        return STATUS_SEND_PACKET_DATA_ERROR;
    }
    Packet packet = NewPacket(PKT_DATA, count + 4);
    PutUint32BE(packet.data, blockIndex);
    if (count > 0) std::memcpy(packet.data + 4, bytes, static_cast<size_t>(count));
    return SendPacket(packet);
}

UpgradeStatus SendRequestPacket(uint32_t value) {
    Packet packet = NewPacket(PKT_REQUEST, 4);
    PutUint32BE(packet.data, value);
    return SendPacket(packet);
}

UpgradeStatus SendStatusPacket(uint8_t status, uint32_t value) {
    Packet packet = NewPacket(PKT_STATUS, kStatusDataLength);
    packet.data[0] = status;
    PutUint32BE(packet.data + 1, value);
    return SendPacket(packet);
}

// Below about 10000 baud a full block takes longer on the line than its
// time-out allows; never wait less than the bytes need plus a margin.
static uint32_t AtLeastLineTime(const SerialPort& port, uint32_t bytes, uint32_t timeoutMs) {
    return std::max(timeoutMs, port.CharTimeMs(bytes) + 100);
}

UpgradeStatus ReceivePacket(Packet& packet, uint32_t timeoutMs, uint32_t expectData) {
    platform::Clock& clock = platform::GetClock();
    SerialPort& port = Lib().port;
    const uint32_t t0 = clock.TickMs();
    // At low line rates a character takes longer than 1 ms; give the bytes
    // after "H" a few character times so the magic is still found. Never less
    // than a tick of the old 10-16 ms timer: USB adapters deliver in bursts up
    // to 16 ms apart, and a burst may end right after the "H".
    const uint32_t magicByteWaitMs = std::max<uint32_t>(port.CharTimeMs(3), kMagicByteMinWaitMs);
    // A packet is at least a header; with the data (and its CRC) the caller
    // expects, a reply that starts to arrive costs one nap, not a wake per piece.
    const size_t expectBytes =
        kPacketHeaderSize + (expectData > 0 ? expectData + kPacketCrcSize : 0);

    uint8_t last = 0;
    bool found = false;
    while (!found) {
        const uint32_t elapsed = clock.TickMs() - t0;
        if (elapsed >= timeoutMs) return STATUS_NO_PACKET;
        if (last == kMagic[0]) {
            int matched = 1;
            while (matched < 4) {
                uint8_t byte = 0;
                if (ComDevReadExact(&byte, 1, magicByteWaitMs) != 0) {
                    last = 0;
                    break;
                }
                if (byte != kMagic[matched]) {
                    last = byte;  // an "H" here starts the next attempt at once
                    break;
                }
                ++matched;
            }
            found = matched == 4;
        } else if (ComDevRead(&last, 1) == 0) {
            // Block until a byte arrives instead of polling in 1 ms steps,
            // and let the packet come before looking again.
            if (!port.WaitForByte(timeoutMs - elapsed, expectBytes)) return STATUS_NO_PACKET;
        }
    }

    uint8_t header[kPacketHeaderSize];
    std::memcpy(header, kMagic, 4);
    if (ComDevReadExact(header + 4, kPacketHeaderSize - 4,
                        AtLeastLineTime(port, kPacketHeaderSize - 4, kHeaderRestTimeoutMs)) != 0) {
        LogError("Receive packet head error!");
        return STATUS_RECEIVE_HEAD_ERROR;
    }
    if (Crc32(kCrcStart, header + 4, 11) != GetUint32BE(header + 15)) {
        LogError("Check packet head CRC error!");
        return STATUS_HEAD_CRC_ERROR;
    }
    const uint32_t announced = GetUint32BE(header + 11);
    if (!LengthFits(announced)) {
        // The record cannot hold it; the next receive hunts for a fresh "HEAD".
        char text[96];
        std::snprintf(text, sizeof text, "Receive packet length %u too large (at most %d bytes)!",
                      announced, kPacketMaxLength);
        LogError(text);
        return STATUS_RECEIVE_DATA_ERROR;
    }
    DecodePacketHeader(header, packet);
    std::memset(packet.data, 0, static_cast<size_t>(packet.length) + kPacketCrcSize);

    const bool blank = packet.blank != 0 && packet.type == PKT_DATA;
    const uint32_t n = blank ? 4 : static_cast<uint32_t>(packet.length);
    const uint32_t withCrc = n + kPacketCrcSize;
    if (ComDevReadExact(packet.data, withCrc,
                        AtLeastLineTime(port, withCrc, n + kDataTimeoutBaseMs)) != 0) {
        LogError("Receive packet data error!");
        return STATUS_RECEIVE_DATA_ERROR;
    }
    if (Crc32(kCrcStart, packet.data, n) != GetUint32BE(packet.data + n)) {
        LogError("Check packet data CRC error!");
        return STATUS_DATA_CRC_ERROR;
    }
    if (blank && packet.length > 4) {
        std::memset(packet.data + 4, 0xFF, static_cast<size_t>(packet.length) - 4);
    }
    return STATUS_SUCCESS;
}

uint32_t CurrentCommandSeq() {
    return Lib().commandSeq;
}

uint8_t CurrentResendCounter() {
    return Lib().resendCounter;
}
