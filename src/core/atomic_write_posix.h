// How atomic_write_posix.cpp rewrites a file where it stands. Private to
// src/core and its tests.
#pragma once

#ifdef _WIN32
#error "core/atomic_write_posix.h is not for the Windows build"
#endif

#include <sys/types.h>

#include <functional>

namespace velkor {

// The calls through which a regular file is rewritten in place; tests put
// stand-ins in to make them fail part-way.
struct InPlaceCalls {
    // Makes room on disk for `length` bytes from `offset`, as posix_fallocate:
    // 0 or an error number (EOPNOTSUPP where the file system cannot).
    std::function<int(int fd, off_t offset, off_t length)> reserve;
    // As pwrite(2).
    std::function<ssize_t(int fd, const void* data, size_t size, off_t offset)> write_at;
};

// The system's own calls.
InPlaceCalls system_in_place_calls();

// The calls in use: the system's own until a test replaces them.
InPlaceCalls& in_place_calls();

}  // namespace velkor
