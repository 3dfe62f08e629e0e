#include "core/port_listing.h"

namespace velkor {

// The system's listing of serial ports (with the Bluetooth hardware ids and
// their registry names) is not read yet: no ports are offered, and a port
// given by name still opens.
std::vector<PortInfo> enumerate_ports() { return {}; }

}  // namespace velkor
