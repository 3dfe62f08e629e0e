// CPU time of another process, for the idle figures of the benches.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace velkor::bench {

// CPU seconds that all threads of a process have run so far, from the
// scheduler's own nanosecond count; negative when unknown (not Linux).
inline double cpu_seconds(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    double total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) {
            total += ns / 1e9;
            any = true;
        }
    }
    return any ? total : -1;
}

}  // namespace velkor::bench
