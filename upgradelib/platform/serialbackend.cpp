/*
 * Holds a replaceable backend factory and maps COM port numbers to tty paths; an empty factory
 * means the POSIX backend.
 */
#include "platform/serialbackend.h"

#include "platform/posixserial.h"

namespace platform {

namespace {

// A function-local static, so it is constructed on first use.
SerialBackendFactory& Factory() {
    static SerialBackendFactory factory;
    return factory;
}

}  // namespace

void SetSerialBackendFactory(SerialBackendFactory factory) {
    Factory() = std::move(factory);
}

std::unique_ptr<SerialBackend> CreateSerialBackend() {
    if (Factory()) return Factory()();
    return std::make_unique<PosixSerialBackend>();
}

std::string DevicePathForPort(int portNumber) {
    // Port 1 gives /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(portNumber - 1);
}

}  // namespace platform
