// The process snapshot that names other copies in the port-in-use hint,
// and who holds a device, read from a /proc tree.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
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

TEST(FlockHolders, TakesTheTakersOfWholeFileLocksOnThatFile) {
    // Device numbers in hex, the inode in decimal, as the kernel writes them.
    const std::string locks =
        "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 1240 00:1a:3 0 EOF\n"
        "2: POSIX  ADVISORY  WRITE 1250 00:1a:3 0 EOF\n"
        "3: OFDLCK ADVISORY  WRITE -1 00:1a:3 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 0 00:1a:3 0 EOF\n"
        "5: FLOCK  ADVISORY  READ  1260 103:0f:524289 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 1270 00:1A:3 0 EOF\n"
        "7: FLOCK  ADVISORY  WRITE 1280 00:26:3 0 EOF\n"
        "8: FLOCK  ADVISORY  WRITE 1290 00:1a:30 0 EOF\n"
        "9: FLOCK  ADVISORY  WRITE 1300 00:1a 0 EOF\n"
        "10: FLOCK  ADVISORY  WRITE x13 00:1a:3 0 EOF\n"
        "not a lock at all\n"
        "\n";
    struct Case {
        unsigned dev_major, dev_minor;
        unsigned long long inode;
        std::vector<std::uint32_t> holders;
    };
    const std::vector<Case> cases = {
        {0, 0x1a, 3, {1234, 1270}},
        {0x103, 0x0f, 524289, {1260}},
        {0, 0x26, 3, {1280}},
        {0, 0x1a, 30, {1290}},
        {0, 26, 4, {}},
        {0, 10, 3, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_flock_holders(locks, c.dev_major, c.dev_minor, c.inode), c.holders)
            << c.dev_major << ":" << c.dev_minor << ":" << c.inode;
    }
    EXPECT_TRUE(_flock_holders("", 0, 0x1a, 3).empty());
}

// A process in a fake /proc tree: what it is and which of the test's
// devices it has open. A process whose descriptors are not ours to see has
// no "fd" folder, nor an "exe" link.
struct FakeProcess {
    std::uint32_t pid;
    std::uint32_t parent;
    std::string exe;
    std::vector<std::string> open = {};
    bool seen = true;
};

// One line of the fake /proc/locks.
struct FakeLock {
    std::string kind;  // "FLOCK", "-> FLOCK", "POSIX"
    std::uint32_t pid;
    std::string device;
};

// The file's id as /proc/locks writes it.
std::string lock_id(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return id;
}

TEST(PortHolders, NamesWhoHoldsThatVeryDevice) {
    // This process (100) runs from a shell (50) like any program.
    const std::vector<FakeProcess> shell = {{1, 0, "/usr/lib/systemd/systemd"},
                                            {50, 1, "/usr/bin/bash", {"tty"}},
                                            {100, 50, "/opt/velkor/Velkor-Console", {"tty"}}};
    struct Case {
        std::string what;
        std::vector<FakeProcess> processes;
        std::optional<std::vector<FakeLock>> locks;  // nothing: no "locks" file
        std::string device;
        std::vector<std::pair<unsigned long, std::string>> copies;
        std::vector<std::pair<unsigned long, std::string>> others;
    };
    const std::vector<Case> cases = {
        {"a copy of this program holding this device",
         {{300, 1, "/opt/velkor/Velkor-Console", {"ttyA"}}},
         {{{"FLOCK", 300, "ttyA"}}},
         "ttyA",
         {{300, "Velkor-Console"}},
         {}},
        {"a copy holding another device, and an unrelated locker of this one whose child shares the lock",
         {{300, 1, "/opt/velkor/Velkor-Console", {"ttyA"}},
          {400, 50, "/usr/bin/flock", {"ttyB"}},
          {401, 400, "/usr/bin/sleep", {"ttyB"}}},
         {{{"FLOCK", 300, "ttyA"}, {"FLOCK", 400, "ttyB"}}},
         "ttyB",
         {},
         {{400, "flock"}}},
        {"a copy started by the same shell",
         {{101, 50, "/opt/velkor/Velkor-Console", {"ttyA"}}},
         {{{"FLOCK", 101, "ttyA"}}},
         "ttyA",
         {{101, "Velkor-Console"}},
         {}},
        {"a copy started by this process",
         {{102, 100, "/opt/velkor/Velkor-Console", {"ttyA"}}},
         {{{"FLOCK", 102, "ttyA"}}},
         "ttyA",
         {{102, "Velkor-Console"}},
         {}},
        {"a renamed copy",
         {{103, 1, "/home/me/bin/adapter-tool", {"ttyA"}}},
         {{{"FLOCK", 103, "ttyA"}}},
         "ttyA",
         {{103, "adapter-tool"}},
         {}},
        {"nothing known: nobody has the device",
         {{300, 1, "/opt/velkor/Velkor-Console", {"ttyA"}}},
         {{{"FLOCK", 300, "ttyA"}}},
         "ttyB",
         {},
         {}},
        {"this process's own lock is nobody else's",
         {{300, 1, "/opt/velkor/Velkor-Console", {"ttyB"}}},
         {{{"FLOCK", 100, "ttyA"}}},
         "ttyA",
         {},
         {}},
        {"waiters and other kinds of lock hold nothing",
         {{300, 1, "/opt/velkor/Velkor-Console"}, {301, 1, "/usr/bin/python3"}},
         {{{"-> FLOCK", 300, "ttyA"}, {"POSIX", 301, "ttyA"}}},
         "ttyA",
         {},
         {}},
        {"the locker has ended; its child holds on",
         {{501, 1, "/usr/bin/sleep", {"ttyA"}}},
         {{{"FLOCK", 500, "ttyA"}}},
         "ttyA",
         {},
         {{501, "sleep"}}},
        {"the locker's number has gone to a copy on another device",
         {{600, 1, "/opt/velkor/Velkor-Console", {"ttyB"}}, {601, 1, "/usr/bin/minicom", {"ttyA"}}},
         {{{"FLOCK", 600, "ttyA"}}},
         "ttyA",
         {},
         {{601, "minicom"}}},
        {"another user's locker, whose descriptors cannot be seen",
         {{700, 1, "/usr/bin/picocom", {}, false}},
         {{{"FLOCK", 700, "ttyA"}}},
         "ttyA",
         {},
         {{700, "picocom"}}},
        {"no locks to read: whoever has the device open",
         {{300, 1, "/opt/velkor/Velkor-Console", {"ttyA"}}, {400, 1, "/usr/bin/flock", {"ttyB"}}},
         std::nullopt,
         "ttyA",
         {{300, "Velkor-Console"}},
         {}},
        {"a device that is not there",
         {{300, 1, "/opt/velkor/Velkor-Console", {"ttyA"}}},
         {{{"FLOCK", 300, "ttyA"}}},
         "ttyC",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder dir;
        // Plain files stand in for the devices: a file is the same file by
        // its file system and inode, whatever kind it is.
        for (const std::string device : {"tty", "ttyA", "ttyB"}) test::write_file(dir / device, "");
        const fs::path proc = dir / "proc";
        std::vector<FakeProcess> all = shell;
        all.insert(all.end(), c.processes.begin(), c.processes.end());
        for (const FakeProcess& p : all) {
            const std::string id = std::to_string(p.pid);
            const std::string name = fs::path(p.exe).filename().string();
            add_process(proc, id, id + " (" + name + ") S " + std::to_string(p.parent) + " 1 1 0 -1 0",
                        p.seen ? p.exe : "");
            if (!p.seen) continue;
            fs::create_directories(proc / id / "fd");
            // Descriptors that are no file of the tree: a pipe, a socket.
            fs::create_symlink("pipe:[4242]", proc / id / "fd" / "0");
            fs::create_symlink("socket:[4243]", proc / id / "fd" / "1");
            int fd = 3;
            for (const std::string& device : p.open)
                fs::create_symlink(dir / device, proc / id / "fd" / std::to_string(fd++));
        }
        if (c.locks) {
            std::string text;
            int n = 1;
            for (const FakeLock& l : *c.locks)
                text += std::to_string(n++) + ": " + l.kind + "  ADVISORY  WRITE " + std::to_string(l.pid) + " " +
                        lock_id(dir / l.device) + " 0 EOF\n";
            test::write_file(proc / "locks", text);
        }

        const PortHolders found = _port_holders_in(proc.string(), 100, (dir / c.device).string(), "adapter-tool");
        std::vector<std::pair<unsigned long, std::string>> copies, others;
        for (const CopyEntry& e : found.copies) copies.emplace_back(e.pid, e.exe);
        for (const CopyEntry& e : found.others) others.emplace_back(e.pid, e.exe);
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(others, c.others);
    }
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
