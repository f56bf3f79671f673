#include "upgradecommand.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comdeviceinterface.h"
#include "libstate.h"
#include "packet.h"
#include "platform/clock.h"
#include "status.h"

namespace {

constexpr uint32_t kRawEchoTimeoutMs = 200;
constexpr uint32_t kRawCommandDelayMs = 100;
constexpr int32_t kStatusReplyLength = 5;

// The error line once, then one dot per further attempt.
void LogRetry(int attempt, UpgradeStatus result, const char* text) {
    if (attempt == 0 && result != 0) {
        char message[256] = "";
        GetStatusMessage(result, message);
        LibLog(0, "\r\n->Error:%s in execute command:%s Retry.", message, text);
    } else {
        LibLog(0, "%s", ".");
    }
}

// One attempt: the command packet (new or resent), then the box's reply.
UpgradeStatus SendAndReceive(const char* text, int resend, uint32_t timeoutMs, Packet& reply) {
    const UpgradeStatus result = SendCommandPacket(text, resend);
    return result != STATUS_SUCCESS ? result : ReceivePacket(reply, timeoutMs);
}

// ExecCommand and ExecCommandResend differ only in the first resend flag and logging.
UpgradeStatus RunStatusCommand(const char* text, uint32_t timeoutMs, uint8_t* status,
                               bool resendOnly) {
    ComDevPurge();
    int resend = resendOnly ? 1 : 0;
    UpgradeStatus result = STATUS_SUCCESS;
    Packet reply;
    int attempt = 0;
    for (; attempt < kCommandAttempts; ++attempt) {
        result = SendAndReceive(text, resend, timeoutMs, reply);
        if (result == STATUS_SUCCESS) {
            if (reply.type == PKT_STATUS && reply.seq == CurrentCommandSeq() &&
                reply.length == kStatusReplyLength) {
                const uint8_t code = reply.data[0];
                if (status) *status = code;
                if (code == REPLY_ACCEPTED || code == REPLY_WORKING || code == REPLY_EXECUTED) {
                    result = STATUS_SUCCESS;
                    break;
                }
                result = BoxFailureCode(GetUint32BE(reply.data + 1));
                if (IsFatalBoxCode(result)) break;
            } else {
                result = STATUS_PACKET_UNRECOGNIZED;
            }
        }
        resend = 1;
        if (!resendOnly) LogRetry(attempt, result, text);
    }
    if (!resendOnly && attempt != 0 && result == STATUS_SUCCESS) LibLog(0, "%s", "OK");
    return result;
}

}  // namespace

void FormatCommand(char (&text)[kCommandTextSize], const char* format, ...) {
    std::memset(text, 0, sizeof text);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
}

UpgradeStatus SendRawCommand(const char* text, bool waitFirst) {
    if (waitFirst) platform::GetClock().SleepMs(kRawCommandDelayMs);
    ComDevPurge();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    if (ComDevWriteEcho(bytes, std::strlen(text), kRawEchoTimeoutMs) != 0)
        return STATUS_SEND_COMMAND_ERROR;
    return STATUS_SUCCESS;
}

UpgradeStatus ReadRawAck(uint32_t timeoutMs) {
    uint8_t ack = 0;
    if (ComDevReadExact(&ack, 1, timeoutMs) != 0) return STATUS_READ_TIMEOUT;
    return ack == 'O' ? STATUS_SUCCESS : STATUS_TARGET_ERROR;
}

UpgradeStatus ExecCommand(const char* text, uint32_t timeoutMs, uint8_t* status) {
    return RunStatusCommand(text, timeoutMs, status, false);
}

UpgradeStatus ExecCommandResend(const char* text, uint32_t timeoutMs, uint8_t* status) {
    return RunStatusCommand(text, timeoutMs, status, true);
}

UpgradeStatus QueryCommand(const char* text, uint32_t timeoutMs, uint8_t* status, int32_t& length,
                           uint8_t* buffer) {
    ComDevPurge();
    int resend = 0;
    UpgradeStatus result = STATUS_SUCCESS;
    Packet reply;
    int attempt = 0;
    for (; attempt < kCommandAttempts; ++attempt) {
        result = SendAndReceive(text, resend, timeoutMs, reply);
        if (result == STATUS_SUCCESS) {
            if (reply.seq != CurrentCommandSeq()) {
                result = STATUS_PACKET_UNRECOGNIZED;
            } else if (reply.type == PKT_DATA) {
                // The receiver never fills more than its data area; a length
                // outside it is not a reply we can hand on.
                if (reply.length >= 0 && reply.length <= kQueryBufferSize) {
                    length = reply.length;
                    std::memcpy(buffer, reply.data, static_cast<size_t>(reply.length));
                    result = STATUS_SUCCESS;
                    break;
                }
                result = STATUS_PACKET_UNRECOGNIZED;
            } else if (reply.type == PKT_STATUS) {
                const uint8_t code = reply.data[0];
                if (status) *status = code;
                if (code == REPLY_EXECUTED) {
                    // Executed but no data: the next attempt is a new command.
                    result = STATUS_COMMAND_EXECUTED;
                    resend = 0;
                    continue;
                }
                if (code == REPLY_FAILED) {
                    result = BoxFailureCode(GetUint32BE(reply.data + 1));
                    if (IsFatalBoxCode(result)) break;
                } else {
                    result = STATUS_PACKET_UNRECOGNIZED;
                }
            } else {
                result = STATUS_PACKET_UNRECOGNIZED;
            }
        }
        resend = 1;
        LogRetry(attempt, result, text);
    }
    if (attempt != 0 && result == STATUS_SUCCESS) LibLog(0, "%s", "OK");
    return result;
}

int32_t Percent(uint64_t done, uint64_t total) {
    if (total == 0) return 100;
    const uint64_t percent = done * 100 / total;
    return percent > 100 ? 100 : static_cast<int32_t>(percent);
}

void ReportProgress(ProgressCallback progress, uint64_t done, uint64_t total, bool compressed) {
    // Bytes first, so a front drawing on the percentage already has them.
    if (DataProgressCallback sink = Lib().dataProgress) sink(done, total, compressed ? 1 : 0);
    if (progress) progress(Percent(done, total));
}

int32_t BurnPercent(uint32_t kilobytes, uint32_t total) {
    if (total == 0) return 0;
    const uint64_t percent = uint64_t{kilobytes} * 1024 * 100 / total;
    return percent > 100 ? 100 : static_cast<int32_t>(percent);
}

uint32_t ParseBurnKilobytes(const uint8_t* digits) {
    uint32_t value = 0;
    for (int i = 0; i < 4 && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}
