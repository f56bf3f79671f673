// Several ports in one command: "all", repeats of one device, labels and the
// per-port output names.
#include "PortSet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Only the device and kind are set; ExpandPorts is expected to need nothing more here.
platform::SerialPortInfo Port(const std::string& device, const std::string& kind) {
    platform::SerialPortInfo info;
    info.device = device;
    info.kind = kind;
    return info;
}

// One UART followed by three USB adapters, in that order, so "all" can be checked to skip the UART
// and keep the listed order.
const std::vector<platform::SerialPortInfo> kPresent = {
    Port("/dev/ttyS0", "uart"), Port("/dev/ttyUSB0", "usb-serial"), Port("/dev/ttyACM0", "usb-acm"),
    Port("/dev/ttyUSB1", "usb-serial")};

// Reduces the expansion to its device paths, for comparing whole lists at once.
std::vector<std::string> Devices(const std::vector<RunPort>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.device);
    return out;
}

TEST(PortSet, ExpandsAllAndKeepsTheOrderGiven) {
    std::vector<RunPort> ports;
    std::string error;
    // COM1 opens /dev/ttyS0. "all" then adds only the USB adapters, in their present order.
    ASSERT_TRUE(ExpandPorts({"COM1", "all"}, kPresent, &ports, &error)) << error;
    EXPECT_EQ(Devices(ports), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0",
                                                        "/dev/ttyACM0", "/dev/ttyUSB1"}));
    // text keeps what was typed, while label is the device path with /dev/ removed.
    EXPECT_EQ(ports[0].text, "COM1");
    EXPECT_EQ(ports[1].label, "ttyUSB0");

    // Named first, then found again by "all": once, in the named place.
    ASSERT_TRUE(ExpandPorts({"ttyUSB1", "all"}, kPresent, &ports, &error)) << error;
    EXPECT_EQ(Devices(ports),
              (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB0", "/dev/ttyACM0"}));
}

TEST(PortSet, RefusesWhatCannotRunSideBySide) {
    // The pid keeps parallel runs apart. The link to /dev/ttyUSB0 must be refused as ttyUSB0 even
    // though its text differs.
    const std::string dir = fs::temp_directory_path() / ("stb-portset-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::create_symlink("/dev/ttyUSB0", dir + "/adapter");
    struct Case {
        std::vector<std::string> texts;
        std::vector<platform::SerialPortInfo> present;
        const char* errorPart;
    };
    const Case cases[] = {
        {{"all"}, {Port("/dev/ttyS0", "uart")}, "found no USB serial adapter"},
        {{"ttyUSB0", "/dev/ttyUSB0"}, {}, "same device as ttyUSB0"},
        {{"ttyUSB0", dir + "/adapter"}, {}, "same device as ttyUSB0"},
        {{"ttyUSB0", "COM0"}, {}, "not a valid COM port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.back());
        std::vector<RunPort> ports;
        std::string error;
        EXPECT_FALSE(ExpandPorts(c.texts, c.present, &ports, &error));
        // Only a telling part of each message is required, so its wording can change around it.
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
    fs::remove_all(dir);
}

TEST(PortSet, LabelsAndFileNames) {
    // Under /dev only the /dev/ prefix is dropped, keeping pts/3; elsewhere only the last
    // component is kept.
    EXPECT_EQ(PortLabel("/dev/ttyUSB0"), "ttyUSB0");
    EXPECT_EQ(PortLabel("/dev/pts/3"), "pts/3");
    EXPECT_EQ(PortLabel("/tmp/line/box2"), "box2");

    struct Case {
        const char* path;
        const char* label;
        bool insert;
        const char* expected;
    };
    // The label goes before the extension, or at the end when there is none, and a slash in it
    // becomes a dash. With insert false the path is kept. The {port} placeholder is replaced
    // whatever insert says.
    const Case cases[] = {
        {"dump.bin", "ttyUSB0", true, "dump-ttyUSB0.bin"},
        {"out/dump.bin", "pts/3", true, "out/dump-pts-3.bin"},
        {"flash", "ttyUSB1", true, "flash-ttyUSB1"},
        {"dump.bin", "ttyUSB0", false, "dump.bin"},
        {"{port}/flash-{port}.bin", "ttyUSB0", true, "ttyUSB0/flash-ttyUSB0.bin"},
        {"box-{port}.bin", "ttyUSB0", false, "box-ttyUSB0.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PortFileName(c.path, c.label, c.insert), c.expected) << c.path;
    }
    // Box after box: each box its own log, with or without the placeholder.
    EXPECT_EQ(BoxFileName(PortFileName("logs/run.log", "ttyUSB0", true), 3),
              "logs/run-ttyUSB0-box3.log");
    // Without a placeholder, -box3 goes before the extension. With {box}, only that placeholder is
    // replaced and {port} is left for PortFileName.
    EXPECT_EQ(BoxFileName("run-{box}-{port}.log", 12), "run-box12-{port}.log");
}

}  // namespace
