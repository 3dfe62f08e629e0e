/* The running executable's path as the system reports it. */
#ifndef VELKOR_LAUNCHER_OWN_PATH_H
#define VELKOR_LAUNCHER_OWN_PATH_H

#include <stdint.h>

/* Writes the path, with its terminator, into `buf` of `size` bytes. 0 on
 * success; non-zero when the path is not known or does not fit. */
int own_executable_path(char* buf, uint32_t size);

#endif
