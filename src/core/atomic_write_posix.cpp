#include "core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "core/atomic_write_posix.h"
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

// Where a new file cannot take the old one's place and the target is not a
// regular file (a device, a pipe), it is written into as an ordinary write would.
void write_into(const std::filesystem::path& target, std::string_view data, const std::filesystem::path& path) {
    OwnedFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) fail(errno, path);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    write_all(fd.get(), data, path);
    if (::close(fd.release()) != 0) fail(errno, path);
}

// Writes all of `data` at `offset`; false (errno set) when a call fails.
bool write_all_at(int fd, std::string_view data, off_t offset) {
    const InPlaceCalls& calls = in_place_calls();
    while (!data.empty()) {
        const ssize_t n = calls.write_at(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return true;
}

bool not_supported(int err) { return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL; }

// A regular file that cannot be replaced (it has other hard links, or its
// folder takes no new files) is rewritten where it stands. The room the new
// content needs beyond the old is made before any old byte is touched: first
// reserved, then filled with the part of the new content that lies past the
// old end and flushed to disk. A full disk (or a quota, or a size limit)
// fails there and the file is cut back to its old length, its old bytes
// whole. Only then is the start overwritten, which takes no new room, and
// the length set.
void rewrite_in_place(const std::filesystem::path& target, std::string_view data,
                      const std::filesystem::path& path) {
    OwnedFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, path);
    const off_t old_size = st.st_size;
    const off_t new_size = static_cast<off_t>(data.size());

    if (new_size > old_size) {
        auto give_up = [&](int err) {
            [[maybe_unused]] int r = ::ftruncate(fd.get(), old_size);
            fail(err, path);
        };
        // Where the file system cannot reserve, the write below makes the
        // room all the same: a failure there is just as early and as harmless.
        const int err = in_place_calls().reserve(fd.get(), old_size, new_size - old_size);
        if (err != 0 && !not_supported(err)) give_up(err);
        // The new bytes themselves rather than zeros: a file system that
        // stores runs of zeros as holes would set no room aside for them.
        if (!write_all_at(fd.get(), data.substr(static_cast<size_t>(old_size)), old_size)) give_up(errno);
        // A file system that allocates late reports a full disk here.
        if (::fsync(fd.get()) != 0) give_up(errno);
        data = data.substr(0, static_cast<size_t>(old_size));
    }
    if (!write_all_at(fd.get(), data, 0)) fail(errno, path);
    if (new_size < old_size && ::ftruncate(fd.get(), new_size) != 0) fail(errno, path);
    if (::fsync(fd.get()) != 0) fail(errno, path);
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

InPlaceCalls system_in_place_calls() {
    InPlaceCalls calls;
    calls.reserve = [](int fd, off_t offset, off_t length) -> int {
#if defined(__linux__)
        // Not posix_fallocate: where the file system cannot reserve, glibc
        // writes a zero into each block itself, and the caller's own write
        // does that better.
        return ::fallocate(fd, 0, offset, length) == 0 ? 0 : errno;
#elif defined(__APPLE__)
        (void)fd, (void)offset, (void)length;
        return EOPNOTSUPP;
#else
        return ::posix_fallocate(fd, offset, length);
#endif
    };
    calls.write_at = [](int fd, const void* data, size_t size, off_t offset) {
        return ::pwrite(fd, data, size, offset);
    };
    return calls;
}

InPlaceCalls& in_place_calls() {
    static InPlaceCalls calls = system_in_place_calls();
    return calls;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path target = final_target(path);

    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) fail(errno, path);
    if (exists && S_ISDIR(old.st_mode)) fail(EISDIR, path);
    if (exists && !S_ISREG(old.st_mode)) {
        write_into(target, data, path);
        return;
    }
    if (exists) {
        // The file must be one this program may write: a read-only file stays
        // as it is, even though its folder would let a new file replace it.
        OwnedFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
        if (probe.get() < 0) fail(errno, path);
        if (old.st_nlink > 1) {
            // Replacing it would cut it off from its other names.
            rewrite_in_place(target, data, path);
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
            rewrite_in_place(target, data, path);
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
