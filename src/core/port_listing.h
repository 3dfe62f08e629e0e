// The system's serial ports, as the platform lists them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

// One listed serial port; every field but the device name may be missing.
struct PortInfo {
    std::string device;                     // "/dev/ttyACM0", "COM5"
    std::optional<std::string> description;
    std::optional<std::string> hwid;
    std::optional<int> vid;
    std::optional<int> pid;
    std::optional<std::string> product;     // USB product string
};

// Every serial port of this computer, in the platform's order.
std::vector<PortInfo> enumerate_ports();

#if defined(__linux__)
// The Linux listing read from a sysfs tree rooted at `root` ("/" normally),
// with device names under `dev` ("/dev").
std::vector<PortInfo> enumerate_ports_linux(const std::filesystem::path& root,
                                            const std::filesystem::path& dev);
#endif

}  // namespace velkor
