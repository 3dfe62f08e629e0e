// Stand-ins until the macro services are built; this file goes when they land.
#include "core/errors.h"
#include "macros/macros.h"

namespace velkor {

std::vector<MacroPair> read_macro_file(const std::string&) { throw UserError("Macro files are not built yet."); }

void save_macros(Port&, const std::string&) { throw UserError("Saving macros is not built yet."); }

void load_macros(Port&, const std::string&, bool) { throw UserError("Loading macros is not built yet."); }

}  // namespace velkor
