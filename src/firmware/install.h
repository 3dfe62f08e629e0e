// Installing a firmware package.
#pragma once

#include <functional>
#include <string>

#include "core/port.h"
#include "firmware/version.h"
#include "firmware/ymodem.h"

namespace velkor {

inline constexpr std::string_view READY_LINE = "[firmware update: ready for YMODEM]";
inline constexpr std::string_view INSTALL_LINE = "installing it and restarting";

// Installs `package` and sees the adapter through its restart. Returns the
// reopened port, or null when the adapter did not come back.
PortPtr install_firmware(const PortPtr& ser, const std::string& port_name, const Package& package,
                         bool verbose = false);

// What the installation does to wait for the restarted adapter. Tests replace
// these; the plain call above uses sleep_seconds and open_port(name, 60, quiet).
struct InstallWaits {
    std::function<void(double seconds)> sleep;
    // Opens the connection again, trying for `wait` seconds; UserError when
    // it never opens.
    std::function<PortPtr(const std::string& name, double wait)> reopen;
    // The transfer's own waits.
    YmodemSender::Waits transfer;
};

PortPtr install_firmware(const PortPtr& ser, const std::string& port_name, const Package& package, bool verbose,
                         const InstallWaits& waits);

}  // namespace velkor
