// Installing a firmware package.
#pragma once

#include <functional>
#include <string>

#include "core/errors.h"
#include "core/port.h"
#include "firmware/version.h"
#include "firmware/ymodem.h"

namespace velkor {

inline constexpr std::string_view READY_LINE = "[firmware update: ready for YMODEM]";
inline constexpr std::string_view INSTALL_LINE = "installing it and restarting";

// The link was lost once the whole package and its end had gone out, and the
// adapter had not refused the end: it may have the package and install it.
// A lost link like any other (its text is the reason), which the callers
// tell apart for what they say about the firmware.
class LinkLostAfterPackage : public PortError {
public:
    using PortError::PortError;
};

// What the user is told of such a loss, in two lines: `why` is its reason.
std::string lost_after_package(const std::string& why);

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
