// The Linux port listing against a fake sysfs tree.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/port_listing.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

class FakeSysfs : public ::testing::Test {
protected:
    test::ScratchFolder scratch;
    fs::path root = scratch.path();
    fs::path dev = root / "dev";

    void SetUp() override {
        fs::create_directories(dev);
        for (auto bus : {"usb", "usb-serial", "pnp", "serial-base", "platform"})
            fs::create_directories(root / "sys/bus" / bus);
    }

    void file(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A relative link, as sysfs has them.
    void link(const fs::path& at, const fs::path& target) {
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(fs::relative(target, at.parent_path()), at);
    }
    void subsystem(const fs::path& device, const std::string& bus) {
        fs::create_directories(device);
        link(device / "subsystem", root / "sys/bus" / bus);
    }
    // A tty in /sys/class/tty, with its device link when `device` is given,
    // and its node in /dev.
    void tty(const std::string& name, const fs::path& device = {}, bool node = true) {
        fs::create_directories(root / "sys/class/tty" / name);
        if (!device.empty()) link(root / "sys/class/tty" / name / "device", device);
        if (node) file(dev / name, "");
    }
    std::string node(const std::string& name) { return (dev / name).string(); }
};

TEST_F(FakeSysfs, ListsHardwarePortsAndRfcommWithTheirUsbIdentity) {
    // The adapter: a CDC ACM device with two interfaces.
    fs::path usb = root / "sys/devices/pci0000:00/usb1/1-2";
    file(usb / "idVendor", "2e8a\n");
    file(usb / "idProduct", "000a\n");
    file(usb / "product", "Velkor Adapter\n");
    file(usb / "serial", "E6614C311B7A\n");
    file(usb / "bNumInterfaces", " 2\n");
    subsystem(usb / "1-2:1.0", "usb");
    file(usb / "1-2:1.0/interface", "Board CDC\n");
    tty("ttyACM0", usb / "1-2:1.0");

    // A USB serial bridge: the tty hangs below the interface.
    fs::path ftdi = root / "sys/devices/pci0000:00/usb1/1-3";
    file(ftdi / "idVendor", "0403\n");
    file(ftdi / "idProduct", "6001\n");
    file(ftdi / "product", "FT232R USB UART\n");
    file(ftdi / "bNumInterfaces", " 1\n");
    subsystem(ftdi / "1-3:1.0/ttyUSB0", "usb-serial");
    tty("ttyUSB0", ftdi / "1-3:1.0/ttyUSB0");

    // A motherboard port behind the newer kernels' serial-base devices.
    fs::path pnp = root / "sys/devices/pnp0/00:01";
    subsystem(pnp, "pnp");
    file(pnp / "id", "PNP0501\n");
    subsystem(pnp / "00:01:0", "serial-base");
    subsystem(pnp / "00:01:0/00:01:0.0", "serial-base");
    tty("ttyS0", pnp / "00:01:0/00:01:0.0");

    // A phantom port of the legacy driver, a console and a Bluetooth port.
    fs::path legacy = root / "sys/devices/platform/serial8250";
    subsystem(legacy, "platform");
    subsystem(legacy / "serial8250:0/serial8250:0.1", "serial-base");
    subsystem(legacy / "serial8250:0", "serial-base");
    tty("ttyS1", legacy / "serial8250:0/serial8250:0.1");
    tty("tty0");
    tty("rfcomm0");

    auto ports = enumerate_ports_linux(root, dev);
    ASSERT_EQ(ports.size(), 4u);

    EXPECT_EQ(ports[0].device, node("rfcomm0"));
    EXPECT_FALSE(ports[0].description || ports[0].hwid || ports[0].vid || ports[0].pid || ports[0].product);

    EXPECT_EQ(ports[1].device, node("ttyACM0"));
    EXPECT_EQ(ports[1].vid, 0x2E8A);
    EXPECT_EQ(ports[1].pid, 0x000A);
    EXPECT_EQ(ports[1].product, "Velkor Adapter");
    EXPECT_EQ(ports[1].description, "Velkor Adapter - Board CDC");
    EXPECT_EQ(ports[1].hwid, "USB VID:PID=2E8A:000A SER=E6614C311B7A LOCATION=1-2:1.0");

    EXPECT_EQ(ports[2].device, node("ttyS0"));
    EXPECT_EQ(ports[2].description, "ttyS0");
    EXPECT_EQ(ports[2].hwid, "PNP0501");
    EXPECT_FALSE(ports[2].vid);

    EXPECT_EQ(ports[3].device, node("ttyUSB0"));
    EXPECT_EQ(ports[3].vid, 0x0403);
    EXPECT_EQ(ports[3].pid, 0x6001);
    EXPECT_EQ(ports[3].description, "FT232R USB UART");
    EXPECT_EQ(ports[3].hwid, "USB VID:PID=0403:6001 LOCATION=1-3");
}

TEST_F(FakeSysfs, MissingBrokenOrUnreadableAttributesAreLeftOut) {
    // No vendor id, a product id that cannot be read (a folder), no product.
    fs::path bare = root / "sys/devices/usb1/1-4";
    fs::create_directories(bare / "idProduct");
    subsystem(bare / "1-4:1.0", "usb");
    tty("ttyACM1", bare / "1-4:1.0");

    // Ids that are no hex numbers, an empty product string.
    fs::path odd = root / "sys/devices/usb1/1-5";
    file(odd / "idVendor", "zzzz\n");
    file(odd / "idProduct", "000a0\n");
    file(odd / "product", "  \n");
    subsystem(odd / "1-5:1.0", "usb");
    tty("ttyACM2", odd / "1-5:1.0");

    // Bytes that are not UTF-8 in the product string.
    fs::path latin = root / "sys/devices/usb1/1-6";
    file(latin / "idVendor", "2e8a\n");
    file(latin / "idProduct", "000a\n");
    file(latin / "product", "Caf\xe9\n");
    subsystem(latin / "1-6:1.0", "usb");
    tty("ttyACM4", latin / "1-6:1.0");

    // No node in /dev; a device link that leads nowhere; no subsystem link.
    fs::path fine = root / "sys/devices/usb1/1-7";
    subsystem(fine / "1-7:1.0", "usb");
    tty("ttyACM3", fine / "1-7:1.0", /*node=*/false);
    tty("ttyUSB9", root / "sys/devices/gone");
    fs::create_directories(root / "sys/devices/odd/x");
    tty("ttyX0", root / "sys/devices/odd/x");

    auto ports = enumerate_ports_linux(root, dev);
    ASSERT_EQ(ports.size(), 4u);

    EXPECT_EQ(ports[0].device, node("ttyACM1"));
    EXPECT_FALSE(ports[0].vid);
    EXPECT_FALSE(ports[0].pid);
    EXPECT_FALSE(ports[0].product);
    EXPECT_EQ(ports[0].description, "ttyACM1");
    EXPECT_EQ(ports[0].hwid, "USB LOCATION=1-4");

    EXPECT_EQ(ports[1].device, node("ttyACM2"));
    EXPECT_FALSE(ports[1].vid);
    EXPECT_FALSE(ports[1].pid);
    EXPECT_FALSE(ports[1].product);

    EXPECT_EQ(ports[2].device, node("ttyACM4"));
    EXPECT_EQ(ports[2].product, "Caf\xEF\xBF\xBD");

    // Hardware of a kind without USB or PnP data: listed with nothing more.
    EXPECT_EQ(ports[3].device, node("ttyX0"));
    EXPECT_FALSE(ports[3].description || ports[3].hwid || ports[3].vid);
}

TEST_F(FakeSysfs, NoTtyFolderListsNothing) {
    EXPECT_TRUE(enumerate_ports_linux(root / "nowhere", dev).empty());
    EXPECT_TRUE(enumerate_ports_linux(root, dev).empty());
    EXPECT_NO_THROW(enumerate_ports());
}

}  // namespace
}  // namespace velkor
