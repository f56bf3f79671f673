#include "comdeviceinterface.h"

#include "link.h"

size_t ComDevRead(uint8_t* buffer, size_t n) {
    return Lib().port.Read(buffer, n);
}

int ComDevReadExact(uint8_t* buffer, size_t n, uint32_t timeoutMs) {
    return Lib().port.ReadExact(buffer, n, timeoutMs) ? 0 : 1;
}

size_t ComDevWrite(const uint8_t* data, size_t count) {
    return Lib().port.Write(data, count);
}

size_t ComDevWriteChar(uint8_t byte) {
    return Lib().port.Write(&byte, 1);
}

UpgradeStatus ComDevWriteEcho(const uint8_t* data, size_t count, uint32_t timeoutMs) {
    for (size_t i = 0; i < count; ++i) {
        if (ComDevWrite(&data[i], 1) == 0) return 3;
        uint8_t echo = 0;
        if (ComDevReadExact(&echo, 1, timeoutMs) != 0) return 23;
        if (echo != data[i]) return 4;
    }
    return 0;
}

int ComDevPurge() {
    return Lib().port.Purge() ? 0 : 1;
}

int ComDevPurgeTx() {
    return Lib().port.PurgeTx() ? 0 : 1;
}
