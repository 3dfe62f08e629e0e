/*
 * Runs the program's entry point with its outside steps replaced by recorders, then checks the
 * order of the steps, the exit status and the text on both output streams. A World holds what the
 * steps should return or throw, and they write into one log that its ports share, so a port's
 * close shows up in sequence with the rest. The run helper turns a World and an argument list into
 * an Outcome. For commands that connect, the order is load, choose, check the given file, open,
 * save, do the job, close. The interrupt flag and one environment variable outlive a run, so the
 * fixture resets them around each test.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <memory>

#include "core/app.h"
#include "core/constants.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "support/fake_port.h"

namespace velkor {
namespace {

using Log = std::vector<std::string>;

// A port that notes in the shared log when it is closed.
class NamedPort : public test::FakePort {
public:
    NamedPort(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
    void close() override {
        log_.push_back("close " + name_);
        FakePort::close();
    }

private:
    std::string name_;
    // Held by reference, so the log has to outlive the port. World declares its log before its
    // ports, which makes the ports go first when it is destroyed.
    Log& log_;
};

// Every step of the entry point replaced by one that writes what it was given
// into the log and does what the test asked of it.
struct World {
    Log log;
    // "zeta" is a key the entry point has no use for. Its nested list and null show whether saving
    // keeps foreign settings intact.
    Settings loaded = Settings::parse(R"({"zeta": [1, {"x": null}], "port": "/dev/ttyACM0"})");
    // Empty until save_config runs, which lets a test tell "nothing was saved" from "saved
    // unchanged".
    std::optional<Settings> saved;
    bool terminal = true;
    // One name is taken per choose_port call: the first choice, then the second chance after a
    // failed open. The deque must not run dry, as the step reads its front without a check.
    std::deque<std::string> chosen{"/dev/ttyACM0", "/dev/ttyUSB1"};
    // What each open does, in turn: a port name to hand out, or an error to throw.
    std::deque<std::function<PortPtr(const std::string&)>> opens;
    // Keyed by name, so a test can ask after the run for the very port that the entry point was
    // given.
    std::map<std::string, std::shared_ptr<NamedPort>> ports;
    std::string identifier;  // what remembered_name makes of a "ble" name
    // Usually set to throw or to raise an interrupt. It runs after the job has logged its line, so
    // the log shows that the job was reached even when it fails.
    std::function<void()> in_job;    // runs inside whichever job is called
    std::function<void()> in_choose;
    std::function<void()> in_load;
    // By default the update hands back the port it was given. Tests replace this to return another
    // port or none.
    std::function<PortPtr(const PortPtr&)> update_returns = [](const PortPtr& p) { return p; };
    bool macros_all_answered = true;

    // Makes the port on first use and returns the same one afterwards. The map lookup inserts an
    // empty pointer for a new name, which is then filled in.
    std::shared_ptr<NamedPort> port(const std::string& name) {
        auto& p = ports[name];
        if (!p) p = std::make_shared<NamedPort>(name, log);
        return p;
    }

    // The lambdas capture this and read the fields when they are called, so the World must stay in
    // place and outlive the returned steps.
    EntrySteps steps() {
        EntrySteps s;
        s.notices_text = [this] {
            log.push_back("notices");
            return std::string("NOTICES\n");
        };
        s.run_ports = [this](bool verbose) {
            log.push_back(std::string("ports verbose=") + (verbose ? "1" : "0"));
            if (in_job) in_job();
            return 0;
        };
        s.load_config = [this] {
            log.push_back("load");
            if (in_load) in_load();
            return loaded;
        };
        // The log line carries just the port. The full settings are kept in saved for tests that
        // compare the other keys.
        s.save_config = [this](const Settings& cfg) {
            log.push_back("save port=" + cfg.value("port", std::string("?")));
            saved = cfg;
        };
        // The log line records both inputs: whether the user must be asked, and the port in the
        // settings, or "-" if they hold none. If in_choose throws, no name is used up.
        s.choose_port = [this](const Settings& cfg, bool always_ask) {
            log.push_back(std::string("choose ask=") + (always_ask ? "1" : "0") +
                          " remembered=" + cfg.value("port", std::string("-")));
            if (in_choose) in_choose();
            std::string name = chosen.front();
            chosen.pop_front();
            return name;
        };
        // With no file there is no package, and the log shows "-". Otherwise the file name becomes
        // the label, which run_update logs later, so a test can follow the package from the check
        // to the job.
        s.check_update_package = [this](const std::optional<std::string>& file) -> std::optional<Package> {
            log.push_back("check package " + file.value_or("-"));
            if (!file) return std::nullopt;
            return Package{"bytes", *file};
        };
        s.check_macro_file = [this](const std::string& file) { log.push_back("check macros " + file); };
        s.open_port = [this](const std::string& name, double wait) -> PortPtr {
            // The cast drops the decimals: a wait of 10.0 is logged as "wait=10" rather than
            // "wait=10.000000".
            log.push_back("open " + name + " wait=" + std::to_string(static_cast<int>(wait)));
            if (!opens.empty()) {
                // Copied out and removed before the call, because the call may throw. The next
                // open then gets the next entry instead of the same failure again.
                auto f = opens.front();
                opens.pop_front();
                return f(name);
            }
            return port(name);
        };
        s.stdin_is_terminal = [this] { return terminal; };
        // Models a connection whose saved name is more exact than the chosen one: "ble" becomes
        // "ble:" plus the identifier. Other names, and "ble" without an identifier, stay as they
        // are.
        s.remembered_name = [this](const std::string& name, const Port&) {
            return name == "ble" && !identifier.empty() ? "ble:" + identifier : name;
        };
        // Logs the port in cfg next to the name, which shows that the settings had been updated
        // before the job began.
        s.run_update = [this](const PortPtr& ser, const std::string& name, const std::optional<Package>& pkg,
                              bool verbose, Settings& cfg) {
            log.push_back("update " + name + " package=" + (pkg ? pkg->label : "-") + " verbose=" +
                          (verbose ? "1" : "0") + " cfg.port=" + cfg.value("port", std::string("?")));
            if (in_job) in_job();
            return update_returns(ser);
        };
        s.run_type = [this](Port&, const std::string& file) {
            log.push_back("type " + file);
            if (in_job) in_job();
        };
        s.run_macros_save = [this](Port&, const std::string& file) {
            log.push_back("macros-save " + file);
            if (in_job) in_job();
        };
        // The result says whether the adapter answered everything; false has to end up as exit
        // status 1 without an exception.
        s.run_macros_load = [this](Port&, const std::string& file, bool clear) {
            log.push_back("macros-load " + file + (clear ? " clear" : ""));
            if (in_job) in_job();
            return macros_all_answered;
        };
        s.run_console = [this](const std::string& name, const PortPtr&) {
            log.push_back("console " + name);
            if (in_job) in_job();
        };
        return s;
    }
};

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the entry point through the exit path, as the program does.
Outcome run(World& w, std::vector<std::string> args) {
    std::vector<const char*> argv{"Velkor-Console"};
    for (const auto& a : args) argv.push_back(a.c_str());
    EntrySteps steps = w.steps();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // exit_status_of turns an exception from entry_main into a status and a message, so control
    // comes back here and the captures below are ended even in tests where a step throws.
    int status =
        exit_status_of([&] { return entry_main(static_cast<int>(argv.size()), argv.data(), steps); });
    Outcome r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return r;
}

// The text is captured by value because the returned function is called long after this one has
// returned.
std::function<PortPtr(const std::string&)> fails_with(std::string text) {
    return [text](const std::string&) -> PortPtr { throw UserError(text); };
}

class Entry : public testing::Test {
protected:
    void SetUp() override {
        // The handler has to be in place before a test raises an interrupt. Taking the interrupt
        // afterwards clears one left pending, which would otherwise end the next run early.
        install_interrupt_handler();
        take_interrupt();
        unset_env("VELKOR_UPDATE_URL");
    }
    // Repeats the clean-up so that a test which fails midway leaves neither a pending interrupt
    // nor the variable to the tests after it.
    void TearDown() override {
        take_interrupt();
        unset_env("VELKOR_UPDATE_URL");
    }
};

// The order carries rules. A package or macro file is checked before the port is opened, so a bad
// file is found without connecting. The settings are saved only after the open succeeded. With
// --port the choice is skipped. The console's log has no close after it: the entry point closes
// the port for the other commands only.
TEST_F(Entry, EachCommandChoosesChecksOpensRemembersRunsAndClosesInThatOrder) {
    struct Case {
        std::vector<std::string> args;
        Log expected;
    } cases[] = {
        {{},
         {"load", "choose ask=0 remembered=/dev/ttyACM0", "open /dev/ttyACM0 wait=10", "save port=/dev/ttyACM0",
          "console /dev/ttyACM0"}},
        {{"--choose", "console"},
         {"load", "choose ask=1 remembered=/dev/ttyACM0", "open /dev/ttyACM0 wait=10", "save port=/dev/ttyACM0",
          "console /dev/ttyACM0"}},
        {{"update", "fw.vfw", "-v"},
         {"load", "choose ask=0 remembered=/dev/ttyACM0", "check package fw.vfw", "open /dev/ttyACM0 wait=10",
          "save port=/dev/ttyACM0", "update /dev/ttyACM0 package=fw.vfw verbose=1 cfg.port=/dev/ttyACM0",
          "close /dev/ttyACM0"}},
        {{"update"},
         {"load", "choose ask=0 remembered=/dev/ttyACM0", "check package -", "open /dev/ttyACM0 wait=10",
          "save port=/dev/ttyACM0", "update /dev/ttyACM0 package=- verbose=0 cfg.port=/dev/ttyACM0",
          "close /dev/ttyACM0"}},
        {{"type", "t.txt", "--port", "COM9"},
         {"load", "open COM9 wait=10", "save port=COM9", "type t.txt", "close COM9"}},
        {{"macros-save", "m.txt"},
         {"load", "choose ask=0 remembered=/dev/ttyACM0", "open /dev/ttyACM0 wait=10", "save port=/dev/ttyACM0",
          "macros-save m.txt", "close /dev/ttyACM0"}},
        {{"macros-load", "m.txt", "--clear"},
         {"load", "choose ask=0 remembered=/dev/ttyACM0", "check macros m.txt", "open /dev/ttyACM0 wait=10",
          "save port=/dev/ttyACM0", "macros-load m.txt clear", "close /dev/ttyACM0"}},
    };
    for (const auto& c : cases) {
        World w;
        Outcome r = run(w, c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(w.log, c.expected) << label;
        // The replaced steps print nothing, so any text here would come from the entry point
        // itself.
        EXPECT_EQ(r.out + r.err, "") << label;
    }
}

// An update may give back a different port from the one it received. The entry point closes what
// it gets back and leaves the first port alone.
TEST_F(Entry, UpdateClosesThePortTheInstallationHandsBack) {
    {
        World w;
        w.update_returns = [&w](const PortPtr&) -> PortPtr { return w.port("reopened"); };
        EXPECT_EQ(run(w, {"update", "fw.vfw"}).status, 0);
        EXPECT_EQ(w.log.back(), "close reopened");
        EXPECT_FALSE(w.port("/dev/ttyACM0")->closed());
    }
    {
        World w;  // the adapter did not come back: nothing to close
        w.update_returns = [](const PortPtr&) -> PortPtr { return nullptr; };
        EXPECT_EQ(run(w, {"update"}).status, 0);
        EXPECT_EQ(w.log.back(), "update /dev/ttyACM0 package=- verbose=0 cfg.port=/dev/ttyACM0");
        EXPECT_FALSE(w.port("/dev/ttyACM0")->closed());
    }
}

// The job returned normally, so the port is closed as after a success; only the status differs.
TEST_F(Entry, AMacroLoadTheAdapterStoppedAnsweringEndsWithStatusOneAfterClosing) {
    World w;
    w.macros_all_answered = false;
    Outcome r = run(w, {"macros-load", "m.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(w.log.back(), "close /dev/ttyACM0");
    EXPECT_EQ(r.out + r.err, "");  // the load's own lines said what happened
}

TEST_F(Entry, RemembersTheOpenedConnectionKeepingEveryOtherKey) {
    World w;
    // There is no "port" key here, so saving has to add one.
    w.loaded = Settings::parse(R"({"zeta": [1, {"x": null}], "update_url": "u"})");
    w.chosen = {"ble"};
    w.identifier = "D8:3A:DD:01:02:03";
    Outcome r = run(w, {"update"});
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(w.saved);
    // Compared as text to check the order of the keys too: the loaded ones stay where they were
    // and the new port goes last. Sorting by name would put "port" first.
    EXPECT_EQ(w.saved->dump(), R"({"zeta":[1,{"x":null}],"update_url":"u","port":"ble:D8:3A:DD:01:02:03"})");
    // The job works with the remembered name.
    EXPECT_NE(std::find(w.log.begin(), w.log.end(),
                        "update ble:D8:3A:DD:01:02:03 package=- verbose=0 cfg.port=ble:D8:3A:DD:01:02:03"),
              w.log.end());

    // Saved again even when nothing changed.
    World same;
    EXPECT_EQ(run(same, {}).status, 0);
    ASSERT_TRUE(same.saved);
    EXPECT_EQ(*same.saved, same.loaded);
}

// The second choice is made with ask=1, so the remembered port that just failed is not simply
// taken again. The settings still name /dev/ttyACM0 at that point, because nothing is saved until
// /dev/ttyUSB1 opens.
TEST_F(Entry, AFailedOpenAtATerminalGetsOneSecondChance) {
    World w;
    w.opens = {fails_with("Can't open /dev/ttyACM0: busy"),
               [&w](const std::string& name) -> PortPtr { return w.port(name); }};
    Outcome r = run(w, {"type", "t.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Can't open /dev/ttyACM0: busy\nChoose another connection (Ctrl+C quits):\n");
    EXPECT_EQ(w.log, (Log{"load", "choose ask=0 remembered=/dev/ttyACM0", "open /dev/ttyACM0 wait=10",
                          "choose ask=1 remembered=/dev/ttyACM0", "open /dev/ttyUSB1 wait=10",
                          "save port=/dev/ttyUSB1", "type t.txt", "close /dev/ttyUSB1"}));
}

TEST_F(Entry, TheSecondChanceComesOnceAndOnlyWithoutPortAtATerminal) {
    {
        World w;  // both fail: the second error ends the run
        // The first message has two lines and must be printed whole before the invitation. The
        // second is printed without an invitation, and the run ends with status 1.
        w.opens = {fails_with("Can't open A:\nfirst"), fails_with("Can't open B: second")};
        Outcome r = run(w, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Can't open A:\nfirst\nChoose another connection (Ctrl+C quits):\nCan't open B: second\n");
        EXPECT_EQ(r.err, "");
        // Counts the log lines that start with "open", which is the number of attempts.
        EXPECT_EQ(std::count_if(w.log.begin(), w.log.end(), [](auto& l) { return l.rfind("open", 0) == 0; }), 2);
        EXPECT_FALSE(w.saved);
    }
    // Each turn removes one condition for the second chance: first --port is given at a terminal,
    // then there is no --port but no terminal either. Both must stop after a single open.
    for (bool with_port : {true, false}) {
        World w;
        w.terminal = with_port;  // --port at a terminal, or no terminal at all
        w.opens = {fails_with("Can't open X: gone")};
        std::vector<std::string> args{"macros-save", "m.txt"};
        if (with_port) args.insert(args.end(), {"-p", "X"});
        Outcome r = run(w, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Can't open X: gone\n");
        EXPECT_EQ(std::count_if(w.log.begin(), w.log.end(), [](auto& l) { return l.rfind("open", 0) == 0; }), 1);
        EXPECT_FALSE(w.saved);
    }
    {
        World w;  // an error that is not the user error gets no second chance
        // Only a UserError leads to the second chance. A PortError passes through to the exit
        // path, which reports it on the error stream with its type name.
        w.opens = {[](const std::string&) -> PortPtr { throw PortError("device vanished"); }};
        Outcome r = run(w, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("\n  PortError: device vanished"), std::string::npos) << r.err;
        EXPECT_EQ(w.log.back(), "open /dev/ttyACM0 wait=10");
    }
}

// The check sits after the choice and before the open. With --port there is no choice either, so
// the log holds just the load.
TEST_F(Entry, TheConsoleWithoutATerminalEndsBeforeConnecting) {
    const std::string needs = "The console needs a terminal; to send a file to the adapter, use: "
                              "Velkor-Console type FILE\n";
    struct Case {
        std::vector<std::string> args;
        Log before;  // the steps before the check
    } cases[] = {
        {{}, {"load", "choose ask=0 remembered=/dev/ttyACM0"}},
        {{"console", "--port", "COM9"}, {"load"}},
    };
    for (const auto& c : cases) {
        World w;
        w.terminal = false;
        Outcome r = run(w, c.args);
        const std::string label = testing::PrintToString(c.args);
        // An ordinary condition rather than a preprocessor one, so both branches are compiled on
        // each platform.
        if (WINDOWS) {
            // The Windows console reads the console window's keys, whatever
            // standard input is.
            EXPECT_EQ(r.status, 0) << label;
            EXPECT_EQ(w.log.back().rfind("console ", 0), 0u) << label;
            continue;
        }
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, needs) << label;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_EQ(w.log, c.before) << label << ": nothing opened, nothing remembered";
        EXPECT_FALSE(w.saved) << label;
    }
    // The one-shot commands need no terminal.
    World w;
    w.terminal = false;
    Outcome r = run(w, {"type", "t.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(w.log.back(), "close /dev/ttyACM0");
}

// A port is closed only when its job returns. The cases also fix where each failure is told: a
// UserError's text goes to standard output, an interrupt leaves an empty line there, and other
// errors go to the error stream with their type name.
TEST_F(Entry, AfterAFailureThePortIsDroppedNotClosed) {
    struct Case {
        std::function<void()> fault;
        int status;
        std::string out;
        std::string err_part;
    } cases[] = {
        {[] { throw UserError("That file is 70 KB.\nUse the USB cable."); }, 1,
         "That file is 70 KB.\nUse the USB cable.\n", ""},
        {[] { throw Interrupted(); }, 1, "\n", ""},
        {[] { throw PortError("device reports readiness to read but returned no data"); }, 1, "",
         "\n  PortError: device reports readiness"},
        {[] { throw EndOfInput(); }, 1, "", "\n  EndOfInput: end of input"},
    };
    for (const auto& c : cases) {
        for (std::string command : {"type", "macros-save", "macros-load"}) {
            World w;
            w.in_job = c.fault;
            Outcome r = run(w, {command, "f.txt"});
            EXPECT_EQ(r.status, c.status) << command << c.out;
            EXPECT_EQ(r.out, c.out) << command;
            if (c.err_part.empty()) {
                EXPECT_EQ(r.err, "") << command;
            } else {
                EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
            }
            // Looks up the port the job was given; a close by the entry point would have marked
            // it.
            EXPECT_FALSE(w.port("/dev/ttyACM0")->closed()) << command;
        }
    }
}

TEST_F(Entry, AnInterruptWhileConnectingEndsWithAnEmptyLineAndStatus1) {
    World w;
    w.in_choose = [] {
        // Raising only sets the interrupt pending. The check right after it throws, as a step that
        // watches for Ctrl+C while it waits would do.
        raise_interrupt();
        check_interrupt();
    };
    Outcome r = run(w, {"update", "fw.vfw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(w.log.back(), "choose ask=0 remembered=/dev/ttyACM0");
}

TEST_F(Entry, CtrlCDuringAnOpenThatNothingInterruptsEndsAsWhileConnecting) {
    // The device's own open call is not cut short: Ctrl+C is pending when it
    // returns, and the command (the console above all, whose raw mode would
    // make it a key for the adapter) must not start.
    for (std::string command : {"console", "type", "update"}) {
        World w;
        w.opens.push_back([&w](const std::string& name) -> PortPtr {
            // The open still succeeds and returns its port, so only a check by the entry point
            // between the open and the save can stop the run.
            raise_interrupt();
            return w.port(name);
        });
        std::vector<std::string> args{command};
        // Without a file name, type would end as a usage error with status 2 before any open.
        if (command == "type") args.push_back("t.txt");
        Outcome r = run(w, args);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "\n") << command;
        EXPECT_EQ(r.err, "") << command;
        EXPECT_EQ(w.log.back().rfind("open /dev/ttyACM0", 0), 0u) << command << ": " << w.log.back();
        EXPECT_FALSE(w.saved) << command;
        // The interrupt must be used up as well as noticed, or it would still be pending for
        // whatever runs next.
        EXPECT_FALSE(interrupt_pending()) << command;
    }
}

// 130 is the shell convention for a program ended by Ctrl+C: 128 plus signal number 2. Before the
// choice an interrupt ends the run this way, with a message on the error stream; from the choice
// onwards it gives an empty line and status 1.
TEST_F(Entry, AnInterruptBeforeTheConnectionIsChosenEndsWith130) {
    struct Case {
        std::vector<std::string> args;
        bool during_load;
    } cases[] = {
        // Thrown while the settings load, and pending when the load returns.
        {{}, true},
        {{}, false},
        {{"ports"}, true},
        {{"ports"}, false},
    };
    for (const auto& c : cases) {
        World w;
        auto interrupt = [&c] {
            raise_interrupt();
            // Thrown from inside the step in one case; in the other it is left pending, and the
            // entry point has to notice it once the step has returned.
            if (c.during_load) check_interrupt();
        };
        w.in_load = interrupt;
        // ports does not load the settings, so in_load would not run for it. The interrupt has to
        // come from the job itself.
        if (c.args == std::vector<std::string>{"ports"}) w.in_job = interrupt;
        Outcome r = run(w, c.args);
        std::string label = testing::PrintToString(c.args) + (c.during_load ? " thrown" : " pending");
        EXPECT_EQ(r.status, 130) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_NE(r.err.find("Ctrl+C"), std::string::npos) << label << r.err;
        EXPECT_FALSE(std::count(w.log.begin(), w.log.end(), "choose ask=0 remembered=/dev/ttyACM0")) << label;
    }
}

// --notices wins over whatever else is on the line, even over a type command without its file.
// Usage errors end with status 2 before any step runs, which is why their logs are empty.
TEST_F(Entry, NoticesPortsAndUsageErrorsNeverTouchTheSettings) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        Log log;
    } cases[] = {
        {{"--notices"}, 0, "NOTICES\n", {"notices"}},
        {{"type", "--notices"}, 0, "NOTICES\n", {"notices"}},
        {{"--notices", "ports", "-p", "X", "--update-url", "https://x/"}, 0, "NOTICES\n", {"notices"}},
        {{"--notices", "update", "--choose"}, 0, "NOTICES\n", {"notices"}},
        {{"ports"}, 0, "", {"ports verbose=0"}},
        {{"ports", "-v", "--port", "X", "--update-url", "https://x/"}, 0, "", {"ports verbose=1"}},
        {{"type"}, 2, "", {}},
        {{"macros-save", ""}, 2, "", {}},
        {{"macros-load", "--update-url", "https://x/"}, 2, "", {}},
        {{"bogus"}, 2, "", {}},
        {{"--help"}, 0, "", {}},
    };
    for (const auto& c : cases) {
        World w;
        Outcome r = run(w, c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        // The help text is long and belongs to the argument parser, so only its status and the
        // absence of steps are checked.
        if (c.args != std::vector<std::string>{"--help"}) {
            EXPECT_EQ(r.out, c.out) << label;
        }
        EXPECT_EQ(w.log, c.log) << label;
        EXPECT_FALSE(w.saved) << label;
        // These runs may carry --update-url, but they do not update, so the address must not reach
        // the environment.
        if (c.args[0] == "ports" || c.args[0] == "--notices") {
            EXPECT_FALSE(get_env("VELKOR_UPDATE_URL")) << label;
        }
    }
}

TEST_F(Entry, CommandsThatNeedAFileSaySoAsAUsageError) {
    for (std::string command : {"type", "macros-save", "macros-load"}) {
        // An empty name counts as a missing one: both give the same usage text and the same error
        // line.
        for (bool empty : {false, true}) {
            World w;
            std::vector<std::string> args{command};
            if (empty) args.push_back("");
            Outcome r = run(w, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(r.err.rfind("usage: Velkor-Console [-h]", 0) == 0) << r.err;
            EXPECT_TRUE(r.err.ends_with("\nVelkor-Console: error: " + command + " needs a file\n")) << r.err;
            EXPECT_TRUE(w.log.empty());
        }
    }
}

TEST_F(Entry, UpdateUrlGoesIntoTheEnvironmentOnlyWhenNotEmpty) {
    World w;
    EXPECT_EQ(run(w, {"update", "--update-url", "https://mirror.example.org/list.json"}).status, 0);
    EXPECT_EQ(get_env("VELKOR_UPDATE_URL"), "https://mirror.example.org/list.json");

    // An empty --update-url must leave an earlier value in place; it neither clears nor replaces
    // it.
    set_env("VELKOR_UPDATE_URL", "from-before");
    World empty;
    EXPECT_EQ(run(empty, {"update", "--update-url", ""}).status, 0);
    EXPECT_EQ(get_env("VELKOR_UPDATE_URL"), "from-before");
}

TEST_F(Entry, AnErrorFromPortsIsUnexpectedEvenAUserError) {
    // `ports` runs before the handler of the connecting commands: whatever it
    // raises ends the program with a trace, never as a message on stdout.
    struct Case {
        std::function<void()> fault;
        std::string trace;
    } cases[] = {
        {[] { throw UserError("not expected here"); }, "  UserError: not expected here\n"},
        {[] { throw PortError("listing failed"); }, "  PortError: listing failed\n"},
    };
    for (const auto& c : cases) {
        World w;
        w.in_job = c.fault;
        Outcome r = run(w, {"ports"});
        EXPECT_EQ(r.status, 1) << c.trace;
        EXPECT_EQ(r.out, "") << c.trace;
        // Compared in full, unlike the partial matches elsewhere: the heading, then the type name
        // and the message on an indented line.
        EXPECT_EQ(r.err, "Velkor-Console stopped on an unexpected error:\n" + c.trace);
        EXPECT_EQ(w.log, Log{"ports verbose=0"});
    }
}

}  // namespace
}  // namespace velkor
