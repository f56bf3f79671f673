// What the user types as a port, as the command line and the wizard both read it.
#include "PortChoice.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(PortChoice, ComNumbersNamesAndPaths) {
    // Each row expects ParsePortText to succeed exactly when device is non-null; a COM row expects
    // an empty device, so the accepted choice carries only the number.
    struct Case {
        const char* text;
        int com;             // 0: not a COM port
        const char* device;  // nullptr: refused
    };
    // "COM1" and "com12" expect the prefix to match in either case, and "5" expects a bare number
    // to be a COM number. COM99999 is accepted but COM123456 is refused, so five digits pass and
    // six do not. A bare name like ttyUSB0 gains a /dev/ prefix, while anything with a slash is
    // kept as typed.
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
        // The loop runs every row in one test, so the trace names the typed text in any failure.
        SCOPED_TRACE(c.text);
        PortChoice choice;
        std::string error;
        const bool ok = ParsePortText(c.text, &choice, &error);
        // ASSERT stops the whole test at the first row whose success is wrong, printing the
        // parser's message, rather than comparing fields of a choice that was never filled.
        ASSERT_EQ(ok, c.device != nullptr) << error;
        if (!ok) {
            // A refusal must always carry a message the user can read.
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
    // A COM choice sets Port and clears the Device left from before. DevicePathOf then falls back
    // to the COM mapping, number minus one: COM4 gives /dev/ttyS3.
    ApplyPortChoice({4, ""}, s);
    EXPECT_EQ(s.Port, 4);
    EXPECT_TRUE(s.Device.empty());
    EXPECT_EQ(DevicePathOf(s), "/dev/ttyS3");

    // A path choice with comNumber 0 leaves Port at 4 and sets only Device, which DevicePathOf
    // then prefers.
    ApplyPortChoice({0, "/dev/ttyACM0"}, s);
    EXPECT_EQ(s.Port, 4);
    EXPECT_EQ(DevicePathOf(s), "/dev/ttyACM0");
    // With default settings apart from the port, the line reads 115200 baud and parity even.
    EXPECT_EQ(DescribeLine(s), "/dev/ttyACM0 at 115200 baud, parity even");
    s.Device.clear();
    s.Parity = 4;
    // Once Device is empty, the description falls back to ttyS3 and also names COM4; Parity 4
    // prints as "space".
    EXPECT_EQ(DescribeLine(s), "/dev/ttyS3 (COM4) at 115200 baud, parity space");
}

// Each device once: a UART that a COM number opens is that COM row, USB
// adapters come first with their description, then devices no COM number opens.
TEST(PortChoice, PortListShowsEachDeviceOnceWithUsbAdaptersFirst) {
    // Every device gets driver serial8250; the ACM entry overrides it so its description can fall
    // back to the driver name.
    auto device = [](const char* path, const char* kind) {
        platform::SerialPortInfo info;
        info.device = path;
        info.kind = kind;
        info.driver = "serial8250";
        return info;
    };
    platform::SerialPortInfo ftdi = device("/dev/ttyUSB0", "usb-serial");
    ftdi.vendorId = "0403";
    ftdi.productId = "6001";
    ftdi.manufacturer = "FTDI";
    ftdi.product = "FT232R USB UART";
    ftdi.serial = "A10K";
    platform::SerialPortInfo acm = device("/dev/ttyACM0", "usb-acm");
    acm.driver = "cdc_acm";
    const std::vector<platform::SerialPortInfo> present = {device("/dev/ttyS0", "uart"),
                                                           device("/dev/ttyAMA0", "uart"),
                                                           ftdi,
                                                           device("/dev/ttyS1", "uart"),
                                                           acm,
                                                           ftdi};  // listed twice: shown once

    // There are 32 COM rows plus three devices that no COM number opens: the FTDI, the ACM and
    // ttyAMA0. ttyS0 and ttyS1 are folded into the COM1 and COM2 rows, and the second FTDI entry
    // is dropped, giving 35.
    const std::vector<PortEntry> entries = ListPortEntries(present, 32);
    ASSERT_EQ(entries.size(), 3u + 32u);
    EXPECT_EQ(entries[0].label, "/dev/ttyUSB0");
    // The description joins manufacturer, product and serial; the ACM entry has none of these, so
    // it shows its driver.
    EXPECT_EQ(entries[0].description, "FTDI FT232R USB UART, serial A10K");
    EXPECT_EQ(entries[0].choice.device, "/dev/ttyUSB0");
    EXPECT_EQ(entries[1].label, "/dev/ttyACM0");
    EXPECT_EQ(entries[1].description, "cdc_acm");
    EXPECT_EQ(entries[2].label, "/dev/ttyAMA0");
    EXPECT_EQ(entries[3].label, "COM1 (/dev/ttyS0)");
    EXPECT_TRUE(entries[3].present);
    EXPECT_EQ(entries[3].choice.comNumber, 1);
    EXPECT_TRUE(entries[3].choice.device.empty());
    EXPECT_EQ(entries[4].label, "COM2 (/dev/ttyS1)");
    // COM3 has no UART present, but it is still offered, marked not present.
    EXPECT_EQ(entries[5].label, "COM3");
    EXPECT_FALSE(entries[5].present);
    EXPECT_EQ(entries.back().label, "COM32");
    std::set<std::string> opened;
    for (const PortEntry& e : entries) {
        // Each entry is mapped to the path it would open, using the same COM n to /dev/ttyS(n-1)
        // rule. A second insert of the same path returns false and fails the check.
        const std::string path = e.choice.comNumber
                                     ? "/dev/ttyS" + std::to_string(e.choice.comNumber - 1)
                                     : e.choice.device;
        EXPECT_TRUE(opened.insert(path).second) << path << " is listed twice";
    }
}

// Unlike the lambda above, this leaves the driver and the names empty, so only kind and IDs matter
// to the pick.
platform::SerialPortInfo Adapter(const char* device, const char* kind, const char* vendor = "",
                                 const char* product = "") {
    platform::SerialPortInfo p;
    p.device = device;
    p.kind = kind;
    p.vendorId = vendor;
    p.productId = product;
    return p;
}

// A front given no port takes the one USB adapter; built-in UARTs never count.
TEST(PortChoice, OnlyUsbAdaptersArePickedWhenNoPortWasGiven) {
    const platform::SerialPortInfo uart = Adapter("/dev/ttyS0", "uart");
    const platform::SerialPortInfo ftdi = Adapter("/dev/ttyUSB0", "usb-serial", "0403", "6001");
    const platform::SerialPortInfo acm = Adapter("/dev/ttyACM0", "usb-acm", "2341", "0043");
    struct Case {
        std::vector<platform::SerialPortInfo> ports;
        std::vector<std::string> devices;
    };
    // An empty list and a UART-only list give no pick. Two copies of one adapter give one device,
    // and several adapters keep their input order.
    const Case cases[] = {
        {{}, {}},
        {{uart}, {}},
        {{uart, ftdi}, {"/dev/ttyUSB0"}},
        {{ftdi, ftdi}, {"/dev/ttyUSB0"}},
        {{ftdi, uart, acm}, {"/dev/ttyUSB0", "/dev/ttyACM0"}},
    };
    for (const Case& c : cases) {
        const AdapterPick pick = PickUsbAdapter(c.ports);
        EXPECT_EQ(pick.devices, c.devices);
        // descriptions runs parallel to devices, one per picked device.
        ASSERT_EQ(pick.descriptions.size(), pick.devices.size());
    }
    // The pick's description is exactly what DescribePort gives for that port.
    EXPECT_EQ(PickUsbAdapter({ftdi}).descriptions[0], DescribePort(ftdi));
}

}  // namespace
