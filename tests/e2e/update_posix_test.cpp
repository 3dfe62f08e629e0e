// `Velkor-Console update FILE --port PATH` against the adapter simulator.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/package_file.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"
#include "support/text_helpers.h"

namespace velkor {
namespace {

using test::expect_in_order;
using test::RunOptions;
using test::RunResult;
using test::SimProcess;

// A package file of `total` bytes, header and trailer included.
std::string package(const std::string& version, size_t total, const std::string& product = "velkor") {
    // The helper takes the size of the payload alone, so the 128 bytes of header and trailer come
    // off first: 300000 in total means a payload of 299872. `total` is unsigned and must be at
    // least 128, or the subtraction wraps to a huge size.
    return test::make_package(version, total - 128, product);
}

// A home folder, a package in it, and the simulator as the adapter.
struct Update {
    // `sim_args` goes to the simulator as it stands, which is how a test picks the adapter's
    // behaviour. The package is labelled 0.9.8 whatever its size, so the tests can expect that
    // version in the output.
    explicit Update(std::vector<std::string> sim_args = {}, size_t size = 300000)
        : sim(std::make_unique<SimProcess>(std::move(sim_args))) {
        test::write_file(home / "pkg.vfw", package("0.9.8", size));
    }

    // Runs the console program to its end and returns its status and output. `extra` lands after
    // the port, and `interrupt_when` is the output text that triggers an interruption; without it
    // the program is left to finish or run into `timeout`.
    RunResult run(std::vector<std::string> extra = {}, double timeout = 60.0,
                  std::optional<std::string> interrupt_when = std::nullopt) {
        RunOptions o;
        o.args = {"update", (home / "pkg.vfw").string(), "--port", sim->path()};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        // The program keeps its settings file under HOME, so pointing that at the scratch folder
        // keeps the user's own settings out of the test and lets a test read what was saved.
        o.env["HOME"] = home.path().string();
        o.env["VELKOR_UPDATE_URL"] = std::nullopt;
        o.cwd = home.path().string();
        o.timeout = timeout;
        o.interrupt_when = std::move(interrupt_when);
        return test::run_program(test::console_exe(), o);
    }

    // Declared before `sim`, so the folder exists before the simulator starts and is removed only
    // after the simulator has been destroyed.
    test::ScratchFolder home;
    std::unique_ptr<SimProcess> sim;
};

// Every piece appears in `out`, in this order.
TEST(UpdateProgram, InstallsStreamedAndReconnects) {
    // The expected numbers follow from the default 300000 bytes: 300000 / 1024 = 292.97, shown
    // rounded down as 292 KB but sent as 293 blocks, and 300000 / 16384 = 18.3, hence 19 writes.
    // Changing the default size means changing them too.
    Update u;
    RunResult r = u.run({"--verbose"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {
                               "Firmware 0.9.8 (292 KB), pkg.vfw\r\n",
                               "Sending...\r\n",
                               "] 100%  292 of 292 KB",
                               "\r\n  292 KB in ",
                               " KB/s, streamed)\r\n",
                               "  [app: 19 writes of 16 KB; ",
                               "  [received firmware.vfw: 300000 bytes in 293 blocks, streamed]\r\n",
                               "  [transfer: ",
                               "installing it and restarting",
                               "seconds]\r\n",
                               "Installing.  Waiting for the adapter to come back...\r\n",
                               "Done: the adapter is running firmware 0.9.8.\r\n",
                           });
    // Durations and speeds differ from run to run, so the ordered pieces above skip them; this
    // checks their format, one decimal each, on a line of its own.
    EXPECT_TRUE(boost::regex_search(r.out, boost::regex(R"(\r\n  292 KB in \d+\.\d s \(\d+\.\d KB/s, streamed\)\r\n)")))
        << r.out;
    // Opened, and opened again after the restart.
    EXPECT_EQ(u.sim->opens(), 2);
    // A successful update also leaves the port in the settings file.
    EXPECT_NE(test::read_file(u.home / ".velkor-console.json").find(u.sim->path()), std::string::npos);
}

TEST(UpdateProgram, OneBlockAtATimeAndAnotherVersionComesBack) {
    // 20000 / 1024 = 19.5, shown as 19 KB. The simulator comes back with 0.9.2 while the package
    // says 0.9.8, and the program reports the mismatch yet still exits with 0.
    Update u({"--set", "ymodem_g=off", "--set", "new_version=0.9.2"}, 20000);
    RunResult r = u.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {"Firmware 0.9.8 (19 KB), pkg.vfw\r\n", " KB/s, one block at a time)\r\n",
                            "The adapter is running firmware 0.9.2, not 0.9.8: the update was not installed.\r\n"});
    // The bracketed details belong to `--verbose`, which this run leaves out.
    EXPECT_EQ(r.out.find("[app:"), std::string::npos);
}

TEST(UpdateProgram, AdapterThatNeverComesBack) {
    // The installation waits 6 s, then tries to open the connection for 60 s.
    Update u({"--set", "restart_after=-1"}, 5000);
    // The 6 s and 60 s waits add up to 66 s, more than the default timeout of 60, which would end
    // the run before its final message.
    RunResult r = u.run({}, 120.0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {"Installing.  Waiting for the adapter to come back...\r\n",
                            "The adapter has not come back yet.  If the Bluetooth console is not your\r\n"
                            "saved setting it may need switching on again (Command+Ctrl+B on its keyboard).\r\n"});
    EXPECT_EQ(r.out.find("Done:"), std::string::npos);
}

TEST(UpdateProgram, PackageRefusedBeforeConnecting) {
    Update u;
    test::write_file(u.home / "other.vfw", package("1.0", 500, "brindle"));
    std::string cut = package("1.0", 500);
    // One byte short, 499 instead of 500, is the smallest cut the program has to notice.
    cut.pop_back();
    test::write_file(u.home / "cut.vfw", cut);
    test::write_file(u.home / "notes.txt", "not a package");
    const std::string dir = u.home.path().string();
    struct Case {
        std::string file;
        std::string message;
    };
    // Packages refused for their content are named by file name alone, unreadable ones by the path
    // as typed. The system's own error text is asked for at run time because its wording varies
    // between platforms.
    const std::vector<Case> cases = {
        {dir + "/other.vfw", "other.vfw is firmware for another product (brindle)."},
        {dir + "/cut.vfw", "cut.vfw is cut short."},
        {dir + "/notes.txt", "notes.txt is not a Velkor Adapter firmware package (.vfw)."},
        {"missing.vfw", "Can't read missing.vfw: " + std::generic_category().message(ENOENT)},
        {dir, "Can't read " + dir + ": " + std::generic_category().message(EISDIR)},
    };
    for (const auto& c : cases) {
        RunOptions o;
        // Built by hand because `Update::run` is tied to pkg.vfw. The relative missing.vfw is
        // looked up in `cwd`.
        o.args = {"update", c.file, "--port", u.sim->path()};
        o.env["HOME"] = dir;
        o.cwd = dir;
        RunResult r = test::run_program(test::console_exe(), o);
        EXPECT_EQ(r.status, 1) << c.file;
        // Equality, not a search: the refusal must be the whole output, with no progress line
        // ahead of it.
        EXPECT_EQ(r.out, c.message + "\n") << c.file;
    }
    EXPECT_EQ(u.sim->opens(), 0);
}

struct FailureCase {
    std::string name;
    std::vector<std::string> sim_args;
    std::string message;  // the last line
    std::string before;   // said before it ("" for nothing in particular)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `FailureCase`; failures then show the case name instead of raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateProgramFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(UpdateProgramFailure, EndsWithItsMessage) {
    // 40000 bytes make 40 blocks (39.06 rounded up) and display as 39 KB, so the block numbers
    // used in the cases below fall inside the transfer.
    Update u(GetParam().sim_args, 40000);
    RunResult r = u.run();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(GetParam().message + "\n")) << r.out << r.err;
    if (!GetParam().before.empty()) {
        EXPECT_NE(r.out.find(GetParam().before), std::string::npos) << r.out;
    }
    // The adapter was left as it was: never restarted.
    EXPECT_EQ(u.sim->opens(), 1);
}

// Shared ending of the "Update failed" messages; its leading full stop closes the sentence it is
// appended to.
const std::string KEEPS = ".  The adapter keeps its current firmware.";

// The last argument turns each case name into part of the test name, so names must be unique and
// hold only letters, digits and underscores. Where a message says "see above", `before` holds the
// adapter's line it refers to.
INSTANTIATE_TEST_SUITE_P(
    Adapter, UpdateProgramFailure,
    testing::Values(
        FailureCase{"old_firmware",
                    {"--version", "0.9.3"},
                    "This adapter has firmware 0.9.3, which can't install updates from this program.\nInstall firmware "
                    "0.9.5 or later once with BOOTSEL (Pendrake support\ncan send it); from then on F5 keeps it up to "
                    "date.",
                    ""},
        FailureCase{"another_product",
                    {"--board", "Pico 2 W (rev B)"},
                    "This connection reaches a Tessamin Adapter (firmware 0.9.6), not a\nVelkor Adapter.  Press F3 "
                    "and choose the Velkor Adapter.",
                    ""},
        FailureCase{"no_ready_line",
                    {"--set", "no_ready=on"},
                    "The adapter did not start the update.  This app (1.20) sends commands\nending with Enter, as "
                    "firmware 0.9.3 on expects: install the firmware\nonce with BOOTSEL (or use app 1.7) on an "
                    "adapter with older firmware.",
                    "Firmware 0.9.8 (39 KB), pkg.vfw\r\n"},
        FailureCase{"half_a_ready_line",
                    {"--set", "half_ready=on"},
                    "The adapter did not start the update.  This app (1.20) sends commands\nending with Enter, as "
                    "firmware 0.9.3 on expects: install the firmware\nonce with BOOTSEL (or use app 1.7) on an "
                    "adapter with older firmware.",
                    ""},
        FailureCase{"adapter_cancels",
                    {"--set", "cancel_at_block=5"},
                    "Update failed: the adapter cancelled the transfer" + KEEPS,
                    "[firmware update stopped"},
        FailureCase{"block_refused",
                    {"--set", "ymodem_g=off", "--set", "nak_block=3", "--set", "nak_times=10"},
                    "Update failed: no answer from the adapter for block 3" + KEEPS,
                    ""},
        FailureCase{"end_of_file_refused",
                    {"--set", "no_eot_ack=on"},
                    "Update failed: the adapter did not confirm the end of the file" + KEEPS,
                    ""},
        FailureCase{"firmware_not_accepted",
                    {"--set", "no_install_phrase=on"},
                    "The adapter did not accept the firmware (see above).",
                    "\r\n  [firmware not installed: the signature does not match; checked in 0.2 seconds]\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(UpdateProgram, InterruptDuringTheTransfer) {
    // A slow adapter keeps the transfer going long enough to interrupt it.
    Update u({"--set", "ymodem_g=off", "--set", "ack_delay=0.05"}, 100000);
    RunResult r = u.run({}, 60.0, "Sending...");
    // Without this, a run that ended before the interruption could be mistaken for a cancelled
    // one.
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\r\nUpdate cancelled.  The adapter keeps its current firmware.\n")) << r.out;
    // The adapter was told to give up (it reads that once it is done with
    // the block it was busy with).
    const std::string cans(5, '\x18');
    // 0x18 is the ASCII cancel character, and the five must arrive in a row. The program has
    // already exited here, so the simulator gets up to 10 s to catch up.
    EXPECT_NE(u.sim->wait_received(cans, 10.0).find(cans), std::string::npos);
    EXPECT_EQ(u.sim->opens(), 1);
}

TEST(UpdateProgram, AdapterVanishingMidTransfer) {
    // A lost link is not the installation's to explain: the program ends as
    // on any unexpected error, with status 1 and the error on stderr. One
    // block at a time: a stream may be written whole, end and all, before
    // the loss shows, and a loss after the end is told as one the adapter
    // may install from.
    Update u({"--set", "vanish_at_block=4", "--set", "ymodem_g=off"}, 100000);
    RunResult r = u.run();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Only the presence of an error is checked, since its text comes from whichever operation
    // notices the loss first.
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out.find("Update failed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velkor
