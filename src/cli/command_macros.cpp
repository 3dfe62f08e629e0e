#include "cli/commands.h"
#include "core/errors.h"

namespace velkor {

void check_macro_file(const std::string&) { throw UserError("The macros-load command is not built yet."); }

void run_type(Port&, const std::string&) { throw UserError("The type command is not built yet."); }

void run_macros_save(Port&, const std::string&) {
    throw UserError("The macros-save command is not built yet.");
}

void run_macros_load(Port&, const std::string&, bool) {
    throw UserError("The macros-load command is not built yet.");
}

}  // namespace velkor
