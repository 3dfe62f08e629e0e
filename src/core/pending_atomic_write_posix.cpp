// Stand-in until the real file-replace helper lands; this file goes when it does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "core/atomic_write.h"

namespace velkor {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int code) { throw std::system_error(code, std::generic_category()); }

// Where the bytes really go: a symbolic link is followed to its end.
fs::path final_target(fs::path target) {
    // Following links by hand lets the later rename replace the file at the end of the chain, not
    // the link. A dangling link yields the path it names, so that file gets created.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
        std::error_code ec;
        fs::path link = fs::read_symlink(target, ec);
        if (ec) fail(ec.value());
        // A relative link counts from the folder holding it: /a/x -> b/y gives /a/b/y.
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    fail(ELOOP);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view data) {
    const fs::path target = final_target(path);
    struct stat old;
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) fail(EISDIR);
    if (exists && ::access(target.c_str(), W_OK) != 0) fail(errno);

    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device rd;
    fs::path tmp;
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        // Kept in the target's own folder so that the rename stays within one file system.
        tmp = dir / ("." + target.filename().string() + "." + std::to_string(rd()) + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another random number.
        if (fd < 0 && (errno != EEXIST || tries > 100)) fail(errno);
    }
    // Takes the code by value, so close and unlink cannot overwrite the errno being reported.
    auto give_up = [&](int code) {
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(code);
    };
    if (exists && ::fchmod(fd, old.st_mode & 07777) != 0) give_up(errno);
    size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the data; the loop resumes at the first byte not yet taken.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            give_up(errno);
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so the name does not come to point at unwritten contents after a
    // crash.
    if (::fsync(fd) != 0) give_up(errno);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(tmp.c_str());
        fail(code);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int code = errno;
        ::unlink(tmp.c_str());
        fail(code);
    }
}

}  // namespace velkor
