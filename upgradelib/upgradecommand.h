// Command executor: the shared opening of raw commands and the packet-mode
// executor with its five attempts, acceptance rules and retry log lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.h"
#include "types.h"

constexpr int kCommandTextSize = 256;  // texts never exceed 255 characters
constexpr int kCommandAttempts = 5;
constexpr int kQueryBufferSize = 2048;

// Status byte of a PKT_STATUS packet.
enum CommandStatus : uint8_t {
    REPLY_ACCEPTED = 0,
    REPLY_FAILED = 1,
    REPLY_WORKING = 2,
    REPLY_EXECUTED = 3,
    REPLY_CANCELLED = 4,  // sent by the PC only
};

// Formats a command text into a zeroed 256-byte buffer (printf rules).
void FormatCommand(char (&text)[kCommandTextSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A box that says "failed" with the value 0 must not read as success.
inline UpgradeStatus BoxFailureCode(uint32_t value) {
    return value == 0 ? STATUS_GENERIC_ERROR : static_cast<UpgradeStatus>(value);
}
// The one rule for a failure the box reports: codes of 65536 and up end the
// command or data phase at once, lower ones are retried. The code is a signed
// 32-bit status, so a value of 0x80000000 or more is negative and retried.
inline bool IsFatalBoxCode(UpgradeStatus code) {
    return code >= kFatalStatusBase;
}

// Raw mode: (wait 100 ms unless waitFirst is false), purge, echo-checked send
// with 200 ms per character. Any echo failure is 5.
UpgradeStatus SendRawCommand(const char* text, bool waitFirst = true);
// Reads the one-byte acknowledgement of a raw command: 8 late, 10 not "O".
UpgradeStatus ReadRawAck(uint32_t timeoutMs);

// Packet mode. `status` (optional) receives the status byte of an accepted reply.
UpgradeStatus ExecCommand(const char* text, uint32_t timeoutMs, uint8_t* status = nullptr);
// Every attempt is a resend of the current command; logs nothing.
UpgradeStatus ExecCommandResend(const char* text, uint32_t timeoutMs, uint8_t* status = nullptr);
// For commands answered by a data packet: its bytes go to buffer (2048 bytes)
// and their number to length.
UpgradeStatus QueryCommand(const char* text, uint32_t timeoutMs, uint8_t* status, int32_t& length,
                           uint8_t* buffer);

// Burn percentage of `kilobytes` out of `total` bytes, limited to 0..100; 0
// while the total is unknown (0), until the box reports the end.
int32_t BurnPercent(uint32_t kilobytes, uint32_t total);
// done of total as 0..100 (100 for an empty total).
int32_t Percent(uint64_t done, uint64_t total);
// A data phase moved on: the percentage to progress (when given) and the byte
// counts to the installed data-progress sink.
void ReportProgress(ProgressCallback progress, uint64_t done, uint64_t total, bool compressed);
// The error line of a dump whose announced total does not fit the buffer.
void LogDumpTooLarge(int32_t announced, size_t capacity);
// The four ASCII digits of a burn progress message, up to the first non-digit.
uint32_t ParseBurnKilobytes(const uint8_t* digits);
