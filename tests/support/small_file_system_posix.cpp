/*
 * Runs a test body in a child process on a tmpfs of limited size, and fills a file system up to
 * its last byte. The child takes a mount namespace of its own, mounts the tmpfs and calls the
 * body; when a step fails, it writes the reason to a pipe and returns SMALL_FS_UNAVAILABLE. The
 * parent gets the outcome as the code from run_in_child() and reads the pipe after that.
 */
#include "support/small_file_system.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace velkor::test {

int run_on_small_file_system(size_t bytes, const std::function<int(const std::filesystem::path& root)>& body,
                             std::string& why) {
#if defined(__linux__)
    ScratchFolder dir;
    const std::filesystem::path root = dir.path();
    // The child says on a pipe why it could not mount, when it could not.
    int fds[2];
    if (::pipe(fds) != 0) {
        why = std::string("no pipe: ") + std::strerror(errno);
        return SMALL_FS_UNAVAILABLE;
    }
    const int code = run_in_child([&] {
        ::close(fds[0]);
        auto refuse = [&](const char* step) {
            const std::string reason = std::string(step) + ": " + std::strerror(errno);
            [[maybe_unused]] ssize_t n = ::write(fds[1], reason.data(), reason.size());
            return SMALL_FS_UNAVAILABLE;
        };
        if (::unshare(CLONE_NEWNS) != 0) return refuse("unshare(CLONE_NEWNS)");
        // Nothing mounted here reaches the rest of the system.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refuse("making / private");
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", root.c_str(), "tmpfs", 0, options.c_str()) != 0) return refuse("mounting a tmpfs");
        ::close(fds[1]);
        return body(root);
    });
    ::close(fds[1]);
    // With the write end closed on both sides, read() returns 0 instead of blocking when the child
    // wrote no reason.
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    // A body may return 77 itself; nothing is in the pipe then, and `why` stays as it was.
    if (code == SMALL_FS_UNAVAILABLE && n > 0) why = std::string(buf, static_cast<size_t>(n));
    return code;
#else
    (void)bytes, (void)body;
    why = "mounting a small file system is done on Linux only";
    return SMALL_FS_UNAVAILABLE;
#endif
}

bool fill_file_system(const std::filesystem::path& folder) {
    // The filler is left in place, so the file system stays full until someone removes it.
    const std::filesystem::path filler = folder / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    bool full = false;
    // Whole blocks first, then single bytes for what is left of the last one.
    for (size_t size : {block.size(), size_t{1}}) {
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), size);
            if (n > 0) continue;
            // The second pass overwrites this, so the result rests on single bytes: ENOSPC there
            // means that not even one more fits.
            full = n < 0 && errno == ENOSPC;
            break;
        }
    }
    ::close(fd);
    return full;
}

}  // namespace velkor::test
