// Macro commands; they come with the macro work.
#include "sim_parts.h"

namespace sim {

void handle_macro_command(SimIo& io, SimState&, const std::string&) { io.send("\r\n?\r\n"); }

}  // namespace sim
