/*
 * Thin byte-level wrappers over the process-wide port in Lib(). Boolean port results become 0 for
 * success and 1 for failure. ComDevWriteEcho sends byte by byte, waiting for each byte to be
 * echoed back before the next.
 */
#include "comdeviceinterface.h"

#include "libstate.h"
#include "status.h"

size_t ComDevRead(uint8_t* buffer, size_t n) {
    return Lib().port.Read(buffer, n);
}

int ComDevReadExact(uint8_t* buffer, size_t n, uint32_t timeoutMs) {
    return Lib().port.ReadExact(buffer, n, timeoutMs) ? 0 : 1;
}

size_t ComDevReadSome(uint8_t* buffer, size_t n, uint32_t timeoutMs) {
    return Lib().port.ReadSome(buffer, n, timeoutMs);
}

size_t ComDevWrite(const uint8_t* data, size_t count) {
    return Lib().port.Write(data, count);
}

size_t ComDevWriteChar(uint8_t byte) {
    return Lib().port.Write(&byte, 1);
}

UpgradeStatus ComDevWriteEcho(const uint8_t* data, size_t count, uint32_t timeoutMs) {
    // Stops at the first failed write, missing echo or wrong echo. Bytes before that point have
    // already gone out.
    for (size_t i = 0; i < count; ++i) {
        if (ComDevWrite(&data[i], 1) == 0) return STATUS_SEND_DATA_ERROR;
        uint8_t echo = 0;
        if (ComDevReadExact(&echo, 1, timeoutMs) != 0) return STATUS_READ_DATA_ERROR;
        if (echo != data[i]) return STATUS_ECHO_MISMATCH;
    }
    return STATUS_SUCCESS;
}

int ComDevPurge() {
    return Lib().port.Purge() ? 0 : 1;
}

int ComDevPurgeTx() {
    return Lib().port.PurgeTx() ? 0 : 1;
}
