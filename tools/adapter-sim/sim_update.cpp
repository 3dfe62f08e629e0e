// Update mode; the YMODEM receiver comes with the firmware work.
#include "sim_parts.h"

namespace sim {

void handle_update(SimIo& io, SimState&) { io.send("\r\n?\r\n"); }

}  // namespace sim
