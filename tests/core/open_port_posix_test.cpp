// The process snapshot that names other copies in the port-in-use hint,
// and who holds a device, read from a /proc tree.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/open_port_detail.h"
#include "core/platform.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

void add_process(const fs::path& proc, const std::string& id, const std::string& stat, const std::string& exe = "") {
    fs::create_directories(proc / id);
    if (!stat.empty()) test::write_file(proc / id / "stat", stat);
    // Another user's process shows no executable: the link cannot be read.
    if (!exe.empty()) fs::create_symlink(exe, proc / id / "exe");
}

TEST(ProcessSnapshot, ReadsParentsAndNamesFromAProcTree) {
    test::ScratchFolder dir;
    const fs::path proc = dir / "proc";
    add_process(proc, "300", "300 (Velkor-Console) S 1 300 300 0 -1 4194560", "/opt/velkor/bin/Velkor-Console");
    add_process(proc, "42", "42 (bash) S 1 42 42 34816 42 4194560", "/usr/bin/bash");
    // Spaces and parentheses in the short name; the executable is not ours to see.
    add_process(proc, "7001", "7001 (Velkor-Console) (x) R 300 7001 42 0 -1 0");
    add_process(proc, "7002", "7002 (gone) Z");  // a stat cut short is skipped
    add_process(proc, "7003", "");                // ended while being read
    add_process(proc, "7004", "7004 (odd) S -1 7004 7004 0 -1 0");  // no parent number
    // More than a process number holds: no wrapping round to process 7005.
    add_process(proc, "4294974301", "7005 (big) S 1 1 1 0 -1 0");
    fs::create_directories(proc / "self");
    fs::create_directories(proc / "sys");
    test::write_file(proc / "uptime", "1.0 2.0\n");

    auto snap = _process_snapshot_in(proc.string(), 300);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->self, 300u);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> got;
    for (const ProcessRecord& p : snap->processes) got.emplace_back(p.pid, p.parent, p.exe);
    EXPECT_EQ(got, (std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>{
                       {42, 1, "bash"}, {300, 1, "Velkor-Console"}, {7001, 300, "Velkor-Console) (x"}}));

    EXPECT_FALSE(_process_snapshot_in((dir / "none").string(), 1).has_value());
    fs::create_directories(dir / "empty");
    EXPECT_FALSE(_process_snapshot_in((dir / "empty").string(), 1).has_value());
}

TEST(ProcessSnapshot, ThisSystemsOwnShowsThisProcessAndItsParent) {
    if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc of this form here";
    auto snap = _process_snapshot();
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->self, static_cast<std::uint32_t>(::getpid()));
    bool found = false;
    for (const ProcessRecord& p : snap->processes) {
        if (p.pid != snap->self) continue;
        found = true;
        EXPECT_EQ(p.parent, static_cast<std::uint32_t>(::getppid()));
        EXPECT_EQ(p.exe, executable_path()->filename().string());
    }
    EXPECT_TRUE(found);
}

TEST(FlockHolders, SeesAWholeFileLockHeldThroughThatDescriptor) {
    // A descriptor's fdinfo: its own lines, then one line per lock held
    // through it, in the form of /proc/locks. Device numbers in hex, the
    // inode in decimal, as the kernel writes them.
    const std::string head = "pos:\t0\nflags:\t0104002\nmnt_id:\t29\nino:\t3\n";
    struct Case {
        std::string locks;
        unsigned dev_major, dev_minor;
        unsigned long long inode;
        bool held;
    };
    const std::vector<Case> cases = {
        {"lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF\n", 0, 0x1a, 3, true},
        {"lock:\t1: FLOCK  ADVISORY  READ  1234 103:0f:524289 0 EOF\n", 0x103, 0x0f, 524289, true},
        // The taker's number is no matter: an ended taker in another PID
        // namespace shows as 0.
        {"lock:\t1: FLOCK  ADVISORY  WRITE 0 00:1a:3 0 EOF\n", 0, 0x1a, 3, true},
        {"lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:1A:3 0 EOF\n", 0, 0x1a, 3, true},
        {"lock:\t1: POSIX  ADVISORY  WRITE 1250 00:1a:3 0 EOF\n"
         "lock:\t2: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF\n",
         0, 0x1a, 3, true},
        {"", 0, 0x1a, 3, false},
        {"lock:\t1: -> FLOCK  ADVISORY  WRITE 1240 00:1a:3 0 EOF\n", 0, 0x1a, 3, false},
        {"lock:\t1: POSIX  ADVISORY  WRITE 1250 00:1a:3 0 EOF\n", 0, 0x1a, 3, false},
        {"lock:\t1: OFDLCK ADVISORY  WRITE -1 00:1a:3 0 EOF\n", 0, 0x1a, 3, false},
        {"lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF\n", 0, 0x26, 3, false},
        {"lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF\n", 1, 0x1a, 3, false},
        {"lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF\n", 0, 0x1a, 30, false},
        {"lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:1a 0 EOF\n", 0, 0x1a, 3, false},
        {"lock:\t1: FLOCK  ADVISORY  WRITE x13 00:1a:3 0 EOF\n", 0, 0x1a, 3, false},
        // Only the lock lines count, not a line of /proc/locks' form without the label.
        {"1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF\n", 0, 0x1a, 3, false},
        {"lock:\tnot a lock at all\n", 0, 0x1a, 3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_holds_flock(head + c.locks, c.dev_major, c.dev_minor, c.inode), c.held)
            << c.locks << c.dev_major << ":" << c.dev_minor << ":" << c.inode;
    }
}

// One open file of a process in a fake /proc tree: which of the test's
// files, and the lock the kernel lists for it in fdinfo ("" none, "FLOCK",
// "-> FLOCK", "POSIX") with the number of whoever took it (by default the
// process itself).
struct FakeFile {
    std::string file;
    std::string lock = "";
    std::optional<std::uint32_t> taker = std::nullopt;
};

// A process in a fake /proc tree: what it is and what it has open. Another
// user's process shows neither its descriptors nor its executable.
struct FakeProcess {
    std::uint32_t pid;
    std::uint32_t parent;
    std::string exe;
    std::vector<FakeFile> files = {};
    bool seen = true;
};

// The file's id as the kernel writes it in a lock line.
std::string lock_id(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return id;
}

// Writes the processes into the /proc tree `proc` as the kernel shows them,
// the test's files being in `dir`: "stat", the "exe" link, an "fd" link and
// an "fdinfo" file for each open file, and the lock table "locks". Without
// `fd_links` there are no "fd" folders, so that nothing can be learnt from
// them.
void write_proc(const fs::path& dir, const fs::path& proc, const std::vector<FakeProcess>& processes,
                bool fd_links = true) {
    std::set<std::string> table;
    for (const FakeProcess& p : processes) {
        const std::string id = std::to_string(p.pid);
        const std::string name = fs::path(p.exe).filename().string();
        add_process(proc, id, id + " (" + name + ") S " + std::to_string(p.parent) + " 1 1 0 -1 0",
                    p.seen ? p.exe : "");
        // Descriptors that are no file of the tree: a pipe, a socket.
        std::vector<std::pair<std::string, std::string>> fds = {{"pipe:[4242]", ""}, {"socket:[4243]", ""}};
        for (const FakeFile& f : p.files) {
            std::string lock;
            if (!f.lock.empty()) {
                lock = f.lock + "  ADVISORY  WRITE " + std::to_string(f.taker.value_or(p.pid)) + " " +
                       lock_id(dir / f.file) + " 0 EOF";
                table.insert(lock);
            }
            fds.emplace_back((dir / f.file).string(), lock);
        }
        if (!p.seen) continue;
        fs::create_directories(proc / id / "fdinfo");
        if (fd_links) fs::create_directories(proc / id / "fd");
        for (size_t fd = 0; fd < fds.size(); ++fd) {
            const std::string n = std::to_string(fd);
            if (fd_links) fs::create_symlink(fds[fd].first, proc / id / "fd" / n);
            test::write_file(proc / id / "fdinfo" / n,
                             "pos:\t0\nflags:\t02\nmnt_id:\t29\nino:\t" + std::to_string(4242 + fd) + "\n" +
                                 (fds[fd].second.empty() ? "" : "lock:\t1: " + fds[fd].second + "\n"));
        }
    }
    // One line per lock, however many processes share it.
    std::string text;
    int n = 1;
    for (const std::string& lock : table) text += std::to_string(n++) + ": " + lock + "\n";
    test::write_file(proc / "locks", text);
}

// Who _port_holders_in names, as (process, name) of the copies and of the others.
using Named = std::vector<std::pair<unsigned long, std::string>>;
std::pair<Named, Named> named(const PortHolders& found) {
    Named copies, others;
    for (const CopyEntry& e : found.copies) copies.emplace_back(e.pid, e.exe);
    for (const CopyEntry& e : found.others) others.emplace_back(e.pid, e.exe);
    return {copies, others};
}

// Plain files stand in for the devices: a file is the same file by its file
// system and inode, whatever kind it is.
void write_devices(const fs::path& dir) {
    for (const std::string device : {"tty", "ttyA", "ttyB"}) test::write_file(dir / device, "");
}

TEST(PortHolders, NamesWhoHoldsThatVeryDevice) {
    // This process (100) runs from a shell (50) like any program.
    const std::vector<FakeProcess> shell = {{1, 0, "/usr/lib/systemd/systemd"},
                                            {50, 1, "/usr/bin/bash", {{"tty"}}},
                                            {100, 50, "/opt/velkor/Velkor-Console", {{"tty"}}}};
    const std::string copy = "/opt/velkor/Velkor-Console";
    struct Case {
        std::string what;
        std::vector<FakeProcess> processes;  // besides the shell's, or in place of one with the same number
        std::string device;
        Named copies;
        Named others;
    };
    const std::vector<Case> cases = {
        {"a copy of this program holding this device",
         {{300, 1, copy, {{"ttyA", "FLOCK"}}}},
         "ttyA",
         {{300, "Velkor-Console"}},
         {}},
        {"a copy holding another device, and an unrelated locker of this one whose child shares the lock",
         {{300, 1, copy, {{"ttyA", "FLOCK"}}},
          {400, 50, "/usr/bin/flock", {{"ttyB", "FLOCK"}}},
          {401, 400, "/usr/bin/sleep", {{"ttyB", "FLOCK", 400}}}},
         "ttyB",
         {},
         {{400, "flock"}, {401, "sleep"}}},
        {"a copy started by the same shell",
         {{101, 50, copy, {{"ttyA", "FLOCK"}}}},
         "ttyA",
         {{101, "Velkor-Console"}},
         {}},
        {"a copy started by this process",
         {{102, 100, copy, {{"ttyA", "FLOCK"}}}},
         "ttyA",
         {{102, "Velkor-Console"}},
         {}},
        {"a renamed copy",
         {{103, 1, "/home/me/bin/adapter-tool", {{"ttyA", "FLOCK"}}}},
         "ttyA",
         {{103, "adapter-tool"}},
         {}},
        {"a lock on another device", {{300, 1, copy, {{"ttyA", "FLOCK"}}}}, "ttyB", {}, {}},
        {"this process's own lock is nobody else's",
         {{100, 50, copy, {{"tty"}, {"ttyA", "FLOCK"}}}, {300, 1, copy, {{"ttyB", "FLOCK"}}}},
         "ttyA",
         {},
         {}},
        {"waiters and other kinds of lock hold nothing",
         {{300, 1, copy, {{"ttyA", "-> FLOCK"}}}, {301, 1, "/usr/bin/python3", {{"ttyA", "POSIX"}}}},
         "ttyA",
         {},
         {}},
        {"the locker has ended; its child holds on, beside a program that merely has the device open",
         {{501, 1, "/usr/bin/sleep", {{"ttyA", "FLOCK", 500}}}, {502, 50, "/usr/bin/cat", {{"ttyA"}}}},
         "ttyA",
         {},
         {{501, "sleep"}}},
        {"a copy that merely has the device open while another program holds it",
         {{300, 1, copy, {{"ttyA"}}}, {601, 1, "/usr/bin/minicom", {{"ttyA", "FLOCK"}}}},
         "ttyA",
         {},
         {{601, "minicom"}}},
        {"the locker's number has gone to a copy on another device",
         {{600, 1, copy, {{"ttyB", "FLOCK"}}}, {601, 1, "/usr/bin/minicom", {{"ttyA", "FLOCK", 600}}}},
         "ttyA",
         {},
         {{601, "minicom"}}},
        {"another user's locker, whose descriptors cannot be seen: nobody is known",
         {{700, 1, "/usr/bin/picocom", {{"ttyA", "FLOCK"}}, false}, {701, 1, "/usr/bin/cat", {{"ttyA"}}}},
         "ttyA",
         {},
         {}},
        {"a device that is not there", {{300, 1, copy, {{"ttyA", "FLOCK"}}}}, "ttyC", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder dir;
        write_devices(dir.path());
        std::vector<FakeProcess> all;
        for (const FakeProcess& p : shell) {
            if (std::none_of(c.processes.begin(), c.processes.end(),
                             [&](const FakeProcess& q) { return q.pid == p.pid; }))
                all.push_back(p);
        }
        all.insert(all.end(), c.processes.begin(), c.processes.end());
        const fs::path proc = dir / "proc";
        write_proc(dir.path(), proc, all);

        const auto [copies, others] =
            named(_port_holders_in(proc.string(), 100, (dir / c.device).string(), "adapter-tool"));
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(others, c.others);
    }
}

TEST(PortHolders, FindsTheHolderFromFdinfoAloneWithoutLookingAtDescriptors) {
    // The lock's taker has ended; its child holds the lock. No process shows
    // an "fd" folder: descriptors may sit on a hung network file system, and
    // only what procfs itself says of them is read.
    test::ScratchFolder dir;
    write_devices(dir.path());
    const fs::path proc = dir / "proc";
    write_proc(dir.path(), proc,
               {{50, 1, "/usr/bin/bash", {{"tty"}}},
                {100, 50, "/opt/velkor/Velkor-Console", {{"tty"}}},
                {801, 1, "/usr/bin/sleep", {{"ttyA", "FLOCK", 800}}}},
               false);
    ASSERT_FALSE(fs::exists(proc / "801" / "fd"));

    const auto [copies, others] = named(_port_holders_in(proc.string(), 100, (dir / "ttyA").string(), ""));
    EXPECT_EQ(copies, Named{});
    EXPECT_EQ(others, (Named{{801, "sleep"}}));
}

TEST(PortHolders, NothingWithoutAProcTree) {
    test::ScratchFolder dir;
    test::write_file(dir / "ttyA", "");
    const PortHolders found = _port_holders_in((dir / "proc").string(), 100, (dir / "ttyA").string(), "");
    EXPECT_TRUE(found.copies.empty());
    EXPECT_TRUE(found.others.empty());
}

}  // namespace
}  // namespace velkor
