#include "cli/commands.h"
#include "core/errors.h"

namespace velkor {

int run_ports(bool) { throw UserError("The ports command is not built yet."); }

}  // namespace velkor
