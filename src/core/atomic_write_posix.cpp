#include "core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "core/posix_support.h"

namespace velkor {

namespace {

[[noreturn]] void fail(int err, const std::filesystem::path& path) {
    throw std::system_error(err, std::generic_category(), path.string());
}

// Follows a chain of symbolic links to the file they finally name (which may
// not exist yet). Relative links count from the folder of the link.
std::filesystem::path final_target(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;
            fail(errno, path);
        }
        if (!S_ISLNK(st.st_mode)) return p;
        std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
            if (n < 0) fail(errno, path);
            if (static_cast<size_t>(n) < buf.size()) {
                buf.resize(static_cast<size_t>(n));
                break;
            }
            buf.assign(buf.size() * 2, '\0');
        }
        std::filesystem::path link(buf);
        p = link.is_absolute() ? link : p.parent_path() / link;
    }
    fail(ELOOP, path);
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, path);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Where a new file cannot take the old one's place (a device, a file with
// several hard links, a folder that takes no new files), the file itself is
// rewritten, as an ordinary write would.
void write_in_place(const std::filesystem::path& target, std::string_view data,
                    const std::filesystem::path& path, bool regular) {
    int flags = O_WRONLY | O_CLOEXEC | (regular ? O_TRUNC : O_NONBLOCK);
    OwnedFd fd(::open(target.c_str(), flags));
    if (fd.get() < 0) fail(errno, path);
    if (!regular) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    write_all(fd.get(), data, path);
    if (regular && ::fsync(fd.get()) != 0) fail(errno, path);
    if (::close(fd.release()) != 0) fail(errno, path);
}

std::string temp_name(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix.push_back(digits[rng() % 36]);
    // Short enough for any file system's name limit, whatever the target's length.
    return "." + target.filename().string().substr(0, 200) + "." + suffix + ".tmp";
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path target = final_target(path);

    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) fail(errno, path);
    if (exists && S_ISDIR(old.st_mode)) fail(EISDIR, path);
    if (exists && !S_ISREG(old.st_mode)) {
        write_in_place(target, data, path, false);
        return;
    }
    if (exists) {
        // The file must be one this program may write: a read-only file stays
        // as it is, even though its folder would let a new file replace it.
        OwnedFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
        if (probe.get() < 0) fail(errno, path);
        if (old.st_nlink > 1) {
            // Replacing it would cut it off from its other names.
            write_in_place(target, data, path, true);
            return;
        }
    }

    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::filesystem::path tmp;
    OwnedFd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        tmp = folder / temp_name(target);
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) {
        int err = errno;
        if (exists && (err == EACCES || err == EPERM)) {
            write_in_place(target, data, path, true);
            return;
        }
        fail(err, path);
    }

    try {
        if (exists) {
            // Keep the old file's owner where allowed, then its permissions.
            [[maybe_unused]] int r = ::fchown(fd.get(), old.st_uid, old.st_gid);
            if (::fchmod(fd.get(), old.st_mode & 07777) != 0) fail(errno, path);
        }
        write_all(fd.get(), data, path);
        if (::fsync(fd.get()) != 0) fail(errno, path);
        if (::close(fd.release()) != 0) fail(errno, path);
        if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno, path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }

    // The rename itself reaches the disk with the folder.
    OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace velkor
