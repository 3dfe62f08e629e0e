// Installing a firmware package.
#pragma once

#include <string>

#include "core/port.h"
#include "firmware/version.h"

namespace velkor {

// Installs `package` and sees the adapter through its restart. Returns the
// reopened port, or null when the adapter did not come back.
PortPtr install_firmware(const PortPtr& ser, const std::string& port_name, const Package& package,
                         bool verbose = false);

}  // namespace velkor
