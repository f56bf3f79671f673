// Line parity, numbered as the Parity setting stores it and OpenPort takes it.
#pragma once

#include <string_view>

// The numbers are the stored setting's (Windows DCB order, where odd comes
// before even): they never change.
enum class Parity : int { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

// "none", "odd", "even", "mark", "space"; "unknown" outside the five.
const char* ParityName(Parity parity);
// The parity a stored code stands for; false for a code outside 0..4.
bool ParityFromCode(int code, Parity* parity);
// A name as ParityName writes it, in any letter case; false for anything else.
bool ParityFromName(std::string_view name, Parity* parity);
