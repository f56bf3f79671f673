/*
 * Maps each UpgradeStatus code to the fixed message the user sees, through a constant table
 * searched from the top. StatusText walks the table and returns the text of the first row with an
 * equal code, or nullptr when no row matches. GetStatusMessage builds on StatusText by copying
 * that text plus "\r\n" into a caller's buffer. No state is kept beyond the constant table, so the
 * two functions need no call order.
 */
#include "status.h"

#include <cstring>

namespace {

// One row pairs a code with its message. The message points to a string literal, so any pointer
// handed out stays valid for the whole program.
struct StatusRow {
    UpgradeStatus code;
    const char* message;
};

// Table order matters only for readers; lookup stops at the first equal code.
constexpr StatusRow kStatusTable[] = {
    {STATUS_SUCCESS, "Success!"},
    {STATUS_GENERIC_ERROR, "Generic error!"},
    {STATUS_CANNOT_CONNECT_PORT, "Can not connect serial port!"},
    {STATUS_SEND_DATA_ERROR, "Send data error!"},
    {STATUS_ECHO_MISMATCH, "Return command not equal to send command!"},
    {STATUS_SEND_COMMAND_ERROR, "Send command error!"},
    {STATUS_USER_CANCELED, "User canceled the operate"},
    {STATUS_TARGET_NOT_CONNECTED, "Target not connect or target is error status!"},
    {STATUS_READ_TIMEOUT, "Time out when read data!"},
    {STATUS_CRC_ERROR, "CRC check error!"},
    {STATUS_TARGET_ERROR, "Target return error when oprate!"},
    {STATUS_TARGET_UNRECOGNIZED, "Target return is not recognize!"},
    {STATUS_RETRY_OVERRUN, "Overrun retry times"},
    {STATUS_BURN_ERROR, "Burn error!"},
    {STATUS_DUMP_LENGTH_ERROR, "Error dump len"},
    {STATUS_SDRAM_INI_ERROR, "Load sdram ini file error!"},
    {STATUS_CANNOT_OPEN_PORT, "Can not open serial port!"},
    {STATUS_USER_CANCELED_ALT, "User canceled the operate"},
    {STATUS_OPEN_FILE_ERROR, "Open file error!"},
    {STATUS_MALLOC_ERROR_ALT, "Malloc memory error!"},
    {STATUS_READ_FILE_ERROR, "Read file error!"},
    {STATUS_DUMP_ERROR, "Dump error!"},
    {STATUS_COMTEST_ERROR, "Command comtest error!"},
    {STATUS_READ_DATA_ERROR, "Read data error!"},
    {STATUS_SEND_PACKET_HEAD_ERROR, "Send packet head error!"},
    {STATUS_SEND_PACKET_DATA_ERROR, "Send Packet data error!"},
    {STATUS_SEND_PACKET_CRC_ERROR, "Send packet data CRC error!"},
    {STATUS_NO_PACKET, "No Packet receive!"},
    {STATUS_RECEIVE_HEAD_ERROR, "Receive packet head error!"},
    {STATUS_HEAD_CRC_ERROR, "Check packet head CRC error!"},
    {STATUS_RECEIVE_DATA_ERROR, "Receive packet data error!"},
    {STATUS_DATA_CRC_ERROR, "Check packet data CRC error!"},
    {STATUS_PACKET_UNRECOGNIZED, "Packet not recognize!"},
    {STATUS_COMMAND_UNRECOGNIZED, "Command not recognize!"},
    {STATUS_BOX_DECOMPRESS_ERROR, "STB compress transfer data error!"},
    {STATUS_BOX_INCOMPLETE_DATA, "STB not receive all data!"},
    {STATUS_FILE_NOT_OPEN, "File not open!"},
    {STATUS_READ_FILE_DATA_ERROR, "Read file data error!"},
    {STATUS_WRITE_FILE_ERROR, "Write file data error!"},
    {STATUS_MALLOC_ERROR, "Malloc memory error"},
    {STATUS_BOX_PARAMETER_ERROR, "STB check command line parameter error!"},
    {STATUS_BOX_ADDRESS_OVERFLOW, "STB set address  overflow!"},
    {STATUS_BOX_ADDRESS_NOT_SET, "STB address not init!"},
    {STATUS_BOX_CHUNK_NOT_FOUND, "STB chunk not found!"},
    {STATUS_BOX_NOTHING_TO_BURN, "STB nothing can burn!"},
    {STATUS_BOX_BUFFER_TOO_SMALL, "STB not enough buffer!"},
    {STATUS_BOX_DUMP_INCOMPLETE, "STB not dump all data!"},
    {STATUS_SEND_PACKET_ERROR, "Send Packet Error!Please Check serial port device"},
    {STATUS_COMMAND_EXECUTED, "Command Executed"},
    {STATUS_VERIFY_MISMATCH, "Verify found a difference!"},
};
// The 49 prescribed rows and one of our own.
static_assert(sizeof(kStatusTable) / sizeof(kStatusTable[0]) == 50);

}  // namespace

// Linear scan over the 50 rows. For example, STATUS_CRC_ERROR yields "CRC check error!", while a
// code without a row, such as an unlisted value from the box, falls through the loop.
const char* StatusText(UpgradeStatus code) {
    for (const StatusRow& row : kStatusTable) {
        if (row.code == code) return row.message;
    }
    // nullptr marks a code without a row; GetStatusMessage checks for it before touching the
    // buffer.
    return nullptr;
}

// The buffer is written only after the lookup succeeded. The longest text, the serial port device
// message, has 49 characters, so at most 52 bytes are used, counting "\r\n" and the terminator.
bool GetStatusMessage(UpgradeStatus code, char* buffer) {
    const char* text = StatusText(code);
    if (text == nullptr) return false;
    // Every message is far below 254 characters, so text + "\r\n" always fits.
    std::strcpy(buffer, text);
    // strcat appends at the terminator strcpy wrote; for example, "Success!" becomes
    // "Success!\r\n", which takes 11 bytes with its terminator.
    std::strcat(buffer, "\r\n");
    return true;
}
