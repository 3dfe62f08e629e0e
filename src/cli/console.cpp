#include "cli/console.h"
#include "core/errors.h"

namespace velkor {

void run_console(const std::string&, const PortPtr&) {
    throw UserError("The interactive console is not built yet.");
}

}  // namespace velkor
