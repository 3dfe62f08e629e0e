// Systems without a port listing of their own list nothing: their ports can
// still be opened by name (--port).
#include "core/port_listing.h"

namespace velkor {

std::vector<PortInfo> enumerate_ports() { return {}; }

}  // namespace velkor
