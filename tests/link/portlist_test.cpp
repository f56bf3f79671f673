// Serial device listing over a fake /sys and /dev tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "serialports.h"

namespace {

namespace fs = std::filesystem;

// Each test builds its own tree under the temp directory, named from the process id and the test
// name. ListSerialPorts then reads that tree's sys and dev directories instead of the real ones.
class PortListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("stb-portlist-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes any tree left from an earlier run with the same pid and test name before
        // building a new one.
        fs::remove_all(root_);
        fs::create_directories(root_ / "sys/class/tty");
        fs::create_directories(root_ / "dev/serial/by-id");
    }
    void TearDown() override { fs::remove_all(root_); }

    static void Write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the listing reads it.
        std::ofstream(file) << text << "\n";
    }
    // A tty class entry whose device link points at `deviceDir` (under sys/devices).
    void AddTty(const std::string& name, const std::string& deviceDir, const char* type = nullptr,
                bool node = true) {
        // An empty deviceDir gives an entry with no device link, and node false leaves out the
        // /dev file. The type file is written only when a type is given.
        const fs::path entry = root_ / "sys/class/tty" / name;
        fs::create_directories(entry);
        if (!deviceDir.empty()) {
            fs::create_directories(root_ / "sys/devices" / deviceDir);
            fs::create_directory_symlink(root_ / "sys/devices" / deviceDir, entry / "device");
        }
        if (type != nullptr) Write(entry / "type", type);
        if (node) Write(root_ / "dev" / name, "");
    }

    std::vector<platform::SerialPortInfo> List() {
        // Hands the fake roots to ListSerialPorts in place of the system paths.
        return platform::ListSerialPorts((root_ / "sys").string(), (root_ / "dev").string());
    }

    fs::path root_;
};

// Kept entries have a device link and a /dev node, and, where a type file exists, a nonzero type.
// ttyACM0 has no type file and stays, while ttyS1 with type 0 goes. The order puts ttyS2 before
// ttyS10, so numbers within a name are compared as numbers.
TEST_F(PortListTest, ListsOnlyDevicesBackedByHardware) {
    AddTty("ttyS0", "pnp0/00:00", "4");
    AddTty("ttyS1", "platform/serial8250", "0");  // legacy entry without a UART
    AddTty("ttyS10", "pnp0/00:01", "4");
    AddTty("ttyS2", "pnp0/00:02", "4");
    AddTty("tty1", "");  // virtual console
    AddTty("ttyACM0", "pci0/usb1/1-2/1-2:1.0");
    AddTty("ttyUSB3", "pci0/usb1/1-3/1-3:1.0/ttyUSB3", nullptr, false);  // node missing
    const auto ports = List();
    std::vector<std::string> devices;
    for (const auto& p : ports) devices.push_back(fs::path(p.device).filename().string());
    EXPECT_EQ(devices, (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyS2", "ttyS10"}));
}

// The identity files sit on the USB device directory above the interface and tty directories. The
// driver name is the last part of the driver link's target, and the by-id links that resolve to
// the node are reported.
TEST_F(PortListTest, UsbAdaptersCarryIdentityAndByIdLinks) {
    const std::string usb = "pci0/usb1/1-1";
    Write(root_ / "sys/devices" / usb / "idVendor", "0403");
    Write(root_ / "sys/devices" / usb / "idProduct", "6001");
    Write(root_ / "sys/devices" / usb / "manufacturer", "FTDI");
    Write(root_ / "sys/devices" / usb / "product", "FT232R USB UART");
    Write(root_ / "sys/devices" / usb / "serial", "A50285BI");
    AddTty("ttyUSB0", usb + "/1-1:1.0/ttyUSB0");
    fs::create_directories(root_ / "sys/bus/usb-serial/drivers/ftdi_sio");
    fs::create_directory_symlink(root_ / "sys/bus/usb-serial/drivers/ftdi_sio",
                                 root_ / "sys/devices" / usb / "1-1:1.0/ttyUSB0/driver");
    // The relative target, resolved from dev/serial/by-id, reaches dev/ttyUSB0.
    fs::create_symlink("../../ttyUSB0",
                       root_ / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

    const auto ports = List();
    ASSERT_EQ(ports.size(), 1u);
    const auto& p = ports[0];
    EXPECT_EQ(p.device, (root_ / "dev/ttyUSB0").string());
    EXPECT_EQ(p.kind, "usb-serial");
    EXPECT_EQ(p.driver, "ftdi_sio");
    EXPECT_EQ(p.vendorId, "0403");
    EXPECT_EQ(p.productId, "6001");
    EXPECT_EQ(p.manufacturer, "FTDI");
    EXPECT_EQ(p.product, "FT232R USB UART");
    EXPECT_EQ(p.serial, "A50285BI");
    ASSERT_EQ(p.byIdLinks.size(), 1u);
    EXPECT_EQ(fs::path(p.byIdLinks[0]).filename(), "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
}

// With neither the sys nor the dev root present, the listing is empty instead of an error.
TEST_F(PortListTest, MissingTreesGiveAnEmptyList) {
    fs::remove_all(root_);
    EXPECT_TRUE(List().empty());
}

}  // namespace
