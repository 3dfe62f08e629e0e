// Replacing a file whole on Windows.
#include <windows.h>

#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "core/win32_support.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Each test works in a new folder under its own scratch folder. The tests look at what the folder
// holds afterwards as well as at the file's text, so a working file left beside the target shows
// up as an extra entry.
class AtomicWrite : public ::testing::Test {
protected:
    // A folder whose name is not plain ASCII, so no path here is.
    void SetUp() override { fs::create_directory(dir_); }
    // A read-only file would stay behind.
    void TearDown() override {
        // Windows refuses to delete a file marked read-only. TearDown runs before the fixture's
        // members are destroyed, so the attribute is gone by the time scratch_ goes. The loop does
        // not enter subfolders.
        for (auto& e : fs::directory_iterator(dir_)) SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    // Counts files, folders and links directly in dir_; the empty braces make the end iterator.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    // Must stay declared before dir_, whose initializer calls scratch_.path().
    test::ScratchFolder scratch_;
    fs::path dir_ = scratch_.path() / L"\u00E9t\u00E9";
};

TEST_F(AtomicWrite, CreatesAndReplacesWholeAndLeavesNothingBeside) {
    const fs::path target = dir_ / L"s\u00E9ttings.json";
    write_file_atomically(target, "{\n  \"port\": \"COM5\"\n}");
    EXPECT_EQ(test::read_file(target), "{\n  \"port\": \"COM5\"\n}");
    // Bytes as they are: no line-end translation.
    const std::string bytes("a\nb\r\nc\0d\xff", 10);
    // The length 10 covers the zero byte in the middle and the literal's closing zero too, so a
    // write that stopped at a zero would fail the comparison.
    write_file_atomically(target, bytes);
    EXPECT_EQ(test::read_file(target), bytes);
    write_file_atomically(target, "");
    EXPECT_EQ(test::read_file(target), "");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, AReadOnlyFileIsLeftAsItWasAndTheWriteFails) {
    const fs::path target = dir_ / "kept.json";
    write_file_atomically(target, "old");
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    // The attribute must still be set after the failure: clearing it to force the replacement
    // would break the checks below.
    EXPECT_THROW(write_file_atomically(target, "new"), std::system_error);
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_TRUE(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, AMissingFolderOrAFolderInThePlaceFails) {
    EXPECT_THROW(write_file_atomically(dir_ / "no such folder" / "x.json", "x"), std::system_error);
    fs::create_directory(dir_ / "taken");
    EXPECT_THROW(write_file_atomically(dir_ / "taken", "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
    // Only "taken" is there: the missing folder was not created on the way, and neither failed
    // write left a file.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, ALinkIsWrittenWhereItLeadsAndStaysALink) {
    const fs::path real = dir_ / "real.json";
    const fs::path link = dir_ / "link.json";
    write_file_atomically(real, "old");
    if (!CreateSymbolicLinkW(link.c_str(), real.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "this system makes no symbolic links here (" << GetLastError() << ")";
    // wine answers that it made the link, and makes none.
    const DWORD attrs = GetFileAttributesW(link.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system made no symbolic link";
    write_file_atomically(link, "new");
    EXPECT_EQ(test::read_file(real), "new");
    EXPECT_TRUE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    // The link and its target make two. Replacing the link itself would have left "old" in
    // real.json and an ordinary file under the link's name.
    EXPECT_EQ(entries(), 2u);
}

}  // namespace
}  // namespace velkor
