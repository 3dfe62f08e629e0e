/*
 * Checks the update command up to the point where a transfer would begin: which package files it
 * takes, the wording of each refusal, and what it writes to the port when no file is given. The
 * fixture puts files in a scratch folder and turns a thrown user error into text, so the tests can
 * compare whole messages. Failures to read a file quote its path as given plus the system's
 * reason, while refusals based on the contents quote just the base name.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "core/environment.h"
#include "core/errors.h"
#include "support/fake_port.h"
#include "support/package_file.h"
#include "support/scratch_folder.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

class UpdateCommand : public testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        test::write_file(p, bytes);
        return p.string();
    }

    static std::string error_of(const std::optional<std::string>& file) {
        return test::user_error_of([&] { check_update_package(file); });
    }

    test::ScratchFolder dir_;
};

TEST_F(UpdateCommand, ReadsAndChecksTheFile) {
    // The data must come back whole, including the four bytes beyond the 5128 of the package
    // itself.
    const std::string bytes = test::make_package("0.9.7", 5000) + "tail";
    const std::string path = write("good.vfw", bytes);
    auto package = check_update_package(path);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->data, bytes);
    EXPECT_EQ(package->label, "good.vfw");

    // No file given is not an error: the result is simply empty.
    EXPECT_FALSE(check_update_package(std::nullopt));
}

TEST_F(UpdateCommand, RefusalsNameTheFile) {
    const std::string sys_missing = std::generic_category().message(ENOENT);
    const std::string missing = (dir_ / "missing.vfw").string();
    EXPECT_EQ(error_of(missing), "Can't read " + missing + ": " + sys_missing);
    // The argument as it was given, not made absolute.
    EXPECT_EQ(error_of("no/such/dir/x.vfw"), "Can't read no/such/dir/x.vfw: " + sys_missing);

    // A folder: the system's own reason (which depends on the system).
    const std::string folder = dir_.path().string();
    const std::string e = error_of(folder);
    // rfind from position 0 can match only at the start, so this is a prefix test; the size check
    // below then demands some reason after it.
    EXPECT_EQ(e.rfind("Can't read " + folder + ": ", 0), 0u) << e;
    EXPECT_GT(e.size(), ("Can't read " + folder + ": ").size());

    // The header's refusals carry the base name.
    EXPECT_EQ(error_of(write("short.vfw", "PDFWPKG1")), "short.vfw is not a Velkor Adapter firmware package (.vfw).");
    // An empty file can be read, so it gets the content refusal and not "Can't read".
    EXPECT_EQ(error_of(write("empty.vfw", "")), "empty.vfw is not a Velkor Adapter firmware package (.vfw).");
    EXPECT_EQ(error_of(write("other.vfw", test::make_package("1.0", 10, "tessamin"))),
              "other.vfw is firmware for another product (tessamin).");
    std::string cut = test::make_package("1.0", 1000);
    cut.resize(cut.size() - 1);
    EXPECT_EQ(error_of(write("cut.vfw", cut)), "cut.vfw is cut short.");
}

#ifndef _WIN32
TEST_F(UpdateCommand, PosixReasons) {
    // A folder, and a path through a plain file.
    EXPECT_EQ(error_of(dir_.path().string()),
              "Can't read " + dir_.path().string() + ": " + std::generic_category().message(EISDIR));
    // A regular file used as a folder gives ENOTDIR, not the ENOENT of a missing path.
    const std::string file = write("plain.vfw", "x");
    EXPECT_EQ(error_of(file + "/inner.vfw"),
              "Can't read " + file + "/inner.vfw: " + std::generic_category().message(ENOTDIR));
}
#endif

TEST_F(UpdateCommand, WithoutAPackageNoKeyEndsAfterTheVersionQuery) {
    set_env("PENDRAKE_KEYS", (dir_ / "no-keys").string());
    auto port = std::make_shared<test::FakePort>();
    // Firmware without the version report answers the D command with a complaint.
    port->on_write([](const Bytes& data, test::FakePort& p) {
        // Only the version query is answered: its echo, the complaint, then the prompt. The
        // control bytes sent before it get no reply.
        if (data == "D\r") p.feed("D\r\n?\r\n>");
    });
    Settings cfg = Settings::object();
    // The user error is caught here as text, so the variable is unset again before the checks run.
    const std::string text = test::user_error_of([&] { run_update(port, "/dev/ttyACM0", std::nullopt, false, cfg); });
    unset_env("PENDRAKE_KEYS");
    EXPECT_EQ(text, "This copy of the program can't check updates.example.com for firmware");
    // The way to the prompt and the version query, and nothing after.
    EXPECT_EQ(port->written(), "\x1d\x1b\x15" "D\r");
}

}  // namespace
}  // namespace velkor
