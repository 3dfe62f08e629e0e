#include "core/open_port_detail.h"

namespace velkor {

// Only Windows keeps a port locked by a copy that is still letting go of it.
std::optional<ProcessSnapshot> _process_snapshot() { return std::nullopt; }

}  // namespace velkor
