#include "cli/command_ports.h"

#include "cli/commands.h"
#include "core/output.h"

namespace velkor {

std::string ports_line(const ConnectionChoice& c) {
    std::string name = c.name;
    if (name.size() < 16) name.append(16 - name.size(), ' ');
    return name + " " + c.text + (c.score == 2 ? "  <- likely the adapter" : "");
}

int run_ports([[maybe_unused]] bool verbose) {
    // Every connection, the hidden ones too: this is where the user looks
    // when the adapter is not offered.
    for (const ConnectionChoice& c : list_ports()) print_line(ports_line(c));
    // Without Low Energy support the list is all there is to show. The scan
    // for adapters in range, which `verbose` widens to every device, comes
    // with that support.
    return 0;
}

}  // namespace velkor
