// Result codes and the messages the user sees for them.
#pragma once

#include <cstddef>

#include "types.h"

// Every result code by name. The numbers are the wire's and the stored logs':
// they never change. Codes of 65536 and up are the box's own fatal answers.
// Rows marked "reserved" are raised by nothing here; their text is shown only
// when a box reports the code.
enum StatusCode : UpgradeStatus {
    STATUS_SUCCESS = 0,
    STATUS_GENERIC_ERROR = 1,
    STATUS_CANNOT_CONNECT_PORT = 2,
    STATUS_SEND_DATA_ERROR = 3,
    STATUS_ECHO_MISMATCH = 4,
    STATUS_SEND_COMMAND_ERROR = 5,
    STATUS_USER_CANCELED = 6,
    STATUS_TARGET_NOT_CONNECTED = 7,
    STATUS_READ_TIMEOUT = 8,
    STATUS_CRC_ERROR = 9,  // reserved
    STATUS_TARGET_ERROR = 10,
    STATUS_TARGET_UNRECOGNIZED = 11,
    STATUS_RETRY_OVERRUN = 12,
    STATUS_BURN_ERROR = 13,
    STATUS_DUMP_LENGTH_ERROR = 14,
    STATUS_SDRAM_INI_ERROR = 15,    // reserved
    STATUS_CANNOT_OPEN_PORT = 16,   // reserved: a failed open gives 2
    STATUS_USER_CANCELED_ALT = 17,  // reserved: a cancel gives 6
    STATUS_OPEN_FILE_ERROR = 18,    // reserved
    STATUS_MALLOC_ERROR_ALT = 19,   // reserved
    STATUS_READ_FILE_ERROR = 20,    // reserved
    STATUS_DUMP_ERROR = 21,         // reserved
    STATUS_COMTEST_ERROR = 22,      // reserved: a failed handshake gives 7
    STATUS_READ_DATA_ERROR = 23,
    STATUS_SEND_PACKET_HEAD_ERROR = 24,
    STATUS_SEND_PACKET_DATA_ERROR = 25,
    STATUS_SEND_PACKET_CRC_ERROR = 26,
    STATUS_NO_PACKET = 27,
    STATUS_RECEIVE_HEAD_ERROR = 28,
    STATUS_HEAD_CRC_ERROR = 29,
    STATUS_RECEIVE_DATA_ERROR = 30,
    STATUS_DATA_CRC_ERROR = 31,
    STATUS_PACKET_UNRECOGNIZED = 32,
    STATUS_COMMAND_UNRECOGNIZED = 33,  // reserved
    STATUS_BOX_DECOMPRESS_ERROR = 34,  // reserved
    STATUS_BOX_INCOMPLETE_DATA = 35,   // reserved
    STATUS_FILE_NOT_OPEN = 36,
    STATUS_READ_FILE_DATA_ERROR = 37,
    STATUS_WRITE_FILE_ERROR = 38,
    STATUS_MALLOC_ERROR = 39,
    STATUS_SEND_PACKET_ERROR = 40,
    STATUS_NO_ENCODER = 41,  // no message: the transfer goes uncompressed
    STATUS_COMMAND_EXECUTED = 42,
    // Ours, beyond the prescribed table: the read-back of verify differs from
    // what was sent (or from the files given to `stbupgrade verify`).
    STATUS_VERIFY_MISMATCH = 43,
    STATUS_BOX_PARAMETER_ERROR = 0x10000,   // 65536
    STATUS_BOX_ADDRESS_OVERFLOW = 0x10001,  // 65537
    STATUS_BOX_ADDRESS_NOT_SET = 0x10002,   // 65538
    STATUS_BOX_CHUNK_NOT_FOUND = 0x10003,   // 65539
    STATUS_BOX_NOTHING_TO_BURN = 0x10004,   // 65540
    STATUS_BOX_BUFFER_TOO_SMALL = 0x10005,  // 65541
    STATUS_BOX_DUMP_INCOMPLETE = 0x10006,   // 65542
};

// Copies the code's message plus "\r\n" into buffer (256 chars) and returns true;
// returns false and leaves buffer untouched for a code without a row.
bool GetStatusMessage(UpgradeStatus code, char* buffer);

// Message text without the trailing "\r\n", or nullptr for an unknown code.
const char* StatusText(UpgradeStatus code);
