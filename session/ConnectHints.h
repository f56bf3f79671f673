// Other programs that can garble the handshake on a port, named.
#pragma once

#include <string>
#include <vector>

// One line per process that holds the device open and per running service
// known to probe serial adapters, each naming the program, its PID and the
// fix; empty when nothing was found. procRoot is for tests.
std::vector<std::string> PortHolderWarnings(const std::string& device,
                                            const std::string& procRoot = "/proc");
