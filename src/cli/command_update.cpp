#include "cli/commands.h"
#include "core/errors.h"

namespace velkor {

std::optional<Package> check_update_package(const std::optional<std::string>&) {
    throw UserError("The update command is not built yet.");
}

PortPtr run_update(const PortPtr&, const std::string&, const std::optional<Package>&, bool, Settings&) {
    throw UserError("The update command is not built yet.");
}

}  // namespace velkor
