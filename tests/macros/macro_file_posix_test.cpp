/*
 * Checks how macro files are read and written on a POSIX file system when something stands in the
 * way: missing rights, a size limit hit halfway, a symbolic link, a folder as target or a folder
 * that is not there. The expected messages are built from the path and the system's own text for
 * the errno value. Checks of permissions run in a child, which reports through its exit status and
 * stderr.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>

#include "adapter_script.h"
#include "core/errors.h"
#include <system_error>
#include "macros/macro_file.h"
#include "macros/macros.h"
#include "support/child_process.h"
#include "support/fake_port.h"
#include "support/scratch_folder.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::ScratchFolder;
using test::user_error_of;
using test::write_file;

// Files of this process may grow to `bytes` at most while it lives; a write
// beyond fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        // Ignored before the limit goes down, as the default action of SIGXFSZ ends the process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        // Lowers the soft limit only: an ordinary process may not raise its hard limit again, so
        // the destructor could not restore it.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        // The limit goes back first, so the signal is still ignored for as long as the low limit
        // holds.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// Permissions do not hold for root: the check runs in a child as an ordinary
// user. It prints what went wrong and says whether all was well.
bool as_ordinary_user(const std::function<bool()>& check) {
    return test::run_unprivileged([&] { return check() ? 0 : 1; }) == 0;
}

// Prints and returns a bool where a test would use EXPECT_EQ, since a failure recorded in the
// child would not reach the test in the parent.
bool same(const std::string& got, const std::string& expected) {
    if (got == expected) return true;
    std::cerr << "got:      " << got << "\nexpected: " << expected << std::endl;
    return false;
}

TEST(MacroFileOnDisk, FileThatMayNotBeReadGivesTheSystemsText) {
    ScratchFolder dir;
    const std::string path = (dir / "secret.txt").string();
    write_file(path, "F1 = x\n");
    chmod(path.c_str(), 0);
    EXPECT_TRUE(as_ordinary_user([&] {
        return same(user_error_of([&] { read_macro_file(path); }),
                    "Can't read " + path + ": " + std::generic_category().message(EACCES));
    }));
}

TEST(MacroFileOnDisk, AFailedSaveLeavesTheOldFileWholeAndNoScrapBehind) {
    ScratchFolder dir;
    const std::string path = (dir / "macros.txt").string();
    const std::string old_file = "# mine\nF1 = keep me\n";
    write_file(path, old_file);

    test::FakePort port;
    test::AdapterScript adapter(port);
    std::string listing;
    // Saved with LF, nine lines of 25 bytes and three of 27 make 306 bytes, above the limit of 256
    // even without the header.
    for (int i = 1; i <= 12; ++i) listing += "F" + std::to_string(i) + " = some text for key " + std::to_string(i) + "\r\n";
    adapter.reply("M\r", {listing + "[end of macros]\r\n"});
    std::string error;
    {
        // Ends with its block, before the checks, because it holds for any file this process
        // writes.
        FileSizeLimit limit(256);  // the header fits, the macro lines do not
        error = user_error_of([&] { save_macros(port, path); });
    }
    EXPECT_EQ(error, "Can't write " + path + ": " + std::generic_category().message(EFBIG));
    EXPECT_EQ(read_file(path), old_file);
    // A partly written helper file left in the folder would show up here as a second name.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"macros.txt"});
}

TEST(MacroFileOnDisk, ASymbolicLinkIsWrittenWhereItPoints) {
    ScratchFolder dir;
    fs::create_directories(dir.path() / "real");
    const fs::path real = dir.path() / "real" / "macros.txt";
    write_file(real.string(), "old\n");
    const fs::path link = dir.path() / "link.txt";
    // The target is relative and so is resolved from the link's folder, not from the working
    // directory.
    fs::create_symlink(fs::path("real") / "macros.txt", link);

    write_macro_file(link.string(), {"F1 = x"});
    // Putting a new file in the link's place would fail here and leave the old text in the real
    // file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_macro_file(real.string()), (std::vector<MacroPair>{{"F1", "x"}}));
    EXPECT_EQ(names_in(dir.path() / "real"), std::vector<std::string>{"macros.txt"});
}

TEST(MacroFileOnDisk, TargetsThatCannotBeWrittenGiveTheSystemsText) {
    ScratchFolder dir;
    const std::string folder = (dir / "a-folder").string();
    fs::create_directories(folder);
    EXPECT_EQ(user_error_of([&] { write_macro_file(folder, {"F1 = x"}); }),
              "Can't write " + folder + ": " + std::generic_category().message(EISDIR));
    EXPECT_TRUE(fs::is_directory(folder));

    const std::string nowhere = (dir / "missing/macros.txt").string();
    EXPECT_EQ(user_error_of([&] { write_macro_file(nowhere, {"F1 = x"}); }),
              "Can't write " + nowhere + ": " + std::generic_category().message(ENOENT));

    // A file that may not be written stays as it was, though its folder may be.
    const std::string shared = (dir / "shared").string();
    fs::create_directories(shared);
    // With this folder open to all, an ordinary user could replace the file by a rename, which
    // needs rights on the folder alone. The refusal must therefore come from the mode of the file
    // itself.
    chmod(shared.c_str(), 0777);
    const std::string inside = shared + "/macros.txt";
    write_file(inside, "F1 = mine\n");
    chmod(inside.c_str(), 0444);
    EXPECT_TRUE(as_ordinary_user([&] {
        return same(user_error_of([&] { write_macro_file(inside, {"F1 = x"}); }),
                    "Can't write " + inside + ": " + std::generic_category().message(EACCES));
    }));
    EXPECT_EQ(read_file(inside), "F1 = mine\n");
}

}  // namespace
}  // namespace velkor
