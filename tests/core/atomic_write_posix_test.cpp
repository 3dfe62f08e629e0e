/*
 * Runs write_file_atomically against real files, links, pipes and full disks, and checks the
 * content, the permissions and the names left in the folder. An ordinary file is expected to be
 * replaced by a new one, while a file with a second name, or in a folder that takes no new files,
 * has to be rewritten where it stands. For that second way the tests swap the calls behind
 * in_place_calls to make reserving or writing fail at a chosen point. Failures are read as error
 * numbers through error_of. Cases that need other rights or limits run through the child process
 * helpers and report by their return code.
 */
#include "core/atomic_write.h"
#include "core/atomic_write_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>

#include "support/child_process.h"
#include "support/scratch_folder.h"
#include "support/small_file_system.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::write_file;

// Uses lstat, so a link is described itself rather than what it points to. If the call fails, the
// test is marked failed and an all-zero struct comes back.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Gives the error number of a std::system_error, or 0 when f returns normally. An exception of
// another type passes through to the caller.
int error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

TEST(AtomicWrite, ReplacesTheFileWholeKeepingItsPermissions) {
    test::ScratchFolder dir;
    fs::path f = dir / "data.txt";
    write_file(f, "old content");
    ::chmod(f.c_str(), 0640);
    ino_t before = stat_of(f).st_ino;

    write_file_atomically(f, "new content\n");
    EXPECT_EQ(read_file(f), "new content\n");
    // The mask drops the file type bits from st_mode and keeps the permission bits with
    // set-user-ID, set-group-ID and sticky.
    EXPECT_EQ(stat_of(f).st_mode & 07777, 0640u);
    // A new file took the old one's place rather than the old one being emptied.
    EXPECT_NE(stat_of(f).st_ino, before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.txt"});
}

TEST(AtomicWrite, ANewFileGetsThePermissionsAnOrdinaryWriteWouldGive) {
    test::ScratchFolder dir;
    // An ordinary new file asks for 0666, and a mask of 027 takes away group write and all rights
    // of others: 0666 & ~027 = 0640. The mask belongs to the whole process, so it is put back
    // right after the write.
    mode_t old = ::umask(027);
    write_file_atomically(dir / "new.txt", "x");
    ::umask(old);
    EXPECT_EQ(stat_of(dir / "new.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(dir / "new.txt"), "x");
}

TEST(AtomicWrite, ALinkIsWrittenWhereItFinallyPointsAndStaysALink) {
    test::ScratchFolder dir;
    fs::create_directories(dir / "dotfiles" / "velkor");
    write_file(dir / "dotfiles" / "velkor" / "settings.json", "old");
    // home/.file -> ../dotfiles/link (relative) -> velkor/settings.json (relative to dotfiles)
    fs::create_directory(dir / "home");
    fs::create_symlink("velkor/settings.json", dir / "dotfiles" / "link");
    fs::create_symlink("../dotfiles/link", dir / "home" / ".file");

    write_file_atomically(dir / "home" / ".file", "new");
    EXPECT_EQ(read_file(dir / "dotfiles" / "velkor" / "settings.json"), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "home" / ".file"));
    EXPECT_EQ(fs::read_symlink(dir / "home" / ".file"), "../dotfiles/link");
    EXPECT_TRUE(fs::is_symlink(dir / "dotfiles" / "link"));
    // The only name beside the target is its own, so no helper file was left in the folder the
    // links lead to.
    EXPECT_EQ(names_in(dir / "dotfiles" / "velkor"), std::vector<std::string>{"settings.json"});

    // A link to a file that does not exist yet creates that file.
    fs::create_symlink(dir / "dotfiles" / "later.json", dir / "home" / ".later");
    write_file_atomically(dir / "home" / ".later", "made");
    EXPECT_EQ(read_file(dir / "dotfiles" / "later.json"), "made");
    EXPECT_TRUE(fs::is_symlink(dir / "home" / ".later"));
}

TEST(AtomicWrite, FailuresThrowTheSystemsErrorAndChangeNothing) {
    test::ScratchFolder dir;
    fs::create_directory(dir / "folder");
    EXPECT_EQ(error_of([&] { write_file_atomically(dir / "folder", "x"); }), EISDIR);
    EXPECT_EQ(error_of([&] { write_file_atomically(dir / "missing" / "f", "x"); }), ENOENT);
    // The two links point at each other, so following them never ends. The first can be made
    // before its target exists, as a symbolic link is just stored text.
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    EXPECT_EQ(error_of([&] { write_file_atomically(dir / "loop-a", "x"); }), ELOOP);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "loop-a", "loop-b"}));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

TEST(AtomicWrite, AFileThatMayNotBeWrittenIsLeftUntouched) {
    test::ScratchFolder dir;
    fs::path f = dir / "locked.txt";
    write_file(f, "keep me");
    ::chmod(f.c_str(), 0444);
    // The file and its folder both change hands, so that the mode 0444 alone stands in the way of
    // the write.
    test::give_to_unprivileged(f);
    test::give_to_unprivileged(dir.path());
    // Its folder would let a new file replace it; the file's own permission decides.
    int code = test::run_unprivileged([&] {
        int err = error_of([&] { write_file_atomically(f, "replaced"); });
        if (err != EACCES) {
            std::fprintf(stderr, "expected EACCES, got %d\n", err);
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(f), "keep me");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"locked.txt"});
}

TEST(AtomicWrite, AFolderThatTakesNoNewFilesStillLetsAWritableFileBeRewritten) {
    test::ScratchFolder dir;
    fs::path f = dir / "mine.txt";
    write_file(f, "old");
    test::give_to_unprivileged(f);
    ::chmod(dir.path().c_str(), 0555);
    // Mode 0555 lets no name be added to the folder, so a new file cannot be put in the old one's
    // place. The write has to go into the existing file, and it must not run as root, whom the
    // mode would not stop.
    int code = test::run_unprivileged([&] {
        try {
            write_file_atomically(f, "rewritten");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "write failed: %s\n", e.what());
            return 1;
        }
        return 0;
    });
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(f), "rewritten");
}

// Putting a new file under a.txt would leave b.txt on the old content and bring the link count
// down to 1. Both names must therefore show each new content, and the count must stay 2.
TEST(AtomicWrite, AFileWithSeveralNamesKeepsThemAll) {
    test::ScratchFolder dir;
    write_file(dir / "a.txt", "old");
    fs::create_hard_link(dir / "a.txt", dir / "b.txt");
    // Rewritten where it stands, whether the new content is as long, longer,
    // shorter or empty.
    for (const std::string& content : {std::string("new"), std::string("a longer content\n"), std::string(100000, 'x'),
                                       std::string("short"), std::string()}) {
        // Each round starts from the previous content, so going from 100000 bytes to "short" also
        // shows that the old tail is cut off.
        write_file_atomically(dir / "a.txt", content);
        EXPECT_EQ(read_file(dir / "a.txt"), content);
        EXPECT_EQ(read_file(dir / "b.txt"), content);
        EXPECT_EQ(stat_of(dir / "a.txt").st_nlink, 2u);
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// The in-place rewrite's calls replaced for one test.
class InPlaceCallsScope {
public:
    explicit InPlaceCallsScope(InPlaceCalls calls) { in_place_calls() = std::move(calls); }
    // Puts back the system's calls, not the ones found at construction, so these scopes must not
    // be nested: the inner one would end the outer one's replacement too.
    ~InPlaceCallsScope() { in_place_calls() = system_in_place_calls(); }
    // A copy would reset the shared calls when it was destroyed, while the first scope was still
    // in use.
    InPlaceCallsScope(const InPlaceCallsScope&) = delete;
    InPlaceCallsScope& operator=(const InPlaceCallsScope&) = delete;
};

// A file that must be rewritten where it stands (it has a second name, or its
// folder takes no new files) and a disk that fills up part-way through the
// write, with or without a file system that reserves room first: the write
// fails with the full disk's error before any old byte is touched.
TEST(AtomicWrite, AnInPlaceRewriteThatRunsOutOfRoomLeavesTheOldBytesWhole) {
    // These are 20 bytes. With room for 10, a rewrite that began at offset 0 would spoil the first
    // half before the disk was full.
    const std::string old = "{\n  \"port\": \"COM3\"\n}";
    struct Case {
        const char* what;
        bool locked_folder;  // else a second name
        // Other values are returned by the replaced reservation as its result; errno is not used
        // for them.
        int reserve_error;   // -1: the system's own reservation
        size_t room;         // bytes written before the disk is full
    };
    // In the two cases with 1 << 20 bytes of room the 65536 bytes to be written would fit, so the
    // error can only come from the reservation.
    const Case cases[] = {
        {"reserved, the write stops part-way", false, -1, 10},
        {"nothing to reserve with, the write stops part-way", false, EOPNOTSUPP, 10},
        {"nothing to reserve with, no room at all", false, ENOTSUP, 0},
        {"no room to reserve", false, ENOSPC, 1 << 20},
        {"a quota met while reserving", false, EDQUOT, 1 << 20},
        {"in a locked folder, the write stops part-way", true, EOPNOTSUPP, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder dir;
        const fs::path f = dir / "settings.json";
        write_file(f, old);
        if (!c.locked_folder) fs::create_hard_link(f, dir / "other-name.json");

        // A copy that the replaced write counts down, as the case itself is const.
        size_t room = c.room;
        size_t writes = 0;
        InPlaceCalls calls = system_in_place_calls();
        if (c.reserve_error >= 0) calls.reserve = [&](int, off_t, off_t) { return c.reserve_error; };
        // Acts as a disk with little space left: with room for 10, the first call writes at most
        // 10 bytes and reports a short count. Once the room is used up, the next call fails with
        // ENOSPC. The bytes really go into the file, so damage to the old content would be seen.
        calls.write_at = [&](int fd, const void* data, size_t size, off_t offset) -> ssize_t {
            ++writes;
            if (room == 0) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t n = ::pwrite(fd, data, std::min(size, room), offset);
            if (n > 0) room -= static_cast<size_t>(n);
            return n;
        };
        InPlaceCallsScope scope(calls);

        const std::string bigger(64 * 1024, 'x');
        int err = 0;
        if (c.locked_folder) {
            test::give_to_unprivileged(f);
            ::chmod(dir.path().c_str(), 0555);
            // The error number itself is the lambda's return value, so 0 here would mean that the
            // write went through.
            const int code =
                test::run_unprivileged([&] { return error_of([&] { write_file_atomically(f, bigger); }); });
            ::chmod(dir.path().c_str(), 0755);
            err = code;
        } else {
            err = error_of([&] { write_file_atomically(f, bigger); });
            // A failed reservation writes nothing at all.
            if (c.reserve_error == ENOSPC || c.reserve_error == EDQUOT) {
                EXPECT_EQ(writes, 0u);
            }
        }
        // A reservation that is not supported must not end the write: EOPNOTSUPP and ENOTSUP lead
        // on to the writing, which then meets ENOSPC. A real refusal, ENOSPC or EDQUOT, comes out
        // unchanged.
        const int expected = c.reserve_error == EDQUOT ? EDQUOT : ENOSPC;
        EXPECT_EQ(err, expected);
        EXPECT_EQ(read_file(f), old);
        EXPECT_EQ(static_cast<size_t>(stat_of(f).st_size), old.size());
        if (!c.locked_folder) {
            EXPECT_EQ(read_file(dir / "other-name.json"), old);
        }
        // The locked folder holds just the file, the others the file and its second name; one more
        // would be a leftover.
        EXPECT_EQ(names_in(dir.path()).size(), c.locked_folder ? 1u : 2u);
    }
}

// The same on a real file system that is full.
TEST(AtomicWrite, AFullDiskLeavesAFileRewrittenInPlaceAsItWas) {
    std::string why;
    const int code = test::run_on_small_file_system(256 * 1024, [](const fs::path& root) {
        // The checks inside this body print to stderr and count towards the returned code instead
        // of using EXPECT.
        auto check = [](bool ok, const char* what) {
            if (!ok) std::fprintf(stderr, "failed: %s\n", what);
            return ok;
        };
        const fs::path f = root / "settings.json";
        const std::string old = "{\n  \"port\": \"COM3\",\n  \"macro_dir\": \"/home/a\"\n}";
        write_file(f, old);
        // The second name is what forces the rewrite in place.
        fs::create_hard_link(f, root / "dotfiles-settings.json");
        // Without a full disk the checks below would prove nothing, so the body gives up here.
        if (!check(test::fill_file_system(root), "filling the file system")) return 1;

        bool ok = true;
        const std::string bigger(32 * 1024, 'x');
        // With the system's reservation the lack of room can show before any write; without it,
        // only the write itself can run into the full disk.
        for (bool can_reserve : {true, false}) {
            InPlaceCalls calls = system_in_place_calls();
            if (!can_reserve) calls.reserve = [](int, off_t, off_t) { return EOPNOTSUPP; };
            InPlaceCallsScope scope(calls);
            const int err = error_of([&] { write_file_atomically(f, bigger); });
            if (err != ENOSPC) std::fprintf(stderr, "expected ENOSPC, got %d\n", err);
            // &= does not short-circuit, so the later checks still run and report after one has
            // failed.
            ok &= check(err == ENOSPC, "the write fails on the full disk");
            ok &= check(read_file(f) == old, "the old content is whole");
            ok &= check(read_file(root / "dotfiles-settings.json") == old, "through its other name too");
        }
        // With room again, the same write goes through under both names.
        fs::remove(root / ".filler");
        // The scopes of the loop are gone by now, so this write uses the system's calls again.
        ok &= check(error_of([&] { write_file_atomically(f, bigger); }) == 0, "the write with room");
        ok &= check(read_file(root / "dotfiles-settings.json") == bigger, "the new content");
        return ok ? 0 : 1;
    }, why);
    // Not being able to mount is a matter of the machine, so the test is skipped rather than
    // failed.
    if (code == test::SMALL_FS_UNAVAILABLE) GTEST_SKIP() << "no small file system can be mounted here: " << why;
    EXPECT_EQ(code, 0);
}

TEST(AtomicWrite, APipeIsWrittenIntoNotReplaced) {
    test::ScratchFolder dir;
    fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody reading: the write fails at once instead of waiting for a reader.
    EXPECT_EQ(error_of([&] { write_file_atomically(fifo, "x"); }), ENXIO);

    // O_NONBLOCK lets the open succeed with no writer there yet, and keeps the read below from
    // hanging if nothing was written.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    write_file_atomically(fifo, "through the pipe");
    char buf[64] = {};
    // The 16 bytes stay in the pipe after the writer has closed it, because this reader holds it
    // open. They fit the buffer, so one read is enough.
    ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    // A failed read gives -1, which would turn into a huge length if it were cast, so it counts as
    // 0.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pipe"});
}

TEST(AtomicWrite, AWriteThatFailsHalfwayLeavesTheOldFileWhole) {
    test::ScratchFolder dir;
    fs::path f = dir / "settings.json";
    write_file(f, "{\"port\": \"COM3\"}");
    // The ignored signal and the size limit hold for a whole process, so they are set in a child
    // and do not reach the other tests.
    int code = test::run_in_child([&] {
        // The file system takes only 1 KB more: the write stops partway.
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 1024 bytes. Of the 65536 bytes only the first 1024 can be
        // written; the next write then fails with EFBIG, as the ignored SIGXFSZ no longer kills
        // the process.
        rlimit lim{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        int err = error_of([&] { write_file_atomically(f, std::string(64 * 1024, 'x')); });
        if (err != EFBIG) {
            std::fprintf(stderr, "expected EFBIG, got %d\n", err);
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
    // Old content and a single name together show that the part-written data went to a separate
    // file, which was removed after the failure.
    EXPECT_EQ(read_file(f), "{\"port\": \"COM3\"}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace velkor
