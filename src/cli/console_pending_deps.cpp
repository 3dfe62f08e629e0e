// Stand-ins until listing and choosing connections and the notices text are
// built on their own branches; this file goes when they land.
#include "cli/notices.h"
#include "core/connections.h"
#include "core/errors.h"

namespace velkor {

std::vector<ConnectionChoice> connection_choices() { return {}; }

std::optional<std::string> ask_port(const std::vector<ConnectionChoice>&, const LineReader&,
                                    const std::optional<std::string>&, const LinePrinter&) {
    throw UserError("Choosing a connection is not built yet.");
}

std::string notices_text() { return "The notices text is not built yet.\n"; }

}  // namespace velkor
