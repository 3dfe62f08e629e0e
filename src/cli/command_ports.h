// The `ports` listing.
#pragma once

#include <string>

#include "core/connections.h"

namespace velkor {

// One connection as `ports` lists it: the name padded to 16, its text, and a
// mark on the connections that are surely the adapter.
std::string ports_line(const ConnectionChoice& c);

}  // namespace velkor
