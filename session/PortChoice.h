// What the user types as a port, read the same way by every front end.
#pragma once

#include <string>

#include "Settings.h"

struct PortChoice {
    int comNumber = 0;   // > 0: COM port n, opened as /dev/ttyS{n-1}
    std::string device;  // otherwise a device path
};

// "COMn" (any case) or a bare number n >= 1 is COM port n; a name without a
// slash is a device under /dev ("ttyUSB0"); anything else is a path as given.
// False with *error saying what to type instead.
bool ParsePortText(const std::string& text, PortChoice* choice, std::string* error);

// A COM number goes to Port (and clears Device), anything else to Device.
void ApplyPortChoice(const PortChoice& choice, SerialSettings& settings);

// The device the settings open: Device, or the path of COM port Port.
std::string DevicePathOf(const SerialSettings& settings);
