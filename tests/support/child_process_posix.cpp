/*
 * Runs a function in a forked child and hands back its exit status. fork_and_wait serves both
 * entry points and gives up root first when asked.
 */
#include "support/child_process.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace velkor::test {

namespace {

// "nobody" on Debian and most other systems.
constexpr uid_t UNPRIVILEGED_UID = 65534;
constexpr gid_t UNPRIVILEGED_GID = 65534;

int fork_and_wait(const std::function<int()>& body, bool drop_root) {
    // Output still buffered would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Stays 99 when the body throws.
        int code = 99;
        try {
            if (drop_root && ::geteuid() == 0) {
                // The groups must go before the user: after setuid the process may no longer
                // change them.
                if (::setgroups(0, nullptr) != 0 || ::setgid(UNPRIVILEGED_GID) != 0 ||
                    ::setuid(UNPRIVILEGED_UID) != 0) {
                    std::perror("dropping root");
                    ::_exit(98);
                }
            }
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: uncaught %s\n", e.what());
        }
        // _exit does not flush these buffers.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Only the low eight bits of the body's result arrive: 256 reads as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_in_child(const std::function<int()>& body) { return fork_and_wait(body, false); }

int run_unprivileged(const std::function<int()>& body) { return fork_and_wait(body, true); }

void give_to_unprivileged(const std::filesystem::path& path) {
    if (::geteuid() == 0) {
        // lchown changes a symbolic link itself, not its target.
        [[maybe_unused]] int r = ::lchown(path.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
    }
}

}  // namespace velkor::test
