/*
 * Runs install_firmware() against a FakeAdapter on an in-memory port and compares the messages,
 * the captured output and what the adapter received. The Install helper holds one run: a test
 * first changes its fields or the adapter's answers, then calls run(), which returns the text of a
 * UserError, or nothing on success, and lets other exceptions through. run() also plays the
 * restart: the reopening hands out a second port, so `port` is the link before the restart and
 * `again` the one after it. The restart's sleeps are only recorded and take no time.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "firmware/fake_adapter.h"
#include "firmware/install.h"
#include "support/fake_port.h"
#include "support/package_file.h"
#include "support/text_helpers.h"

namespace velkor {
namespace {

using test::FakeAdapter;
using test::FakePort;
using test::make_package;

// As an answer this holds no ACK, so the fake adapter doesn't take the block or the end of file it
// answers.
const std::string CAN2(2, '\x18');
const std::string CANCELLED = "Update cancelled.  The adapter keeps its current firmware.";
const std::string NOT_STARTED =
    "The adapter did not start the update.  This app (1.20) sends commands\nending with Enter, as firmware 0.9.3 on "
    "expects: install the firmware\nonce with BOOTSEL (or use app 1.7) on an adapter with older firmware.";

// One installation against a scripted adapter, with the restart played by
// the test: the waits are recorded, the reopening hands out a second port.
struct Install {
    explicit Install(std::shared_ptr<FakePort> p = std::make_shared<FakePort>()) : port(std::move(p)), adapter(port) {}

    // Must stay declared before `adapter`: members are built in this order, and the adapter
    // attaches itself to this port.
    std::shared_ptr<FakePort> port;
    FakeAdapter adapter;
    // When false, the reopening throws a UserError, as for a device that isn't there.
    bool comes_back = true;
    std::string greeting = "\r\nVelkor Adapter 0.9.7 ready\r\n>";
    std::string status = "s\r\nAdapter 0.9.7, clock 192 MHz, up 2 s\r\n>";
    // Loses the second link after the greeting has been fed, before the installation can ask for
    // the status.
    bool lose_before_status = false;

    // Null until the reopening succeeds, so a test has to check it before use where that may not
    // have happened.
    std::shared_ptr<FakePort> again;
    std::vector<double> sleeps;
    std::vector<std::pair<std::string, double>> reopens;
    // The moment of each entry in `sleeps`. The sleeps themselves take no time, so the first
    // moment shows how long the steps before it really took.
    std::vector<double> sleep_times;
    // Set only when install_firmware() returns; it stays null when that throws, and is also null
    // when the adapter doesn't come back.
    PortPtr result;
    std::string out;

    // The transfer's own waits (tests that wait out its tries shorten them).
    YmodemSender::Waits transfer;

    std::string run(const Package& package, bool verbose = false, const std::string& name = "/dev/ttyACM0") {
        InstallWaits waits;
        waits.transfer = transfer;
        waits.sleep = [this](double s) {
            sleeps.push_back(s);
            sleep_times.push_back(mono_now());
        };
        waits.reopen = [this](const std::string& n, double wait) -> PortPtr {
            // Noted before the possible failure, so an attempt that fails is counted too.
            reopens.emplace_back(n, wait);
            if (!comes_back) throw UserError("Can't open " + n + ": No such file or directory");
            again = std::make_shared<FakePort>();
            again->feed(greeting);
            if (lose_before_status) again->lose_link("device disconnected");
            // The callback gets its own copy, so it doesn't depend on this object, which the port
            // may outlive.
            const std::string answer = status;
            again->on_write([answer](const Bytes& data, FakePort& p) {
                // Only a write of exactly these two bytes is answered.
                if (data == "s\r") p.feed(answer);
            });
            return again;
        };
        std::string error;
        // GoogleTest allows one capture of stdout at a time, so each way out below has to end it,
        // or the next run would abort.
        testing::internal::CaptureStdout();
        try {
            result = install_firmware(port, name, package, verbose, waits);
        } catch (const UserError& e) {
            error = e.what();
        } catch (...) {
            // Fetched before the exception goes on, so that a test which catches it can still look
            // at what had been printed.
            out = testing::internal::GetCapturedStdout();
            throw;
        }
        out = testing::internal::GetCapturedStdout();
        return error;
    }

    // Every line in `lines` appears in the output, in this order.
    void expect_in_order(const std::vector<std::string>& lines) const { test::expect_in_order(out, lines); }
};

// `total` includes the 128-byte header, which make_package() doesn't count in its size. It must be
// at least 128, as the unsigned subtraction would wrap below that.
Package package_of(const std::string& version, size_t total, const std::string& label = "pkg.vfw") {
    return Package{make_package(version, total - 128), label};
}

TEST(Install, StreamsReportsAndReconnects) {
    Install t;
    // 300000 bytes are 292.97 KB; the output rounds down to 292.
    Package pkg = package_of("0.9.7", 300000);
    ASSERT_EQ(t.run(pkg), "");
    t.expect_in_order({
        "Firmware 0.9.7 (292 KB), pkg.vfw\r\n",
        "Sending...\r\n",
        "\r  [##############################] 100%  292 of 292 KB",
        "\r\n",
        "  [received firmware.vfw]\r\n",
        "  [firmware checked: installing it and restarting; back in about 3 seconds]\r\n",
        "Installing.  Waiting for the adapter to come back...\r\n",
        "Done: the adapter is running firmware 0.9.7.\r\n",
    });
    // Time and speed differ from run to run, so only their form is checked.
    EXPECT_TRUE(boost::regex_search(t.out, boost::regex(R"(\r\n  292 KB in \d+\.\d s \(\d+\.\d KB/s, streamed\)\r\n)")))
        << t.out;
    EXPECT_EQ(t.out.find("[app:"), std::string::npos);
    EXPECT_EQ(t.adapter.commands(), (std::vector<std::string>{"D", "U"}));
    EXPECT_EQ(t.adapter.name(), "firmware.vfw");
    EXPECT_EQ(t.adapter.data(), pkg.data);
    EXPECT_TRUE(t.adapter.streamed());
    EXPECT_FALSE(t.adapter.verbose_asked());
    EXPECT_TRUE(t.port->closed());
    // The first wait comes before the reopening and the second after it: when the adapter doesn't
    // come back, only the 6.0 is recorded.
    EXPECT_EQ(t.sleeps, (std::vector<double>{6.0, 1.5}));
    ASSERT_EQ(t.reopens.size(), 1u);
    EXPECT_EQ(t.reopens[0], std::make_pair(std::string("/dev/ttyACM0"), 60.0));
    // The caller gets the new port, open, in place of the one it passed in, which has been closed.
    EXPECT_EQ(t.result, t.again);
    EXPECT_FALSE(t.again->closed());
    EXPECT_EQ(t.again->written(), "s\r");
}

TEST(Install, VerboseAddsWriteStatistics) {
    Install t;
    // The 293 blocks make 18 full writes of 16 and one of 5, which is where the 19 below comes
    // from.
    Package pkg = package_of("0.9.7", 300000);
    ASSERT_EQ(t.run(pkg, true), "");
    EXPECT_TRUE(t.adapter.verbose_asked());
    // 293 blocks, 16 to a write.
    EXPECT_TRUE(boost::regex_search(
        t.out, boost::regex(R"(\r\n  \[app: 19 writes of 16 KB; \d+\.\d s inside writes; average \d+ ms, longest \d+ ms\]\r\n)")))
        << t.out;
}

TEST(Install, OneBlockAtATimeOverLowEnergy) {
    // The adapter would accept streaming here as well, so sending one block at a time is the
    // sender's choice for this kind of port. The write statistics stay away too, although the run
    // is verbose.
    Install t(std::make_shared<test::FakeBlePort>());
    Package pkg = package_of("0.9.7", 5000);
    ASSERT_EQ(t.run(pkg, true, "ble:AA:BB:CC:DD:EE:FF"), "");
    EXPECT_TRUE(boost::regex_search(t.out, boost::regex(R"(\r\n  4 KB in \d+\.\d s \(\d+\.\d KB/s, one block at a time\)\r\n)")))
        << t.out;
    EXPECT_EQ(t.out.find("[app:"), std::string::npos);
    EXPECT_FALSE(t.adapter.streamed());
    EXPECT_EQ(t.reopens[0].first, "ble:AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(t.adapter.data(), pkg.data);
}

// --- the version gate ---

struct GateCase {
    std::string name;
    std::string answer;  // to the D command
    // True when the installation must end after the D command, before U is sent.
    bool refused;
};

// GoogleTest finds this by its name and prints the case's name in failures; without it, it would
// fall back to a generic dump of the struct.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class InstallGate : public testing::TestWithParam<GateCase> {};

TEST_P(InstallGate, RefusesFirmwareBeforeTheFirstSignedOne) {
    Install t;
    t.adapter.d_answer = GetParam().answer;
    // A gate that lets the adapter through meets an adapter that cancels at
    // once, which ends the installation quickly after the U command.
    t.adapter.block_answer = [](long, int) -> std::optional<std::string> { return CAN2; };
    t.adapter.cancel_answer = "\r\n[update stopped]\r\n";
    std::string error = t.run(package_of("0.9.7", 3000));
    if (GetParam().refused) {
        // The version is taken from the staged answer, so one expected message serves all refused
        // cases.
        boost::smatch m;
        ASSERT_TRUE(boost::regex_search(GetParam().answer, m, boost::regex(R"(Firmware (\S+))")));
        EXPECT_EQ(error, "This adapter has firmware " + m[1].str() +
                             ", which can't install updates from this program.\nInstall firmware 0.9.5 or later once "
                             "with BOOTSEL (Pendrake support\ncan send it); from then on F5 keeps it up to date.");
        EXPECT_EQ(t.adapter.commands(), std::vector<std::string>{"D"});
        // Nothing after the D command.
        const Bytes w = t.port->written();
        EXPECT_EQ(w.substr(w.size() - 2), "D\r");
        EXPECT_EQ(t.out, "");
    } else {
        EXPECT_EQ(error, "Update failed: the adapter cancelled the transfer.  The adapter keeps its current firmware.");
        EXPECT_EQ(t.adapter.commands(), (std::vector<std::string>{"D", "U"}));
        // The sender answers a cancel with five CAN bytes of its own, and the adapter counts each.
        EXPECT_EQ(t.adapter.cans(), 5);
        // Progress line ended, then the adapter's answer of the next second.
        EXPECT_NE(t.out.find("\r\n[update stopped]\r\n"), std::string::npos) << t.out;
        // A failed transfer leaves the port open, so the caller can go on using the connection.
        EXPECT_FALSE(t.port->closed());
    }
}

// The limit is 0.9.5 itself. Its beta ranks below it and is refused, while 0.9.10 ranks above it,
// as the parts compare as numbers; compared as text it would come first. The names become parts of
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, InstallGate,
                         testing::Values(GateCase{"v0_9_3", "D\r\nFirmware 0.9.3\r\nClock: 192 MHz\r\n>", true},
                                         GateCase{"v0_9_5_beta", "D\r\nFirmware 0.9.5-beta\r\nClock: 192 MHz\r\n>", true},
                                         GateCase{"v0_9_5", "D\r\nFirmware 0.9.5\r\nClock: 192 MHz\r\n>", false},
                                         GateCase{"v0_9_10", "D\r\nFirmware 0.9.10\r\nClock: 120 MHz\r\n>", false},
                                         // Firmware without the D command: no gate.
                                         GateCase{"no_D_command", "D\r\n?\r\n>", false}),
                         [](const auto& info) { return info.param.name; });

TEST(Install, AdapterInfoErrorsPass) {
    struct Case {
        std::string answer;
        std::string error;
    };
    // Unlike the question mark of firmware without the D command, which the gate lets through, an
    // answer with nothing but the prompt is an error. So is one that belongs to another product.
    for (const Case& c :
         {Case{"D\r\nFirmware 0.9.8 Board: Pico 2 W (rev B) Clock: 192 MHz\r\n>",
               "This connection reaches a Tessamin Adapter (firmware 0.9.8), not a\nVelkor Adapter.  Press F3 and "
               "choose the Velkor Adapter."},
          Case{"D\r\n>", "The adapter didn't answer.  Press F5 to try again; if it keeps happening,\npress F3 to "
                         "reconnect."}}) {
        Install t;
        t.adapter.d_answer = c.answer;
        EXPECT_EQ(t.run(package_of("0.9.7", 3000)), c.error);
        // The error comes before U, so the adapter never enters update mode.
        EXPECT_EQ(t.adapter.commands(), std::vector<std::string>{"D"});
    }
}

TEST(Install, RefusedPackageStopsBeforeTheAdapter) {
    Install t;
    Package bad{make_package("0.9.7", 100, "brindle"), "other.vfw"};
    EXPECT_EQ(t.run(bad), "other.vfw is firmware for another product (brindle).");
    // The package is checked first: not even the D command goes out for one that is refused.
    EXPECT_EQ(t.port->written(), "");
}

class InstallNotReady : public testing::TestWithParam<std::string> {};

// The parameters hold characters that test names can't, so the names come from their position. The
// list must have a name for each answer, in the same order as the answers below.
std::string not_ready_name(const testing::TestParamInfo<std::string>& info) {
    static const char* const names[] = {"unknown_command", "half_ready_line", "garbage"};
    return names[info.index];
}

TEST_P(InstallNotReady, SaysTheAdapterDidNotStart) {
    Install t;
    t.adapter.u_answer = GetParam();
    // No start byte follows, so the answer itself has to tell whether the adapter is ready. A line
    // cut off in the middle does not count as ready.
    t.adapter.start_after_u = false;
    // A package of 1023 bytes is announced as 0 KB.
    EXPECT_EQ(t.run(package_of("0.9.7", 1023, "small.vfw")), NOT_STARTED);
    EXPECT_EQ(t.out, "Firmware 0.9.7 (0 KB), small.vfw\r\n");
    const Bytes w = t.port->written();
    // U is the last thing written: with no transfer begun, there is nothing to cancel.
    EXPECT_EQ(w.substr(w.size() - 2), "U\r");
    EXPECT_FALSE(t.port->closed());
}

INSTANTIATE_TEST_SUITE_P(Answers, InstallNotReady,
                         testing::Values(std::string("U\r\n?\r\n>"),
                                         std::string("U\r\n[firmware update: ready for YMOD"),
                                         std::string("\x01\x02\xff garbage \x18")),
                         not_ready_name);

TEST(Install, InterruptDuringTheTransferCancels) {
    install_interrupt_handler();
    // Clears an interrupt that an earlier test may have left pending, which would otherwise stop
    // this run too early.
    take_interrupt();
    Install t;
    // Called from within the sender's own write, so the interrupt is there at a known point, while
    // the second block is going out.
    t.adapter.on_block = [](long n) {
        if (n == 2) raise_interrupt();
    };
    EXPECT_EQ(t.run(package_of("0.9.7", 40000)), CANCELLED);
    EXPECT_EQ(t.adapter.cans(), 5);
    EXPECT_NE(t.out.find("\r\n"), std::string::npos);
    EXPECT_FALSE(t.port->closed());
    EXPECT_TRUE(t.reopens.empty());
    // The installation has used up the interrupt; left pending, it would cancel whatever asks
    // next.
    EXPECT_FALSE(interrupt_pending());
}

// A slow adapter may still be reading when the transfer stops: once the end of
// the file has gone out, it may take the whole package and install it, and the
// message must not promise otherwise.
TEST(Install, WhatTheAdapterKeepsDependsOnWhetherTheEndOfTheFileWentOut) {
    install_interrupt_handler();
    take_interrupt();
    const std::string MAY_HAVE_IT =
        ".  The whole package had gone out: the adapter may already have it and may install it.";
    const std::string KEEPS = ".  The adapter keeps its current firmware.";
    struct Case {
        std::string name;
        // Changes the fresh Install before its run: the adapter's answers, or the transfer's
        // waits.
        std::function<void(Install&)> stage;
        std::string error;
        // How many times the end of the file must have reached the adapter; 0 means that the
        // sender stopped before it.
        int eots;
    } cases[] = {
        {"Ctrl+C with the last block",
         [](Install& t) {
             t.adapter.on_block = [](long n) {
                 // 3000 bytes fill two blocks of 1024 and part of a third, so block 3 is the last
                 // and the end of the file hasn't gone out yet.
                 if (n == 3) raise_interrupt();
             };
         },
         "Update cancelled" + KEEPS, 0},
        {"Ctrl+C while the adapter still reads the end",
         [](Install& t) {
             // The interrupt comes while the end of the file is being written, and the empty
             // answer is silence: the sender is left waiting for a reply that doesn't come.
             t.adapter.eot_answer = [](int) -> std::optional<std::string> {
                 raise_interrupt();
                 return "";  // the answer would come later
             };
         },
         "Update cancelled" + MAY_HAVE_IT, 1},
        {"the adapter refuses the end",
         [](Install& t) { t.adapter.eot_answer = [](int) -> std::optional<std::string> { return CAN2; }; },
         "Update failed: the adapter cancelled the transfer" + KEEPS, 1},
        {"a failure after the adapter confirmed the end",
         [](Install& t) { t.adapter.closing_answer = [](int) -> std::optional<std::string> { return CAN2; }; },
         "Update failed: the adapter cancelled the transfer" + MAY_HAVE_IT, 1},
        // An adapter that says nothing to the end may be busy writing the
        // package to its flash: it may still answer, and install it.
        {"an adapter silent after the end",
         [](Install& t) {
             // Ten tries at 0.05 s are over in about half a second. Both waits are set, so the
             // case is short whether the transfer streams or not.
             t.transfer.eot = t.transfer.eot_streaming = 0.05;
             t.adapter.eot_answer = [](int) -> std::optional<std::string> { return ""; };
         },
         "Update failed: the adapter did not confirm the end of the file" + MAY_HAVE_IT, 10},
        {"a refusal of the end, then silence",
         [](Install& t) {
             t.transfer.eot = t.transfer.eot_streaming = 0.05;
             // A refusal of the first end says nothing about the nine that follow unanswered: the
             // adapter may have taken one of those.
             t.adapter.eot_answer = [](int n) -> std::optional<std::string> { return n == 1 ? "\x15" : ""; };
         },
         "Update failed: the adapter did not confirm the end of the file" + MAY_HAVE_IT, 10},
        {"an adapter that refuses every end",
         [](Install& t) {
             t.transfer.eot = t.transfer.eot_streaming = 0.05;
             // Each try is refused, the last one included, so the adapter can't have taken the end
             // and keeps what it has.
             t.adapter.eot_answer = [](int) -> std::optional<std::string> { return "\x15"; };
         },
         "Update failed: the adapter did not confirm the end of the file" + KEEPS, 10},
        {"silence, then a refusal of the last end",
         [](Install& t) {
             t.transfer.eot = t.transfer.eot_streaming = 0.05;
             // The reverse of the case before the last: nine silent tries, then a refusal. The
             // answer to the last end decides.
             t.adapter.eot_answer = [](int n) -> std::optional<std::string> { return n == 10 ? "\x15" : ""; };
         },
         "Update failed: the adapter did not confirm the end of the file" + KEEPS, 10},
    };
    for (const Case& c : cases) {
        Install t;
        c.stage(t);
        EXPECT_EQ(t.run(package_of("0.9.7", 3000)), c.error) << c.name;
        EXPECT_EQ(t.adapter.eots(), c.eots) << c.name;
        EXPECT_EQ(t.adapter.cans(), 5) << c.name << ": the adapter is told to give up all the same";
        EXPECT_TRUE(t.reopens.empty()) << c.name;
        // Checked for each case, as a leftover interrupt would also cancel the next one.
        EXPECT_FALSE(interrupt_pending()) << c.name;
    }
}

TEST(Install, LostLinkDuringTheTransferPasses) {
    Install t;
    t.adapter.on_block = [&](long n) {
        if (n == 2) t.port->lose_link("device disconnected");
    };
    // Block 2 gets no answer and isn't taken, so the sender is waiting for the adapter when it
    // finds the link gone.
    t.adapter.block_answer = [](long n, int) -> std::optional<std::string> {
        return n == 2 ? std::optional<std::string>("") : std::nullopt;
    };
    // With streaming refused, the sender needs an answer after each block; when streaming it would
    // not wait for one here.
    t.adapter.accept_g = false;
    EXPECT_THROW(t.run(package_of("0.9.7", 40000)), PortError);
    // No cancel after a port error.
    EXPECT_EQ(t.adapter.cans(), 0);
    // Looks at the port as well as the adapter's count, since bytes written to a lost link might
    // not reach the adapter.
    EXPECT_EQ(t.port->written().find(std::string(5, '\x18')), std::string::npos);
}

// A link lost while the adapter is still to answer is a lost link, never "did
// not start the update" nor "did not accept the firmware". Once the whole
// package and its end went out (and the adapter did not refuse the end) the
// loss says so, for the callers to tell that the adapter may install it.
TEST(Install, ALinkLostWhileTheAdapterIsToAnswerIsALostLink) {
    // The transfer ends well and the adapter says `words`: the link goes
    // once the sender has read its answer to the closing block.
    const auto closing_then_lost = [](std::string words) {
        return [words](Install& t) {
            // Shared by the two callbacks below, which live on after this function has returned.
            // It keeps the link up through the earlier ACKs, such as the one for the end of the
            // file: only an ACK read after the closing block was answered cuts it.
            auto closed = std::make_shared<bool>(false);
            t.adapter.closing_answer = [closed, words](int) -> std::optional<std::string> {
                *closed = true;
                return std::string("\x06") + words;
            };
            t.port->on_read([closed](const Bytes& data, FakePort& p) {
                if (*closed && data.find('\x06') != Bytes::npos) p.lose_link("device disconnected", true);
            });
        };
    };
    struct Case {
        std::string name;
        std::function<void(Install&)> stage;
        // Empty when the installation returns normally. A PortError or LinkLostAfterPackage is
        // marked by the words in front of its message, while a UserError would appear as its bare
        // text.
        std::string outcome;
        std::vector<std::string> said;  // in this order
        bool reopened;
    } cases[] = {
        {"the ready line cut off",
         [](Install& t) {
             // The line breaks off before it says that the adapter is ready, and the link goes as
             // soon as this part is read. No package has been sent, so this is a plain PortError.
             t.adapter.u_answer = "U\r\n[firmware update: rea";
             t.adapter.start_after_u = false;
             t.port->on_read([](const Bytes& data, FakePort& p) {
                 if (data.find("[firmware update") != Bytes::npos) p.lose_link("device disconnected", true);
             });
         },
         "PortError: device disconnected",
         {"Firmware 0.9.7 (2 KB), pkg.vfw\r\n"},
         false},
        {"the end of the file unanswered",
         [](Install& t) {
             auto port = t.port;
             // The link goes while the end of the file is being written. By then the whole package
             // is out and nothing has refused it, so the loss is reported as one after the
             // package.
             t.adapter.eot_answer = [port](int) -> std::optional<std::string> {
                 port->lose_link("device disconnected");
                 return "";
             };
         },
         "lost after the package: device disconnected",
         {"Sending...\r\n"},
         false},
        {"the report not begun", closing_then_lost(""), "lost after the package: device disconnected",
         {" KB/s, streamed)\r\n"}, false},
        {"the report cut off", closing_then_lost("\r\n[received firmware.vfw]\r\n[firmware chec"),
         "lost after the package: device disconnected", {"\r\n  [received firmware.vfw]\r\n  [firmware chec\r\n"},
         false},
        // It said it installs: that is what counts, not the end of its line.
        {"the report cut off once it said it installs",
         closing_then_lost("\r\n[firmware checked: installing it and restarting; back in"),
         "",
         {"  [firmware checked: installing it and restarting; back in\r\n",
          "Installing.  Waiting for the adapter to come back...\r\n"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install t;
        c.stage(t);
        std::string outcome;
        try {
            outcome = t.run(package_of("0.9.7", 3000));
        } catch (const LinkLostAfterPackage& e) {
            outcome = std::string("lost after the package: ") + e.what();
        } catch (const PortError& e) {
            outcome = std::string("PortError: ") + e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        t.expect_in_order(c.said);
        // The adapter is waited for only if its report got as far as saying that it installs.
        EXPECT_EQ(t.reopens.size(), c.reopened ? 1u : 0u);
        EXPECT_EQ(t.adapter.cans(), 0) << "nobody left to tell";
    }
}

TEST(Install, ReportWithoutTheInstallPhrase) {
    Install t;
    // Blanks around a line and blank lines are dropped, and what remains is shown indented by two.
    // The report has its usual end, but it doesn't say that the adapter installs, which is what
    // makes it a refusal.
    t.adapter.report = "\r\n  [received firmware.vfw]  \r\n\r\n \r\n[firmware not installed: bad signature; 0.2 seconds]\r\n";
    EXPECT_EQ(t.run(package_of("0.9.7", 3000)), "The adapter did not accept the firmware (see above).");
    t.expect_in_order({"\r\n  [received firmware.vfw]\r\n  [firmware not installed: bad signature; 0.2 seconds]\r\n"});
    // The adapter isn't restarting, so the connection stays open and is handed back to the
    // caller's use.
    EXPECT_FALSE(t.port->closed());
    EXPECT_TRUE(t.reopens.empty());
}

TEST(Install, ReportWithoutItsEndIsReadForSixSeconds) {
    Install t;
    double answered = 0;
    // CR LF line ends, blank lines, blanks around the lines; no "seconds]".
    t.adapter.closing_answer = [&](int) -> std::optional<std::string> {
        answered = mono_now();
        return std::string("\x06") + "\r\n\r\n   [received]   \r\n\t\r\n[installing it and restarting]\r\n";
    };
    ASSERT_EQ(t.run(package_of("0.9.7", 3000)), "");
    ASSERT_FALSE(t.sleep_times.empty());
    // The first sleep is asked for once the report has been read, so this is the time spent on
    // reading it. It passes for real: this test takes about six seconds.
    const double waited = t.sleep_times[0] - answered;
    // The lower bound leaves a tenth of a second for the clocks, the upper one leaves room for a
    // slow machine.
    EXPECT_GE(waited, 5.9);
    EXPECT_LT(waited, 9.0);
    t.expect_in_order({"\r\n  [received]\r\n  [installing it and restarting]\r\nInstalling."});
}

TEST(Install, AdapterThatDoesNotComeBack) {
    Install t;
    t.comes_back = false;
    // Not an error: the package was accepted, so the caller gets a null port and the user a hint
    // instead of a failure.
    EXPECT_EQ(t.run(package_of("0.9.7", 3000)), "");
    EXPECT_EQ(t.result, nullptr);
    EXPECT_TRUE(t.port->closed());
    EXPECT_EQ(t.sleeps, std::vector<double>{6.0});
    t.expect_in_order({"Installing.  Waiting for the adapter to come back...\r\n",
                       "The adapter has not come back yet.  If the Bluetooth console is not your\r\n"
                       "saved setting it may need switching on again (Command+Ctrl+B on its keyboard).\r\n"});
}

struct StatusCase {
    std::string name;
    std::string status;
    // What the output must end with, line break included.
    std::string line;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class InstallStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(InstallStatus, SaysWhichFirmwareRuns) {
    Install t;
    t.status = GetParam().status;
    ASSERT_EQ(t.run(package_of("0.9.7", 3000)), "");
    EXPECT_EQ(t.result, t.again);
    // The size is compared first, because the subtraction would wrap on a shorter output and
    // compare() would then throw.
    EXPECT_TRUE(t.out.size() >= GetParam().line.size() &&
                t.out.compare(t.out.size() - GetParam().line.size(), std::string::npos, GetParam().line) == 0)
        << t.out;
}

// The versions are compared as text: 0.9.07 equals 0.9.7 by its numbers but still counts as
// another firmware. A missing version only changes the last line; the new port is returned all the
// same.
INSTANTIATE_TEST_SUITE_P(
    Answers, InstallStatus,
    testing::Values(StatusCase{"same_version", "s\r\nFirmware 0.9.7\r\n>", "Done: the adapter is running firmware 0.9.7.\r\n"},
                    StatusCase{"older_version", "s\r\nAdapter 0.9.5 (192 MHz)\r\n>",
                               "The adapter is running firmware 0.9.5, not 0.9.7: the update was not installed.\r\n"},
                    StatusCase{"same_key_other_text", "s\r\nFirmware 0.9.07\r\n>",
                               "The adapter is running firmware 0.9.07, not 0.9.7: the update was not installed.\r\n"},
                    StatusCase{"no_version", "s\r\n?\r\n>", "Reconnected, but the adapter did not report its firmware version.\r\n"},
                    StatusCase{"silent", "", "Reconnected, but the adapter did not report its firmware version.\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Install, PortErrorAfterReopeningClosesTheNewPort) {
    Install t;
    // The greeting is there, but the link is gone when the version is asked for. The exception
    // means that the caller never receives the second port, so the installation has to close it
    // itself.
    t.lose_before_status = true;
    EXPECT_THROW(t.run(package_of("0.9.7", 3000)), PortError);
    ASSERT_TRUE(t.again);
    EXPECT_TRUE(t.again->closed());
    EXPECT_EQ(t.result, nullptr);
}

}  // namespace
}  // namespace velkor
