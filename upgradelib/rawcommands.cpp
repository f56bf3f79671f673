/*
 * Implements the raw command exchanges on top of the ComDev read and write calls. Each one sends
 * an echoed text command through SendRawCommand and then reads acks, big-endian numbers or data
 * blocks, each bounded by a time-out. Transfers and block dumps move at most 1024 bytes per block,
 * each checked by CRC and answered 'O' or 'E'. A block is retried until five rejections come in a
 * row. RawDump picks the stream or the block form of the dump from the library protocol version.
 */
#include "rawcommands.h"

#include <algorithm>
#include <cstring>

#include "comdeviceinterface.h"
#include "crc32.h"
#include "libstate.h"
#include "status.h"
#include "upgradecommand.h"

namespace {

// Each time-out bounds a single wait, not a whole command: a burn, for example, may run
// indefinitely as long as a byte arrives within 30 s of the last one.
constexpr uint32_t kVersionLengthTimeoutMs = 3000;
constexpr uint32_t kVersionMarkerTimeoutMs = 100;
constexpr uint32_t kChunkListTimeoutMs = 50000;
constexpr uint32_t kChunkListCrcTimeoutMs = 100;
constexpr uint32_t kAddressAckTimeoutMs = 1000;
constexpr uint32_t kMoveAckTimeoutMs = 10000;
constexpr uint32_t kTransferAckTimeoutMs = 1000;
constexpr uint32_t kBlockAnswerTimeoutMs = 10000;
constexpr uint32_t kBurnAckTimeoutMs = 1000;
constexpr uint32_t kBurnByteTimeoutMs = 30000;
constexpr uint32_t kBurnTailTimeoutMs = 1000;
constexpr uint32_t kDumpTotalTimeoutMs = 1000;
constexpr uint32_t kStreamByteTimeoutMs = 500;
constexpr uint32_t kStreamCrcTimeoutMs = 1000;
constexpr uint32_t kHeaderTimeoutMs = 1000;
constexpr uint32_t kSizeCheckTimeoutMs = 2000;
constexpr uint32_t kBlockStartTimeoutMs = 1000;
constexpr uint32_t kBlockRestTimeoutMs = 2000;
constexpr uint32_t kBlockCrcTimeoutMs = 1000;

// From this value the first two bytes of the version reply are a marker.
constexpr uint32_t kVersionMarker = 0xB721;
// Subtracted from a marker value to give the version: 0xB721 becomes 0x21.
constexpr uint32_t kVersionMarkerBase = 0xB700;

// Protocol versions below this dump as one stream; from it up the dump uses blocks.
constexpr uint32_t kStreamDumpBelow = 0x20;
// The stream is taken in blocks of up to this many bytes; progress every step.
constexpr size_t kStreamReadBlock = 1024;
constexpr int32_t kStreamProgressStep = 1024;
// From this version block headers carry CRC checks and data is requested with 'G'; version 0x20
// uses blocks without either.
constexpr uint32_t kCheckedHeadersFrom = 0x21;

// value is left unchanged when the four bytes do not arrive in time.
bool ReadUint32(uint32_t& value, uint32_t timeoutMs) {
    uint8_t bytes[4];
    if (ComDevReadExact(bytes, 4, timeoutMs) != 0) return false;
    value = GetUint32BE(bytes);
    return true;
}

// The total a box announced for a dump, into `total`: negative is a length
// error, more than the buffer holds is refused.
UpgradeStatus TakeDumpTotal(uint32_t announced, size_t capacity, int32_t& total) {
    // An announced total above INT32_MAX turns negative here, so 0x80000000 is reported as a
    // length error.
    total = static_cast<int32_t>(announced);
    if (total < 0) return STATUS_DUMP_LENGTH_ERROR;
    if (static_cast<size_t>(total) > capacity) {
        LogDumpTooLarge(total, capacity);
        return STATUS_DUMP_ERROR;
    }
    return STATUS_SUCCESS;
}

UpgradeStatus StreamDump(uint8_t* buffer, size_t capacity, int32_t& total,
                         ProgressCallback progress, CancelCallback cancel) {
    UpgradeStatus result = SendRawCommand("dump\r");
    if (result != STATUS_SUCCESS) return result;
    uint32_t announced = 0;
    if (!ReadUint32(announced, kDumpTotalTimeoutMs)) return STATUS_READ_TIMEOUT;
    // Decided before "O": once started the box streams everything.
    result = TakeDumpTotal(announced, capacity, total);
    if (result != STATUS_SUCCESS) return result;
    const int32_t count = total;
    // 'O' tells the box to start streaming; the bytes follow directly.
    if (ComDevWriteChar('O') != 1) return STATUS_TARGET_ERROR;

    // Each wait is for the next byte (the time-out is per byte); the bytes that
    // have come by then are taken together.
    for (int32_t i = 0; i < count;) {
        if (cancel() == 1) return STATUS_USER_CANCELED;
        // Asks for the rest of the dump, at most 1024 bytes at a time.
        const size_t want = std::min<size_t>(static_cast<size_t>(count - i), kStreamReadBlock);
        const size_t got = ComDevReadSome(buffer + i, want, kStreamByteTimeoutMs);
        if (got == 0) return STATUS_READ_TIMEOUT;
        const int32_t before = i;
        i += static_cast<int32_t>(got);
        // The same reports as byte by byte: after the first byte of every step and the last.
        for (int32_t at =
                 (before + kStreamProgressStep - 1) / kStreamProgressStep * kStreamProgressStep;
             at < i; at += kStreamProgressStep)
            ReportProgress(progress, static_cast<uint64_t>(at) + 1, static_cast<uint64_t>(count),
                           false);
        // Skipped when the last byte is also the first of a step, since the loop above already
        // reported it. With a count of 1025, the reports are 1 and 1025; with a count of 1024 they
        // are 1 and 1024.
        if (i == count && (count - 1) % kStreamProgressStep != 0)
            ReportProgress(progress, static_cast<uint64_t>(count), static_cast<uint64_t>(count),
                           false);
    }
    // A CRC that fails to arrive within a second leaves the dump accepted; only a CRC that arrives
    // and differs rejects it.
    uint32_t crc = 0;
    // The check is optional: without it the dump stands as received.
    if (ReadUint32(crc, kStreamCrcTimeoutMs) &&
        crc != Crc32(kCrcStart, buffer, static_cast<size_t>(count))) {
        return STATUS_READ_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

UpgradeStatus BlockDump(uint8_t* buffer, size_t capacity, int32_t& total, ProgressCallback progress,
                        CancelCallback cancel, uint32_t start, uint32_t length, uint32_t version) {
    char text[kCommandTextSize];
    FormatCommand(text, "dump %u %u\r", start, length);
    UpgradeStatus result = SendRawCommand(text);
    if (result != STATUS_SUCCESS) return result;

    const bool checkedHeaders = version >= kCheckedHeadersFrom;
    uint32_t announced = length;
    // With checked headers and an explicit length, the box sends no total, and the requested
    // length is taken as the total.
    if (length == 0 || !checkedHeaders) {
        if (!ReadUint32(announced, kDumpTotalTimeoutMs)) return STATUS_READ_TIMEOUT;
    }
    result = TakeDumpTotal(announced, capacity, total);
    if (result != STATUS_SUCCESS) return result;
    const int32_t expected = total;

    uint8_t block[kRawBlockSize];
    uint8_t record[kRawAnswerRecordSize];
    const uint32_t blankCheck = Crc32(kCrcStart, kBlankMarker, sizeof kBlankMarker);
    uint64_t received = 0;
    int rejected = 0;
    // Ends when the sizes of the accepted blocks add up to the total, or after five rejections in
    // a row.
    while (received < static_cast<uint64_t>(expected) && rejected < kRawRejectLimit) {
        if (cancel() == 1) return STATUS_USER_CANCELED;
        std::memset(block, 0, sizeof block);
        // 'H' asks for the header of the next block: its index and size.
        if (ComDevWriteChar('H') != 1) return STATUS_SEND_DATA_ERROR;

        uint32_t index = 0;
        uint32_t size = 0;
        if (!ReadUint32(index, kHeaderTimeoutMs) || !ReadUint32(size, kHeaderTimeoutMs))
            return STATUS_READ_TIMEOUT;
        if (checkedHeaders) {
            uint32_t indexCheck = 0;
            uint32_t sizeCheck = 0;
            if (!ReadUint32(indexCheck, kHeaderTimeoutMs) ||
                !ReadUint32(sizeCheck, kSizeCheckTimeoutMs)) {
                return STATUS_READ_TIMEOUT;
            }
            if (indexCheck != RawHeaderCheck(index) || sizeCheck != RawHeaderCheck(size)) {
                // Ask for the header again; the next pass sends a second "H".
                if (ComDevWriteChar('H') != 1) return STATUS_SEND_DATA_ERROR;
                continue;
            }
        }
        // Refuse what cannot be placed before asking for its data.
        const uint64_t end = uint64_t{index} * kRawBlockSize + size;
        if (size > kRawBlockSize || size < kRawMinDumpBlock) {
            LibLog(0,
                   "\r\n->Error:the box announced dump block %u with %u bytes, but blocks hold %u "
                   "to %u bytes. Check the line settings, reconnect and dump again.",
                   index, size, kRawMinDumpBlock, kRawBlockSize);
            return STATUS_DUMP_ERROR;
        }
        if (end > capacity) {
            LibLog(0,
                   "\r\n->Error:dump block %u ends at byte %llu, but the buffer holds %zu bytes. "
                   "Dump a smaller range.",
                   index, static_cast<unsigned long long>(end), capacity);
            return STATUS_DUMP_ERROR;
        }
        // 'G' asks for the data only after the header has been accepted.
        if (checkedHeaders && ComDevWriteChar('G') != 1) return STATUS_SEND_DATA_ERROR;

        bool good = false;
        // The first 12 bytes are enough to tell a blank block: the 8 marker bytes followed by the
        // CRC of the marker.
        if (ComDevReadExact(block, kRawMinDumpBlock, kBlockStartTimeoutMs) == 0) {
            if (std::memcmp(block, kBlankMarker, sizeof kBlankMarker) == 0) {
                // A blank block stands for the announced size filled with 0xFF; the box sends no
                // further data for it.
                if (GetUint32BE(block + 8) == blankCheck) {
                    std::memset(block, 0xFF, size);
                    good = true;
                }
            } else {
                uint32_t crc = 0;
                // For any other block, the remaining size minus 12 bytes follow, then a CRC over
                // all size bytes.
                good = ComDevReadExact(block + kRawMinDumpBlock, size - kRawMinDumpBlock,
                                       kBlockRestTimeoutMs) == 0 &&
                       ReadUint32(crc, kBlockCrcTimeoutMs) && crc == Crc32(kCrcStart, block, size);
            }
        }
        if (good) {
            // The index places the block, so blocks may arrive in any order.
            std::memcpy(buffer + uint64_t{index} * kRawBlockSize, block, size);
            received += size;
            ReportProgress(progress, received, static_cast<uint64_t>(expected), false);
            rejected = 0;
        } else {
            ++rejected;  // the box sends the block again after the "E"
        }
        // A record goes back after every block, good or not.
        BuildRawAnswerRecord(good ? 'O' : 'E', index, record);
        if (ComDevWrite(record, sizeof record) != sizeof record) return STATUS_SEND_DATA_ERROR;
    }
    // Five rejections in a row end the dump with a retry overrun; an accepted block resets the
    // count.
    return rejected >= kRawRejectLimit ? STATUS_RETRY_OVERRUN : STATUS_SUCCESS;
}

}  // namespace

uint32_t RawHeaderCheck(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Crc32(kCrcStart, bytes, sizeof bytes);
}

void BuildRawAnswerRecord(uint8_t answer, uint32_t index, uint8_t record[kRawAnswerRecordSize]) {
    record[0] = answer;
    PutUint32BE(record + 1, index);
    PutUint32BE(record + 5, Crc32(kCrcStart, record, 5));
}

UpgradeStatus RawGetVersion(int& version, ChunkTable& table) {
    UpgradeStatus result = SendRawCommand("version -r\r");
    if (result != STATUS_SUCCESS) return result;

    uint8_t head[2];
    if (ComDevReadExact(head, 2, kVersionLengthTimeoutMs) != 0) return STATUS_READ_TIMEOUT;
    // The two bytes are read big-endian; below the marker they are the chunk list length itself,
    // and the version stays 0.
    uint32_t value = head[0] * 256u + head[1];
    version = 0;  // the box reports no version of its own
    if (value >= kVersionMarker) {
        version = static_cast<int>(value - kVersionMarkerBase);
        if (ComDevReadExact(head, 2, kVersionMarkerTimeoutMs) != 0) return STATUS_READ_TIMEOUT;
        value = head[0] * 256u + head[1];
    }
    // The length is checked against the 2048-byte stack buffer before anything is read into it.
    if (value > kRawChunkListCapacity) {
        LibLog(0,
               "\r\n->Error:the box announced a chunk list of %u bytes; at most %u are "
               "accepted. Check the box's boot code.",
               value, kRawChunkListCapacity);
        return STATUS_READ_DATA_ERROR;
    }
    uint8_t list[kRawChunkListCapacity];
    if (ComDevReadExact(list, value, kChunkListTimeoutMs) != 0) return STATUS_READ_TIMEOUT;
    uint32_t crc = 0;
    if (!ReadUint32(crc, kChunkListCrcTimeoutMs)) return STATUS_READ_TIMEOUT;
    // The CRC covers exactly the list bytes that were received.
    if (crc != Crc32(kCrcStart, list, value)) return STATUS_READ_DATA_ERROR;
    ParseChunkList(list, value, table);
    return STATUS_SUCCESS;
}

UpgradeStatus RawSetAddress(uint32_t address) {
    char text[kCommandTextSize];
    FormatCommand(text, "address %u\r", address);
    const UpgradeStatus result = SendRawCommand(text);
    return result != STATUS_SUCCESS ? result : ReadRawAck(kAddressAckTimeoutMs);
}

UpgradeStatus RawMove(uint32_t id, uint32_t offset) {
    char text[kCommandTextSize];
    FormatCommand(text, "move %u %u\r", id, offset);
    const UpgradeStatus result = SendRawCommand(text);
    return result != STATUS_SUCCESS ? result : ReadRawAck(kMoveAckTimeoutMs);
}

UpgradeStatus RawTransfer(const uint8_t* data, int32_t length, ProgressCallback progress,
                          CancelCallback cancel) {
    // Refused before the length is cast to unsigned, where it would become huge.
    if (length < 0) {
        LibLog(0, "\r\n->Error:transfer of %d bytes refused: the length is negative.", length);
        return STATUS_GENERIC_ERROR;
    }
    char text[kCommandTextSize];
    FormatCommand(text, "transferraw %d\r", length);
    UpgradeStatus result = SendRawCommand(text);
    if (result == STATUS_SUCCESS) result = ReadRawAck(kTransferAckTimeoutMs);
    if (result != STATUS_SUCCESS) return result;

    const uint32_t total = static_cast<uint32_t>(length);
    uint32_t position = 0;
    int rejected = 0;
    while (position < total && rejected < kRawRejectLimit) {
        if (cancel() == 1) return STATUS_USER_CANCELED;
        // The last block carries the rest: 2500 bytes go as 1024, 1024 and 452.
        const uint32_t size = total - position < kRawBlockSize ? total - position : kRawBlockSize;
        uint8_t crc[4];
        PutUint32BE(crc, Crc32(kCrcStart, data + position, size));
        // Each block is followed by the big-endian CRC of its own bytes.
        if (ComDevWrite(data + position, size) != size) return STATUS_SEND_DATA_ERROR;
        if (ComDevWrite(crc, sizeof crc) != sizeof crc) return STATUS_SEND_DATA_ERROR;

        uint8_t answer = 0;
        if (ComDevReadExact(&answer, 1, kBlockAnswerTimeoutMs) != 0) return STATUS_READ_TIMEOUT;
        // 'O' moves on to the next block, 'E' sends the same block again, and any other byte ends
        // the transfer.
        if (answer == 'O') {
            position += size;
            rejected = 0;
            ReportProgress(progress, position, total, false);
        } else if (answer == 'E') {
            ++rejected;
        } else {
            return STATUS_TARGET_UNRECOGNIZED;
        }
    }
    return rejected >= kRawRejectLimit ? STATUS_RETRY_OVERRUN : STATUS_SUCCESS;
}

UpgradeStatus RawBurn(uint32_t total, ProgressCallback progress) {
    UpgradeStatus result = SendRawCommand("burn\r");
    if (result == STATUS_SUCCESS) result = ReadRawAck(kBurnAckTimeoutMs);
    if (result != STATUS_SUCCESS) return result;

    uint8_t tail[8];
    for (;;) {
        uint8_t byte = 0;
        // Bytes other than 'B', 'F' and 'E' are skipped, and the loop keeps waiting.
        if (ComDevReadExact(&byte, 1, kBurnByteTimeoutMs) != 0) return STATUS_READ_TIMEOUT;
        if (byte == 'B') {
            // Four digits of kilobytes, then two bytes we do not use.
            if (ComDevReadExact(tail, 6, kBurnTailTimeoutMs) != 0) return STATUS_READ_TIMEOUT;
            // Progress is computed from the kilobytes done, as parsed from the digits, against the
            // total.
            progress(BurnPercent(ParseBurnKilobytes(tail), total));
        } else if (byte == 'F') {
            progress(100);
            return STATUS_SUCCESS;
        } else if (byte == 'E') {
            // The 8 bytes after 'E' are read and then not used.
            if (ComDevReadExact(tail, 8, kBurnTailTimeoutMs) != 0) return STATUS_READ_TIMEOUT;
            return STATUS_BURN_ERROR;
        }
    }
}

UpgradeStatus RawDump(uint8_t* buffer, size_t capacity, int32_t& total, ProgressCallback progress,
                      CancelCallback cancel, uint32_t start, uint32_t length) {
    const uint32_t version = GetLibraryProtocolVersion();
    // The version comes from the library state, not from the box's version reply.
    if (version < kStreamDumpBelow) return StreamDump(buffer, capacity, total, progress, cancel);
    return BlockDump(buffer, capacity, total, progress, cancel, start, length, version);
}

UpgradeStatus RawReboot() {
    return SendRawCommand("reboot\r", false);
}
