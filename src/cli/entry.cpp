#include "cli/entry.h"

namespace velkor {

int entry_main(int, const char* const*) { return 0; }

}  // namespace velkor
