/*
 * Builds std::strings printf-style by measuring with vsnprintf on a copied argument list, then
 * writing into an exactly sized buffer; HexWord gives eight-digit hex.
 */
#include "textformat.h"

#include <cstdio>

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatTextV(format, args);
    va_end(args);
    return text;
}

std::string FormatTextV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty result and an encoding error both return an empty string.
    if (needed <= 0) return {};
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

std::string HexWord(uint32_t value) {
    return FormatText("0x%08X", value);
}
