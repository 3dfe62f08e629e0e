// The serial ports of a Linux system, read from sysfs.
//
// Every tty under /sys/class/tty that is backed by hardware (it has a
// "device" link) is listed, and so is every rfcomm device (Bluetooth serial
// ports are virtual: they have no device link). Consoles, pseudo-terminals and
// the phantom ttyS ports of the legacy serial driver (subsystem "platform")
// are not. A device must have its node under /dev to be listed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/bytes.h"
#include "core/port_listing.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

// One sysfs attribute, white space stripped; none when it is missing,
// unreadable or empty.
std::optional<std::string> attribute(const fs::path& dir, const char* name) {
    int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string raw;
    char buf[512];
    ssize_t n;
    while (raw.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::string text = strip(decode_utf8(raw));
    if (text.empty()) return std::nullopt;
    return text;
}

// "2e8a" -> 0x2E8A; none unless it is 1 to 4 hex digits.
std::optional<int> hex_id(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    int value = 0;
    for (char c : *text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + d;
    }
    return value;
}

std::optional<int> decimal(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 6) return std::nullopt;
    int value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string subsystem_of(const fs::path& device) {
    std::error_code ec;
    fs::path s = fs::canonical(device / "subsystem", ec);
    return ec ? std::string() : s.filename().string();
}

void fill_usb(PortInfo& p, const std::string& name, const fs::path& interface_dir) {
    const fs::path usb_device = interface_dir.parent_path();
    p.vid = hex_id(attribute(usb_device, "idVendor"));
    p.pid = hex_id(attribute(usb_device, "idProduct"));
    p.product = attribute(usb_device, "product");
    auto serial = attribute(usb_device, "serial");
    auto interface = attribute(interface_dir, "interface");
    // A device with several interfaces (several ports) is told apart by the interface.
    auto interfaces = decimal(attribute(usb_device, "bNumInterfaces"));
    std::string location = (interfaces && *interfaces > 1 ? interface_dir : usb_device).filename().string();

    if (p.product) p.description = interface ? *p.product + " - " + *interface : *p.product;
    else p.description = name;

    std::string hwid = "USB";
    if (p.vid && p.pid) {
        char ids[32];
        std::snprintf(ids, sizeof ids, " VID:PID=%04X:%04X", *p.vid, *p.pid);
        hwid += ids;
    }
    if (serial) hwid += " SER=" + *serial;
    if (!location.empty()) hwid += " LOCATION=" + location;
    p.hwid = hwid;
}

}  // namespace

std::vector<PortInfo> enumerate_ports_linux(const fs::path& root, const fs::path& dev) {
    std::vector<PortInfo> ports;
    const fs::path class_dir = root / "sys" / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const fs::path node = dev / name;
        std::error_code node_ec;
        if (!fs::exists(node, node_ec)) continue;

        PortInfo p;
        p.device = node.string();
        const bool rfcomm = name.rfind("rfcomm", 0) == 0;

        std::error_code dev_ec;
        fs::path device = fs::canonical(it->path() / "device", dev_ec);
        if (dev_ec) {
            if (rfcomm) ports.push_back(std::move(p));
            continue;
        }
        std::string subsystem = subsystem_of(device);
        // Newer kernels put a "serial-base" port device between the tty and
        // the controller that says what it is.
        while (subsystem == "serial-base" && device.has_parent_path() && device != device.parent_path()) {
            device = device.parent_path();
            subsystem = subsystem_of(device);
        }
        if (subsystem == "platform" && !rfcomm) continue;

        if (subsystem == "usb-serial") {
            fill_usb(p, name, device.parent_path());
        } else if (subsystem == "usb") {
            fill_usb(p, name, device);
        } else if (subsystem == "pnp") {
            p.description = name;
            p.hwid = attribute(device, "id");
        } else if (subsystem == "amba") {
            p.description = name;
            p.hwid = device.filename().string();
        }
        ports.push_back(std::move(p));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return ports;
}

std::vector<PortInfo> enumerate_ports() { return enumerate_ports_linux("/", "/dev"); }

}  // namespace velkor
