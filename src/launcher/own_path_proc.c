/* Systems without a call of their own for it name the running executable as
 * /proc/self/exe. (macOS has own_path_macos.c.) */
#include <sys/types.h>
#include <unistd.h>

#include "own_path.h"

int own_executable_path(char* buf, uint32_t size) {
    if (size == 0) return -1;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    /* A path that fills the whole buffer may have been cut. */
    if (n < 0 || (uint32_t)n >= size) return -1;
    buf[n] = '\0';
    return 0;
}
