// What the user types as a port, as the command line and the wizard both read it.
#include "PortChoice.h"

#include <gtest/gtest.h>

namespace {

TEST(PortChoice, ComNumbersNamesAndPaths) {
    struct Case {
        const char* text;
        int com;             // 0: not a COM port
        const char* device;  // nullptr: refused
    };
    const Case cases[] = {
        {"COM1", 1, ""},
        {"com12", 12, ""},
        {"5", 5, ""},
        {"COM99999", 99999, ""},
        {"ttyUSB0", 0, "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", 0,
         "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
        {"./pty", 0, "./pty"},
        {"COM0", 0, nullptr},
        {"0", 0, nullptr},
        {"COM123456", 0, nullptr},
        {"COMx", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PortChoice choice;
        std::string error;
        const bool ok = ParsePortText(c.text, &choice, &error);
        ASSERT_EQ(ok, c.device != nullptr) << error;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(choice.comNumber, c.com);
        EXPECT_EQ(choice.device, c.device);
    }
}

TEST(PortChoice, AppliedChoiceKeepsComNumbersInPortAndPathsInDevice) {
    SerialSettings s;
    s.Device = "/dev/ttyUSB3";
    ApplyPortChoice({4, ""}, s);
    EXPECT_EQ(s.Port, 4);
    EXPECT_TRUE(s.Device.empty());
    EXPECT_EQ(DevicePathOf(s), "/dev/ttyS3");

    ApplyPortChoice({0, "/dev/ttyACM0"}, s);
    EXPECT_EQ(s.Port, 4);
    EXPECT_EQ(DevicePathOf(s), "/dev/ttyACM0");
}

}  // namespace
