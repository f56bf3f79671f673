/*
 * Runs the packet command set. Simple commands go through QueryCommand or ExecCommand, each with
 * its own time-out. Transfer, dump and burn first send their text command, then exchange numbered
 * blocks or status replies. Those exchanges keep only replies whose seq equals
 * CurrentCommandSeq(), the number that the data, request and status packets sent after the command
 * also carry. Transfer and dump track failed rounds with CountFailure and
 * ClearFailuresAfterGoodReply, and check the cancel callback before every round.
 */
#include "packetcommands.h"

#include <algorithm>
#include <cstring>

#include "comdeviceinterface.h"
#include "compress.h"
#include "libstate.h"
#include "packet.h"
#include "status.h"
#include "upgradecommand.h"

namespace {

// Reply time-outs in milliseconds for the text command that opens each operation.
constexpr uint32_t kVersionTimeoutMs = 1000;
constexpr uint32_t kChunkTimeoutMs = 5000;
constexpr uint32_t kAddressTimeoutMs = 1000;
constexpr uint32_t kMoveTimeoutMs = 10000;
constexpr uint32_t kTransferTimeoutMs = 1000;
constexpr uint32_t kDumpTimeoutMs = 1000;
constexpr uint32_t kBurnTimeoutMs = 2000;
constexpr uint32_t kRebootTimeoutMs = 1000;

// The phases give up only when the failure count cannot grow any further.
constexpr uint32_t kFailureLimit = 0xFFFFFFFF;
// The count is cleared by a good reply only from this value up.
constexpr uint32_t kFailureWarnAt = 3;
// Lets the dump loop begin; block 0 replaces it with the real total.
constexpr int32_t kDumpStartTotal = 0x200000;

// Tells the box the user stopped; its result does not matter any more.
void SendCancelNotice() {
    // The send result is ignored; every caller returns STATUS_USER_CANCELED whatever it is.
    SendStatusPacket(REPLY_CANCELLED, 0);
}

// One failed attempt of a data phase: warning at the third, dots after it.
void CountFailure(uint32_t& failures, const char* warning, uint32_t block) {
    // Rounds one and two stay silent, the third logs the warning with the block number, and each
    // later round adds one dot to that line.
    ++failures;
    if (failures == kFailureWarnAt) {
        LibLog(2, warning, block);
    } else if (failures > kFailureWarnAt) {
        LibLog(2, "%s", ".");
    }
}

// Counts of 1 or 2 are kept, so two failures, a good reply and one more failure still reach the
// warning at 3; from 3 up the count restarts and "OK" closes the dotted line.
void ClearFailuresAfterGoodReply(uint32_t& failures) {
    if (failures >= kFailureWarnAt) {
        failures = 0;
        LibLog(2, "%s", "OK");
    }
}

}  // namespace

UpgradeStatus PacketGetVersion(int& version) {
    uint8_t answer[kQueryBufferSize] = {};
    int32_t length = 0;
    const UpgradeStatus result =
        QueryCommand("version\r", kVersionTimeoutMs, nullptr, length, answer);
    // The version is the big-endian word at answer bytes 4 to 7; on failure version is left as the
    // caller set it.
    if (result == STATUS_SUCCESS) version = static_cast<int>(GetUint32BE(answer + 4));
    return result;
}

UpgradeStatus PacketGetChunks(ChunkTable& table) {
    uint8_t answer[kQueryBufferSize] = {};
    int32_t length = 0;
    const UpgradeStatus result = QueryCommand("chunk\r", kChunkTimeoutMs, nullptr, length, answer);
    if (result == STATUS_SUCCESS) {
        // Answers of 4 bytes or fewer give an empty payload, so ParseChunkList never sees a
        // negative length.
        const uint32_t payload = length > 4 ? static_cast<uint32_t>(length - 4) : 0;
        ParseChunkList(answer + 4, payload, table);
    }
    return result;
}

UpgradeStatus PacketSetAddress(uint32_t address) {
    char text[kCommandTextSize];
    FormatCommand(text, "address %u\r", address);
    return ExecCommand(text, kAddressTimeoutMs);
}

UpgradeStatus PacketMove(uint32_t id, uint32_t value) {
    char text[kCommandTextSize];
    FormatCommand(text, "move %u %u\r", id, value);
    return ExecCommand(text, kMoveTimeoutMs);
}

UpgradeStatus PacketReboot() {
    return ExecCommand("reboot\r", kRebootTimeoutMs);
}

UpgradeStatus PacketTransfer(uint8_t* data, int32_t length, ProgressCallback progress,
                             CancelCallback cancel) {
    if (length < 0) {
        // Would be read as a length of gigabytes; the box never sees it.
        LibLog(0, "\r\n->Error:transfer of %d bytes refused: the length is negative.", length);
        return STATUS_GENERIC_ERROR;
    }
    char text[kCommandTextSize];
    int32_t toSend = length;
    int32_t compressed = length;
    // A zero return means compression succeeded and set compressed; the command then names both
    // sizes and only the compressed bytes are sent.
    if (CompressForTransfer(data, length, compressed) == 0) {
        FormatCommand(text, "transfer -z %d %d\r", length, compressed);
        toSend = compressed;
    } else {
        FormatCommand(text, "transfer %d\r", length);
    }
    UpgradeStatus result = ExecCommand(text, kTransferTimeoutMs);
    if (result != STATUS_SUCCESS) return result;

    const uint32_t sendLength = static_cast<uint32_t>(toSend);
    // Data blocks are numbered from 1, and block holds the number of the next one to send.
    uint32_t block = 1;
    uint32_t sent = 0;
    uint32_t failures = 0;
    bool requestReport = false;
    Packet reply;
    // A zero length skips the loop and returns the command's success. The loop also ends once
    // every byte is acknowledged, even without REPLY_EXECUTED.
    while (sent < sendLength && failures < kFailureLimit) {
        if (cancel() == 1) {
            SendCancelNotice();
            return STATUS_USER_CANCELED;
        }
        // This also runs after a good reply that kept a count of 1 or 2.
        if (failures > 0) ComDevPurgeTx();
        // Example: 2500 bytes go out as 1024, 1024 and 452.
        const uint32_t size = std::min(kPacketBlockSize, sendLength - sent);
        // After a failed attempt ask what the box holds instead of resending blindly.
        const UpgradeStatus sendResult =
            requestReport ? SendRequestPacket(block)
                          : SendDataPacket(block, data + sent, static_cast<int32_t>(size));
        // A failed send ends the transfer at once; only reply failures are retried.
        if (sendResult != 0) return STATUS_SEND_PACKET_ERROR;

        bool failed = true;
        // A missing reply, a wrong type or a stale seq all leave failed set.
        if (ReceivePacket(reply, kTransferReplyTimeoutMs, kStatusDataLength) == 0 &&
            reply.type == PKT_STATUS && reply.seq == CurrentCommandSeq()) {
            const uint8_t code = reply.data[0];
            const uint32_t value = GetUint32BE(reply.data + 1);
            if (code == REPLY_ACCEPTED) {
                requestReport = false;
                // An accepted reply for another block clears requestReport without advancing, so
                // the same block is sent again as data in the next round.
                if (value == block) {
                    ++block;
                    sent += size;
                    // The last argument tells ReportProgress whether the counts are compressed
                    // bytes.
                    ReportProgress(progress, sent, sendLength, toSend != length);
                }
                ClearFailuresAfterGoodReply(failures);
                failed = false;
            } else if (code == REPLY_EXECUTED) {
                // The box reports the job done, so any unsent blocks are not sent.
                progress(100);
                return STATUS_SUCCESS;
            } else if (code == REPLY_FAILED && IsFatalBoxCode(BoxFailureCode(value))) {
                return BoxFailureCode(value);
            }
        }
        if (failed) {
            requestReport = true;
            CountFailure(failures, "\r\n->Warning:download packet:%u Error! Retry.", block);
        }
    }
    if (failures >= kFailureLimit) result = STATUS_RETRY_OVERRUN;
    return result;
}

UpgradeStatus PacketDump(uint8_t* buffer, size_t capacity, int32_t& total,
                         ProgressCallback progress, CancelCallback cancel, uint32_t start,
                         uint32_t length) {
    char text[kCommandTextSize];
    FormatCommand(text, "dump %u %u\r", start, length);
    const UpgradeStatus result = ExecCommand(text, kDumpTimeoutMs);
    if (result != STATUS_SUCCESS) return result;

    // Block 0 carries the total at data bytes 4 to 7; until it arrives, requests for block 0
    // repeat.
    int32_t expected = kDumpStartTotal;
    size_t received = 0;
    uint32_t block = 0;
    uint32_t failures = 0;
    Packet reply;
    while (static_cast<int64_t>(received) < expected && failures < kFailureLimit) {
        if (cancel() == 1) {
            SendCancelNotice();
            return STATUS_USER_CANCELED;
        }
        if (failures > 0) ComDevPurgeTx();
        if (SendRequestPacket(block) != 0) return STATUS_SEND_PACKET_ERROR;

        bool failed = true;
        if (ReceivePacket(reply, kDumpReplyTimeoutMs) == 0 && reply.seq == CurrentCommandSeq()) {
            if (reply.type == PKT_STATUS) {
                const uint8_t code = reply.data[0];
                if (code == REPLY_FAILED) return BoxFailureCode(GetUint32BE(reply.data + 1));
                // An executed status before all announced bytes have arrived means the box stopped
                // early.
                if (code == REPLY_EXECUTED) return STATUS_BOX_DUMP_INCOMPLETE;
            } else if (reply.type == PKT_DATA && reply.length >= 4) {
                const uint32_t index = GetUint32BE(reply.data);
                // Block 0 must carry the total; a shorter packet would hand on its CRC.
                if (block == 0 && index == 0 && reply.length >= 8) {
                    const int32_t announced = static_cast<int32_t>(GetUint32BE(reply.data + 4));
                    // total is set before the checks, so the caller also learns a rejected size.
                    total = announced;
                    if (announced == 0) return STATUS_GENERIC_ERROR;
                    // A word with its top bit set reads as negative and is refused along with
                    // totals above capacity.
                    if (announced < 0 || static_cast<uint64_t>(announced) > capacity) {
                        LogDumpTooLarge(announced, capacity);
                        return STATUS_DUMP_ERROR;
                    }
                    expected = announced;
                    block = 1;
                    failed = false;
                } else if (block >= 1 && index == block) {
                    const size_t count = static_cast<size_t>(reply.length - 4);
                    // received never exceeds capacity, because each copy is checked first, so the
                    // subtraction cannot wrap. Example: with capacity 4096 and 3072 received, 1024
                    // bytes fit and 1028 do not.
                    if (count > capacity - received) {
                        LibLog(0,
                               "\r\n->Error:dump block %u of %zu bytes at offset %zu does not "
                               "fit the %zu-byte buffer (announced total %d). Dump a smaller "
                               "range.",
                               block, count, received, capacity, expected);
                        return STATUS_DUMP_ERROR;
                    }
                    std::memcpy(buffer + received, reply.data + 4, count);
                    received += count;
                    ++block;
                    ClearFailuresAfterGoodReply(failures);
                    ReportProgress(progress, received, static_cast<uint64_t>(expected), false);
                    failed = false;
                }
            }
        }
        if (failed) CountFailure(failures, "\r\n->Warning:dump packet:%u Error! Retry.", block);
    }
    if (failures >= kFailureLimit) return STATUS_RETRY_OVERRUN;
    return STATUS_SUCCESS;
}

UpgradeStatus PacketBurn(uint32_t total, ProgressCallback progress) {
    UpgradeStatus result = ExecCommand("burn\r", kBurnTimeoutMs);
    if (result != STATUS_SUCCESS) return result;

    int waits = 0;
    Packet reply;
    // Each wait lasts up to kBurnWaitTimeoutMs, so five quiet waits in a row mean about 50 s of
    // silence. Time-outs and replies with a stale seq count toward them.
    while (waits < kBurnSilentWaits) {
        if (ReceivePacket(reply, kBurnWaitTimeoutMs) != 0 || reply.seq != CurrentCommandSeq()) {
            ++waits;
            continue;
        }
        if (reply.type == PKT_STATUS) {
            const uint8_t code = reply.data[0];
            if (code == REPLY_EXECUTED) {
                progress(100);
                return STATUS_SUCCESS;
            }
            if (code == REPLY_FAILED) return BoxFailureCode(GetUint32BE(reply.data + 1));
            if (code == REPLY_WORKING) {
                waits = 0;  // busy: five fresh waits
            } else {
                ++waits;
            }
        } else if (reply.type == PKT_DATA && reply.length < 5) {
            ++waits;  // no letter: the byte behind the index was never received
        } else if (reply.type == PKT_DATA) {
            // The letter follows the 4-byte block index, and for 'B' the kilobyte count starts
            // right after it.
            switch (reply.data[4]) {
                case 'B':
                    progress(BurnPercent(ParseBurnKilobytes(reply.data + 5), total));
                    waits = 1;  // restart the count; this message is one of them
                    break;
                case 'F':
                    progress(100);
                    return STATUS_SUCCESS;
                case 'E':
                    return STATUS_BURN_ERROR;
                default:
                    ++waits;
                    break;
            }
        } else {
            ++waits;
        }
    }
    // Long silence: ask about the same burn command without starting a new one.
    result = ExecCommandResend("burn\r", kBurnTimeoutMs);
    // The resend's result is returned either way; progress reaches 100 only on success.
    if (result == STATUS_SUCCESS) progress(100);
    return result;
}
