/*
 * Asks the dynamic loader for the path, which may contain symlinks.
 */
#include <mach-o/dyld.h>

#include "own_path.h"

int own_executable_path(char* buf, uint32_t size) { return _NSGetExecutablePath(buf, &size); }
