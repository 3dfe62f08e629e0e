// Stand-ins until choosing and opening connections are built; this file goes when they land.
#include "core/connections.h"
#include "core/errors.h"
#include "core/open_port.h"

namespace velkor {

std::string choose_port(const Settings&, bool) { throw UserError("Choosing a connection is not built yet."); }
PortPtr open_port(const std::string&, double, bool) { throw UserError("Opening a connection is not built yet."); }

}  // namespace velkor
