// Byte-level device primitives over the process-wide port. Note the mixed
// return conventions, which callers rely on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

size_t ComDevRead(uint8_t* buffer, size_t n);                        // bytes read
int ComDevReadExact(uint8_t* buffer, size_t n, uint32_t timeoutMs);  // 0 ok, 1 failed
// Up to n bytes of a stream; 0 when none came within timeoutMs.
size_t ComDevReadSome(uint8_t* buffer, size_t n, uint32_t timeoutMs);
size_t ComDevWrite(const uint8_t* data, size_t count);  // bytes written
size_t ComDevWriteChar(uint8_t byte);                   // 1 on success
UpgradeStatus ComDevWriteEcho(const uint8_t* data, size_t count, uint32_t timeoutMs);  // 0,3,23,4
int ComDevPurge();    // 0 ok, 1 failed
int ComDevPurgeTx();  // 0 ok, 1 failed
