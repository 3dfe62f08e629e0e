/*
 * Saves and loads settings under POSIX conditions that a portable test cannot set up: read-only
 * and unreadable files, links, full disks, a pipe. The fixture points the process-wide config path
 * at a file in a scratch folder, and the tests compare the bytes, modes and names left on disk
 * afterwards. Where rights, limits or a mount must change, the work runs through a helper that
 * hands back a number, 0 meaning success, and the files are prepared before that. Failed saves are
 * expected to be silent, so the disk is the evidence.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "core/settings.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"
#include "support/small_file_system.h"
#include "support/stdout_capture_posix.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

class SettingsOnPosix : public testing::Test {
protected:
    void SetUp() override { set_config_path(file()); }
    // The path outlives the test, so it is moved to a folder that is not there; a stray later save
    // then fails instead of creating a file.
    void TearDown() override { set_config_path(dir / "gone" / ".velkor-console.json"); }
    fs::path file() const { return dir / ".velkor-console.json"; }

    test::ScratchFolder dir;
};

TEST_F(SettingsOnPosix, AReadOnlyFileIsReadButNeverChanged) {
    const std::string content = "{\n  \"port\": \"COM3\",\n  \"own\": 1\n}";
    test::write_file(file(), content);
    ::chmod(file().c_str(), 0444);
    test::give_to_unprivileged(file());
    // Renaming over a file needs write permission on the folder, not on the file. With the folder
    // handed over too, the 0444 mode alone would not stop a save that replaces the file.
    test::give_to_unprivileged(dir.path());
    int code = test::run_unprivileged([&] {
        Settings cfg = load_config();
        if (setting_text(cfg, "port") != "COM3") {
            std::fprintf(stderr, "not read: %s\n", cfg.dump().c_str());
            return 1;
        }
        cfg["port"] = "COM9";
        save_config(cfg);  // fails, without a word
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_file(file()), content);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms(0444));
}

TEST_F(SettingsOnPosix, ALinkedSettingsFileIsWrittenWhereTheLinkPoints) {
    fs::create_directories(dir / "dotfiles");
    test::write_file(dir / "dotfiles" / "velkor.json", "{\"theirs\": \"kept\"}");
    ::chmod((dir / "dotfiles" / "velkor.json").c_str(), 0600);
    // A relative target is resolved from the link's own folder, so this reaches
    // dir/dotfiles/velkor.json. A save that renamed a new file over the link would leave a plain
    // file here and the target unchanged.
    fs::create_symlink("dotfiles/velkor.json", file());

    Settings cfg = load_config();
    cfg["port"] = "/dev/ttyACM0";
    save_config(cfg);

    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(test::read_file(dir / "dotfiles" / "velkor.json"),
              "{\n  \"theirs\": \"kept\",\n  \"port\": \"/dev/ttyACM0\"\n}");
    EXPECT_EQ(fs::status(dir / "dotfiles" / "velkor.json").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(SettingsOnPosix, AFailedWriteKeepsEveryRememberedKey) {
    const std::string content = "{\n  \"port\": \"COM3\",\n  \"macro_dir\": \"/home/a/macros\"\n}";
    test::write_file(file(), content);
    // The size limit holds for the whole process, so it is set in a child and cannot cut short
    // what the test runner writes.
    int code = test::run_in_child([&] {
        // A disk that fills up after a few bytes.
        ::signal(SIGXFSZ, SIG_IGN);
        // Sixteen bytes end inside the first value: a rewrite in place would leave {, a line break
        // and "port": "COM. With SIGXFSZ ignored, the write past the limit returns an error
        // instead of ending the process.
        rlimit lim{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        Settings cfg = load_config();
        cfg["firmware_dir"] = "/home/a/firmware";
        save_config(cfg);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_file(file()), content);
    EXPECT_EQ(test::names_in(dir.path()).size(), 1u);
}

TEST_F(SettingsOnPosix, AHardLinkedFileOnAFullDiskKeepsEveryRememberedKey) {
    std::string why;
    const int code = test::run_on_small_file_system(256 * 1024, [](const fs::path& root) {
        // The file has a second name (a dotfiles folder), so it is rewritten
        // where it stands rather than replaced.
        const fs::path file = root / ".velkor-console.json";
        const std::string content = "{\n  \"port\": \"COM3\",\n  \"macro_dir\": \"/home/a/macros\"\n}";
        test::write_file(file, content);
        fs::create_hard_link(file, root / "dotfiles.json");
        set_config_path(file);
        if (!test::fill_file_system(root)) return 2;
        Settings cfg = load_config();
        // The value must outgrow the space the small file already occupies, since a short one
        // could still fit there on a full disk.
        cfg["firmware_dir"] = "/home/a/" + std::string(20000, 'f');
        save_config(cfg);  // fails, without a word
        if (test::read_file(file) != content || test::read_file(root / "dotfiles.json") != content) {
            std::fprintf(stderr, "the file was changed: %s\n", test::read_file(file).substr(0, 200).c_str());
            return 1;
        }
        // The codes tell the outcomes apart: 1 for changed bytes, 2 for a disk that could not be
        // filled, 3 for a remembered key that no longer loads.
        return setting_text(load_config(), "macro_dir") == "/home/a/macros" ? 0 : 3;
    }, why);
    if (code == test::SMALL_FS_UNAVAILABLE) GTEST_SKIP() << "no small file system can be mounted here: " << why;
    EXPECT_EQ(code, 0);
}

TEST_F(SettingsOnPosix, AKeptFileIsToldOnStandardOutputAndItsCopyIsAsPrivateAsItWas) {
    reset_settings_notice_for_tests();
    const fs::path kept = dir / ".velkor-console.json.broken";
    test::write_file(file(), "{\"port\": \"COM3\" \"macro_dir\": \"/home/a\"}");
    ::chmod(file().c_str(), 0600);
    // Under this umask a copy created with the usual 0666 would come out as 0644, so the 0600
    // expected below has to be carried over from the original.
    const mode_t umask_before = ::umask(022);
    std::string printed;
    {
        test::StdoutCapture out;
        save_config(Settings{{"port", "COM4"}});
        // The second unreadable file replaces the first copy, hence "{" in the kept file, but adds
        // no second line to the output.
        test::write_file(file(), "{");
        save_config(Settings{{"port", "COM5"}});
        printed = out.text();
    }
    ::umask(umask_before);
    // Before the console, a plain line, once.
    EXPECT_EQ(printed, "Your settings file " + file().string() + " could not be read; it was kept as " +
                           kept.string() + "\n");
    EXPECT_EQ(test::read_file(kept), "{");
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(test::read_file(file()), "{\n  \"port\": \"COM5\"\n}");
}

TEST_F(SettingsOnPosix, AFileThatMayBeWrittenButNotReadIsLeftAsItIs) {
    // Its bytes cannot be kept beside it, so it is not overwritten either.
    const std::string content = "{\"port\": \"COM3\"}";
    test::write_file(file(), content);
    ::chmod(file().c_str(), 0200);
    test::give_to_unprivileged(file());
    test::give_to_unprivileged(dir.path());
    int code = test::run_unprivileged([&] {
        if (load_config() != Settings::object()) return 1;
        save_config(Settings{{"port", "COM4"}});
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_file(file()), content);
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{".velkor-console.json"});
}

TEST_F(SettingsOnPosix, APipeInPlaceOfTheFileCountsAsNoSettings) {
    // Without the pipe the load would find no file and give the same empty object, so the test
    // stops here if it cannot be made.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Nobody writes into it: reading would wait for ever.
    EXPECT_EQ(load_config(), Settings::object());
}

}  // namespace
}  // namespace velkor
