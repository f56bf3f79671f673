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

// What one reply means for a command: its status, whether that settles the
// command (accepted, or a fatal code), and whether the next attempt is a new
// command instead of a resend.
struct ReplyVerdict {
    UpgradeStatus result;
    bool settled;
    bool sendAnew = false;
};

// The five attempts every packet-mode command shares: send or resend, receive,
// judge the reply; retries are logged unless `logRetries` is false.
template <class Judge>
UpgradeStatus RunAttempts(const char* text, uint32_t timeoutMs, bool resendFirst, bool logRetries,
                          Judge judge) {
    ComDevPurge();
    int resend = resendFirst ? 1 : 0;
    UpgradeStatus result = STATUS_SUCCESS;
    Packet reply;
    int attempt = 0;
    for (; attempt < kCommandAttempts; ++attempt) {
        result = SendAndReceive(text, resend, timeoutMs, reply);
        if (result == STATUS_SUCCESS) {
            const ReplyVerdict verdict = judge(reply);
            result = verdict.result;
            if (verdict.settled) break;
            if (verdict.sendAnew) {
                resend = 0;
                continue;
            }
        }
        resend = 1;
        if (logRetries) LogRetry(attempt, result, text);
    }
    if (logRetries && attempt != 0 && result == STATUS_SUCCESS) LibLog(0, "%s", "OK");
    return result;
}

// A status code 1 (failed) reply: fatal codes settle the command.
ReplyVerdict FailureVerdict(const Packet& reply) {
    const UpgradeStatus code = BoxFailureCode(GetUint32BE(reply.data + 1));
    return {code, IsFatalBoxCode(code)};
}

// ExecCommand and ExecCommandResend differ only in the first resend flag and logging.
UpgradeStatus RunStatusCommand(const char* text, uint32_t timeoutMs, uint8_t* status,
                               bool resendOnly) {
    return RunAttempts(text, timeoutMs, resendOnly, !resendOnly, [&](const Packet& reply) {
        if (reply.type != PKT_STATUS || reply.seq != CurrentCommandSeq() ||
            reply.length != kStatusReplyLength) {
            return ReplyVerdict{STATUS_PACKET_UNRECOGNIZED, false};
        }
        const uint8_t code = reply.data[0];
        if (status) *status = code;
        if (code == REPLY_ACCEPTED || code == REPLY_WORKING || code == REPLY_EXECUTED)
            return ReplyVerdict{STATUS_SUCCESS, true};
        return FailureVerdict(reply);
    });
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
    return RunAttempts(text, timeoutMs, false, true, [&](const Packet& reply) {
        if (reply.seq != CurrentCommandSeq())
            return ReplyVerdict{STATUS_PACKET_UNRECOGNIZED, false};
        if (reply.type == PKT_DATA) {
            // The receiver never fills more than its data area; a length
            // outside it is not a reply we can hand on.
            if (reply.length < 0 || reply.length > kQueryBufferSize)
                return ReplyVerdict{STATUS_PACKET_UNRECOGNIZED, false};
            length = reply.length;
            std::memcpy(buffer, reply.data, static_cast<size_t>(reply.length));
            return ReplyVerdict{STATUS_SUCCESS, true};
        }
        if (reply.type != PKT_STATUS) return ReplyVerdict{STATUS_PACKET_UNRECOGNIZED, false};
        const uint8_t code = reply.data[0];
        if (status) *status = code;
        // Executed but no data: the next attempt is a new command.
        if (code == REPLY_EXECUTED) return ReplyVerdict{STATUS_COMMAND_EXECUTED, false, true};
        if (code == REPLY_FAILED) return FailureVerdict(reply);
        return ReplyVerdict{STATUS_PACKET_UNRECOGNIZED, false};
    });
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

void LogDumpTooLarge(int32_t announced, size_t capacity) {
    LibLog(0,
           "\r\n->Error:the box announced a dump of %d bytes, but the buffer holds %zu bytes. "
           "Dump a smaller range.",
           announced, capacity);
}

uint32_t ParseBurnKilobytes(const uint8_t* digits) {
    uint32_t value = 0;
    for (int i = 0; i < 4 && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}
