// Result codes and the messages the user sees for them.
#pragma once

#include <cstddef>

#include "types.h"

// Copies the code's message plus "\r\n" into buffer (256 chars) and returns true;
// returns false and leaves buffer untouched for a code without a row.
bool GetStatusMessage(UpgradeStatus code, char* buffer);

// Message text without the trailing "\r\n", or nullptr for an unknown code.
const char* StatusText(UpgradeStatus code);
