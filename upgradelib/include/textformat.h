// printf formatting into a std::string, for messages of any length.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);
// "0x" and eight upper-case hex digits: how ids, offsets, sizes and CRCs are shown.
std::string HexWord(uint32_t value);
