// The `ports` listing.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/connections.h"
#include "lowenergy/ble.h"

namespace velkor {

// One connection as `ports` lists it: the name padded to 16, its text, and a
// mark on the connections that are surely the adapter.
std::string ports_line(const ConnectionChoice& c);

// One device of the Low Energy scan as `ports` lists it.
std::string scan_line(const ScanRecord& r, bool verbose);

// How `ports` reaches Low Energy; tests hand in their own.
struct PortsSteps {
    std::function<std::vector<ScanRecord>(double seconds, bool everything)> scan;
    std::function<std::vector<std::pair<std::string, std::string>>()> paired;
    bool windows = false;  // list the paired adapters as Windows does
};
int run_ports(bool verbose, const PortsSteps& steps);

}  // namespace velkor
