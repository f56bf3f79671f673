// CRC-32/MPEG-2: poly 0x04C11DB7, MSB first, no reflection, no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t count);  // bitwise; builds the table
// Builds the table now; Crc32 also builds it on first use, so callers need not.
void Crc32InitTable();
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t count);  // table-driven
