// The process snapshot that names other copies in the port-in-use hint,
// read from a /proc tree.
#include <unistd.h>

#include <filesystem>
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

}  // namespace
}  // namespace velkor
