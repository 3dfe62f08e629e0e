/*
 * Runs open_port with scripted steps in place of real devices, then checks the hint texts and the
 * search for other copies with made-up process lists. A Script says what each open or listing
 * gives and records the attempts; run_open calls open_port with its steps and gathers the port,
 * the printed text, the error and the time taken. The tests compare these with the expected
 * retries, pauses and wording. The pauses are real, so the tests that retry take seconds and check
 * times within bounds. A few checks ask the running system itself, and these accept whatever
 * holders or copies it happens to have.
 */
#include "core/open_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/open_port_detail.h"
#include "core/ble_link.h"
#include "support/fake_port.h"

namespace velkor {
namespace {

using test::FakePort;

// Steps that never reach a device: the test says what each attempt gives.
struct Script {
    // What the listing step returns; open_port looks the name up here to decide whether the
    // progress line mentions Bluetooth.
    std::vector<ConnectionChoice> listing;
    std::vector<double> attempts;  // when each open was tried (mono_now)
    // Raised before list_fails runs, so a listing that throws is counted as well, and the first
    // call is number 1.
    int list_calls = 0;
    // Left alone, a script fails each open with a PortError, the kind that is tried again until
    // the wait has passed.
    std::function<PortPtr(int attempt)> serial = [](int) -> PortPtr { throw PortError("no such device"); };
    std::function<void(int call)> list_fails = [](int) {};
    std::function<std::shared_ptr<BleLinkPort>(int attempt)> ble = [](int) -> std::shared_ptr<BleLinkPort> {
        throw PortError("No Velkor Adapter found");
    };

    // The steps keep a pointer to this Script, so it must stay in place and outlive them. The test
    // reads the counts from the same object afterwards.
    OpenSteps steps() {
        OpenSteps s;
        s.serial = [this](const std::string&) {
            // Noted before the open is tried, since that may throw: failed attempts count too, and
            // the size after the push is the attempt's number, starting at 1.
            attempts.push_back(mono_now());
            return serial(int(attempts.size()));
        };
        // Low Energy opens go into the same list as serial ones, so the retry checks read alike
        // for both.
        s.ble = [this](const std::string&, bool) {
            attempts.push_back(mono_now());
            return ble(int(attempts.size()));
        };
        s.list = [this] {
            list_fails(++list_calls);
            return listing;
        };
        // Echoes its arguments, so the expected errors show exactly what open_port passed on: COM7
        // with "no such device" gives "<hint COM7|no such device>" after a blank line.
        s.hint = [](const std::string& name, const std::string& text) { return "\n\n<hint " + name + "|" + text + ">"; };
        return s;
    }
};

// Runs open_port and gives back what it printed and the user error's text
// (empty when it returned a port).
struct Outcome {
    // Stays null when the open ended in a user error.
    PortPtr port;
    std::string printed;
    std::string error;
    // The whole time spent in open_port, its pauses between attempts included.
    double seconds = 0;
};

// Only a UserError becomes part of the outcome. Any other error goes on to the test, which can
// then check that open_port let it through unchanged.
Outcome run_open(const std::string& name, double wait, bool quiet, const OpenSteps& steps) {
    Outcome o;
    const double start = mono_now();
    // GoogleTest allows one capture of stdout at a time, so each way out of this function has to
    // end it.
    testing::internal::CaptureStdout();
    try {
        o.port = open_port(name, wait, quiet, steps);
    } catch (const UserError& e) {
        o.error = e.what();
    } catch (...) {
        // Ends the capture before the error leaves; otherwise the next CaptureStdout would stop
        // the test program. The text itself is lost with the outcome.
        o.printed = testing::internal::GetCapturedStdout();
        throw;
    }
    o.printed = testing::internal::GetCapturedStdout();
    o.seconds = mono_now() - start;
    return o;
}

TEST(OpenPort, WaitZeroMakesOneAttemptAndReportsTheErrorAsItCame) {
    struct Case {
        std::function<PortPtr(int)> fail;
        // The reason expected in the message. For the system error it is taken from an equal
        // error's what(), because the wording of ENOENT belongs to the platform.
        std::string text;
    } cases[] = {
        {[](int) -> PortPtr { throw PortError("could not open port /dev/ttyACM7: busy"); },
         "could not open port /dev/ttyACM7: busy"},
        {[](int) -> PortPtr { throw PortTimeoutError("Write timeout"); }, "Write timeout"},
        {[](int) -> PortPtr { throw std::system_error(ENOENT, std::generic_category(), "open /dev/ttyACM7"); },
         std::system_error(ENOENT, std::generic_category(), "open /dev/ttyACM7").what()},
        {[](int) -> PortPtr { throw PortError(""); }, ""},
    };
    for (auto& c : cases) {
        Script script;
        script.serial = c.fail;
        Outcome o = run_open("/dev/ttyACM7", 0.0, false, script.steps());
        EXPECT_EQ(script.attempts.size(), 1u);
        EXPECT_LT(o.seconds, 1.0);
        // The reason shows up twice, once in the message and once as what the hint step was given.
        // With the empty reason nothing stands between "Can't open /dev/ttyACM7: " and the blank
        // line.
        EXPECT_EQ(o.error, "Can't open /dev/ttyACM7: " + c.text + "\n\n<hint /dev/ttyACM7|" + c.text + ">");
        EXPECT_EQ(o.printed, "Connecting to /dev/ttyACM7...\r\n");
    }
}

// With a wait of 3 s and pauses of about 2 s, the attempts fall near 0, 2 and 4 s. The one at 2 s
// is still before the deadline, so another pause follows; the one at 4 s is past it and its error
// is reported.
TEST(OpenPort, KeepsTryingAboutEveryTwoSecondsUntilTheWaitHasPassed) {
    Script script;
    script.listing = {{2, "COM7", "Bluetooth to Velkor Adapter (00:11:22:33:44:55)"}};
    const double start = mono_now();
    Outcome o = run_open("COM7", 3.0, false, script.steps());
    EXPECT_EQ(o.error, "Can't open COM7: no such device\n\n<hint COM7|no such device>");
    EXPECT_EQ(o.printed, "Connecting to COM7 (Bluetooth can take a few seconds)...\r\n");
    // Once the progress line is out, later attempts go straight to the open without listing again.
    EXPECT_EQ(script.list_calls, 1);
    ASSERT_GE(script.attempts.size(), 2u);
    EXPECT_LT(script.attempts.front() - start, 1.5);  // sooner than a pause
    for (size_t i = 1; i < script.attempts.size(); ++i) {
        double gap = script.attempts[i] - script.attempts[i - 1];
        // A little under 2 s allows for timer rounding; the upper bound allows for a busy machine.
        EXPECT_GT(gap, 1.9);
        EXPECT_LT(gap, 4.0);
    }
    // Every attempt but the last failed before the deadline; the last after it,
    // and the error followed it without a further pause.
    for (size_t i = 0; i + 1 < script.attempts.size(); ++i) EXPECT_LT(script.attempts[i] - start, 3.0);
    EXPECT_GE(script.attempts.back() - start, 3.0);
    // The time left after the last attempt. Another pause of about 2 s would not fit under this
    // bound.
    EXPECT_LT(o.seconds - (script.attempts.back() - start), 1.5);
}

TEST(OpenPort, ReturnsTheDeviceOnceItAppearsWithDtrRaised) {
    Script script;
    auto port = std::make_shared<FakePort>();
    script.serial = [&](int attempt) -> PortPtr {
        // The first two attempts fail and the third gets the port, so two pauses of about 2 s come
        // to roughly 4 s, which the bounds of 3.8 and 8 s below enclose.
        if (attempt < 3) throw std::system_error(ENOENT, std::generic_category(), "open");
        return port;
    };
    Outcome o = run_open("/dev/ttyACM0", 10.0, false, script.steps());
    EXPECT_EQ(o.error, "");
    // Compares pointers: the caller gets the very object the serial step returned, not a wrapper
    // around it.
    EXPECT_EQ(o.port, port);
    EXPECT_TRUE(port->dtr());
    EXPECT_FALSE(port->closed());
    EXPECT_EQ(script.attempts.size(), 3u);
    EXPECT_GT(o.seconds, 3.8);
    EXPECT_LT(o.seconds, 8.0);
    EXPECT_EQ(o.printed, "Connecting to /dev/ttyACM0...\r\n");
}

TEST(OpenPort, TheProgressLineDependsOnTheNameAndItsListedText) {
    // COM8 has only a lower-case "bluetooth", which does not bring the Bluetooth note. COM7 is
    // listed twice, and its first text, "USB cable", rules out the note that the second would
    // bring. COM1 gets the note although its leading number is negative.
    const std::vector<ConnectionChoice> listing = {
        {0, "COM8", "Standard bluetooth link"},
        {2, "COM7", "USB cable"},
        {2, "COM7", "Bluetooth to Velkor Adapter (00:11:22:33:44:55)"},
        {1, "/dev/rfcomm0", "Bluetooth (rfcomm)"},
        {-1, "COM1", "Bluetooth, incoming (not this one)"},
    };
    // Lower-case "socket:" and "loop:" names print no line, but "SOCKET:" and "Loop:" do. Listed
    // names are compared with case as well, so "com7" finds no entry and gets the plain line.
    struct Case {
        std::string name;
        bool quiet;
        std::string line;  // without its CR LF; empty: no line
    } cases[] = {
        {"socket://localhost:7", false, ""},
        {"loop://", false, ""},
        {"socket:", false, ""},
        {"SOCKET://localhost:7", false, "Connecting to SOCKET://localhost:7..."},
        {"Loop://", false, "Connecting to Loop://..."},
        {"/dev/rfcomm0", false, "Connecting to /dev/rfcomm0 (Bluetooth can take a few seconds)..."},
        {"COM1", false, "Connecting to COM1 (Bluetooth can take a few seconds)..."},
        {"COM8", false, "Connecting to COM8..."},
        {"COM7", false, "Connecting to COM7..."},  // the first entry of that name decides
        {"com7", false, "Connecting to com7..."},
        {"/dev/typed-path", false, "Connecting to /dev/typed-path..."},
        {"/dev/rfcomm0", true, ""},
    };
    for (const auto& c : cases) {
        Script script;
        script.listing = listing;
        // With no wait and the default serial step, each case makes one failing attempt, so only
        // the line and the listing count differ.
        Outcome o = run_open(c.name, 0.0, c.quiet, script.steps());
        EXPECT_EQ(o.printed, c.line.empty() ? "" : c.line + "\r\n") << c.name;
        // The listing serves only the progress line, so a quiet open or a URL name does not ask
        // for it.
        EXPECT_EQ(script.list_calls, c.line.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(o.error, "Can't open " + c.name + ": no such device\n\n<hint " + c.name + "|no such device>");
    }
}

TEST(OpenPort, LowEnergyNamesWithoutSupportFailAtOnceWithTheMissingSupportError) {
    for (const std::string name : {"ble", "BLE", "ble:", "Ble:AA:BB:CC:DD:EE:FF", "bLe: "}) {
        for (bool quiet : {false, true}) {
            // Starts from the real steps and replaces the serial and listing ones with traps: a
            // Low Energy name that reaches either fails the test.
            OpenSteps steps = default_open_steps();
            steps.serial = [](const std::string& n) -> PortPtr {
                ADD_FAILURE() << "serial open of " << n;
                throw PortError("x");
            };
            steps.list = [] {
                ADD_FAILURE() << "listing for a Low Energy name";
                return std::vector<ConnectionChoice>{};
            };
            // Tried at most once: no pause and second try within the 60 s wait.
            int tries = 0;
            // The capture copies the real step before the assignment replaces it. Reading
            // steps.ble inside the body instead would make the lambda call itself without end.
            steps.ble = [&tries, real = steps.ble](const std::string& n, bool q) {
                ++tries;
                return real(n, q);
            };
            Outcome o = run_open(name, 60.0, quiet, steps);
            EXPECT_EQ(o.error, ble_missing_text()) << name;
            // At most once rather than exactly once: open_port may report the lack of support
            // without calling the step at all.
            EXPECT_LE(tries, 1) << name;
            EXPECT_EQ(o.printed, quiet ? "" : "Looking for the adapter over Bluetooth Low Energy...\r\n") << name;
        }
    }
    // Names that only look alike are serial names.
    for (const std::string name : {" ble", "ble ", "blend", "/dev/ble", "ble-adapter"}) {
        Script script;
        run_open(name, 0.0, true, script.steps());
        EXPECT_EQ(script.attempts.size(), 1u) << name;
    }
}

TEST(OpenPort, LowEnergyPortErrorIsRetriedLikeASerialOne) {
    Script script;
    Outcome o = run_open("ble:AA:BB", 1.0, false, script.steps());
    EXPECT_EQ(o.error, "Can't open ble:AA:BB: No Velkor Adapter found\n\n<hint ble:AA:BB|No Velkor Adapter found>");
    EXPECT_EQ(o.printed, "Looking for the adapter over Bluetooth Low Energy...\r\n");
    // The first attempt fails well within the 1 s wait and is followed by a pause of about 2 s.
    // The second is then past the deadline, so there is no third.
    ASSERT_EQ(script.attempts.size(), 2u);
    EXPECT_GT(script.attempts[1] - script.attempts[0], 1.9);
    EXPECT_LT(script.attempts[1] - script.attempts[0], 4.0);
}

TEST(OpenPort, OtherErrorsPassAtOnceUnwrapped) {
    Script script;
    // Neither a port error nor a system error, so waiting cannot help: it must come out as the
    // same type, with no "Can't open" and no hint, despite the 10 s wait.
    script.serial = [](int) -> PortPtr { throw std::invalid_argument("unknown URL form: spam://x"); };
    try {
        run_open("spam://x", 10.0, false, script.steps());
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown URL form: spam://x");
    }
    EXPECT_EQ(script.attempts.size(), 1u);

    Script user;
    // A UserError already holds text meant for the user. run_open catches it, so the text must
    // match without open_port's usual wording around it.
    user.serial = [](int) -> PortPtr { throw UserError("told as it is"); };
    Outcome o = run_open("COM3", 10.0, false, user.steps());
    EXPECT_EQ(o.error, "told as it is");
    // Rules out even one pause between attempts.
    EXPECT_LT(o.seconds, 1.0);

    Script ble;
    // The same rule holds for the Low Energy step: an error of another kind ends the open at the
    // first attempt.
    ble.ble = [](int) -> std::shared_ptr<BleLinkPort> { throw std::runtime_error("event loop broke"); };
    EXPECT_THROW(run_open("ble", 10.0, true, ble.steps()), std::runtime_error);
    EXPECT_EQ(ble.attempts.size(), 1u);
}

// A port that opens well but answers set_dtr with an error of type E, so that one class covers
// each kind of refusal.
template <class E>
class DtrRefusingPort : public FakePort {
public:
    explicit DtrRefusingPort(E e) : e_(std::move(e)) {}
    // Throws a copy of type E, so the catcher sees the exact type and the stored error can be
    // thrown again.
    void set_dtr(bool) override { throw e_; }

private:
    E e_;
};

TEST(OpenPort, APortThatRefusesDtrIsUsedWithoutIt) {
    std::vector<PortPtr> ports = {
        std::make_shared<DtrRefusingPort<PortError>>(PortError("no DTR here")),
        std::make_shared<DtrRefusingPort<std::system_error>>(
            std::system_error(ENOTTY, std::generic_category(), "ioctl")),
        std::make_shared<DtrRefusingPort<std::invalid_argument>>(std::invalid_argument("not supported")),
    };
    // One port for each kind of refusal. The invalid_argument matters most: raised by the open
    // itself, such an error would end it at once, yet here the port must still be returned.
    for (const PortPtr& port : ports) {
        Script script;
        script.serial = [&](int) { return port; };
        // A socket name prints no progress line, so any output at all would show up as a failure.
        Outcome o = run_open("socket://localhost:9", 0.0, false, script.steps());
        EXPECT_EQ(o.port, port);
        EXPECT_EQ(o.printed, "");
        EXPECT_EQ(o.error, "");
    }
}

TEST(OpenPort, AFailedListingCountsAsAnAttemptAndTheLineIsTriedAgain) {
    Script at_once;
    // The listing comes before both the line and the open. When it fails, nothing is printed and
    // the device is not tried, but the error is reported like that of a failed open.
    at_once.list_fails = [](int) { throw PortError("listing failed"); };
    Outcome o = run_open("COM3", 0.0, false, at_once.steps());
    EXPECT_EQ(o.error, "Can't open COM3: listing failed\n\n<hint COM3|listing failed>");
    EXPECT_EQ(o.printed, "");
    EXPECT_TRUE(at_once.attempts.empty());

    Script later;
    later.listing = {{1, "COM3", "Bluetooth (rfcomm)"}};
    // Only the first listing fails. After the pause the second one works, the line is printed and
    // the open is tried once; that is past the 1 s deadline, so its error is final. Hence two
    // listings and one attempt.
    later.list_fails = [](int call) {
        if (call == 1) throw std::system_error(EIO, std::generic_category(), "sysfs");
    };
    Outcome o2 = run_open("COM3", 1.0, false, later.steps());
    EXPECT_EQ(o2.printed, "Connecting to COM3 (Bluetooth can take a few seconds)...\r\n");
    EXPECT_EQ(later.list_calls, 2);
    EXPECT_EQ(later.attempts.size(), 1u);
    EXPECT_EQ(o2.error, "Can't open COM3: no such device\n\n<hint COM3|no such device>");
}

TEST(OpenPort, CtrlCDuringThePauseEndsItAtOnce) {
    install_interrupt_handler();
    Script script;
    // Raises the interrupt 0.3 s in. The first attempt fails at once, so by then the main thread
    // is in the pause of about 2 s that follows.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        raise_interrupt();
    });
    const double start = mono_now();
    EXPECT_THROW(run_open("/dev/ttyACM0", 10.0, true, script.steps()), Interrupted);
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    later.join();
    EXPECT_LT(mono_now() - start, 5.0);  // long before the 10 s of the open's wait
    // The interrupt ends the open itself, not just the pause: no second attempt follows.
    EXPECT_EQ(script.attempts.size(), 1u);
}

TEST(OpenPort, RealOpenerWithAMissingDevice) {
    const std::string name = "/dev/velkor-test-no-such-device";
    const double start = mono_now();
    testing::internal::CaptureStdout();
    try {
        // Uses the default steps, so this goes through the real listing and the real serial open.
        open_port(name, 0.0);
        // Unlike FAIL, this does not return from the test, so the capture is still ended below.
        ADD_FAILURE() << "opened";
    } catch (const UserError& e) {
        const std::string text = e.what();
        const std::string head = "Can't open " + name + ": ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_GT(text.size(), head.size()) << "the reason is given";
        // A hint begins with a blank line, so finding none means that no hint was added.
        EXPECT_EQ(text.find("\n\n"), std::string::npos) << "no hint off Windows";
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connecting to " + name + "...\r\n");
    EXPECT_LT(mono_now() - start, 2.0);
}

TEST(PortInUseHint, OnWindowsForARefusedOpen) {
    // Counts the calls of the holder lookup, to show when the hint goes to the trouble of looking
    // at processes.
    int looked = 0;
    auto none = [&] {
        ++looked;
        return PortHolders{};
    };
    const std::string busy =
        "\n\nCOM5 is open in another program (a terminal such as PuTTY?), or Windows\n"
        "has not finished letting go of it after the last program closed.  Wait a\n"
        "few seconds and try again.  If it stays like this, turn Bluetooth off and on\n"
        "(Settings > Bluetooth & devices) and try again.";
    for (const std::string text : {"Access is denied.", "could not open port 'COM5': PermissionError(13, 'ACCESS IS DENIED.')",
                                   "Denied"}) {
        EXPECT_EQ(port_in_use_hint("COM5", text, false, none), "") << text;
        EXPECT_EQ(port_in_use_hint("COM5", text, true, none), busy) << text;
    }
    // Each of the three texts was tried twice. The calls with the Windows flag off return before
    // looking, so only the three with it on are counted.
    EXPECT_EQ(looked, 3) << "the processes are looked at only for the system's own refusal";
    EXPECT_EQ(port_in_use_hint("COM5", "The system cannot find the file specified.", true, none), "");
    // This is the wording for a locked device on other systems; with the Windows flag on it counts
    // as no refusal and brings no hint.
    EXPECT_EQ(port_in_use_hint("COM5", "could not open port COM5: in use by another program", true, none), "");
    EXPECT_EQ(looked, 3) << "and only for a refused open";

    // The first list holds copies of this program and the second other programs. A single known
    // copy replaces the general advice with its process number and name.
    auto one = [] { return PortHolders{{{4242, "Velkor-Console.exe"}}, {}}; };
    EXPECT_EQ(port_in_use_hint("COM5", "Access is denied.", true, one),
              "\n\nCOM5 is still held by another copy of this program (process 4242, Velkor-Console.exe).\n"
              "Close that copy, or end it in Task Manager (Details tab), then try again.");
    // With several copies all the process numbers are given, but only the first one's name.
    auto two = [] { return PortHolders{{{4242, "Velkor-Console.exe"}, {5150, "velkor-console-old.exe"}}, {}}; };
    EXPECT_EQ(port_in_use_hint("ble:AA", "access denied by the system", true, two),
              "\n\nble:AA is still held by another copy of this program (process 4242, 5150, Velkor-Console.exe).\n"
              "Close that copy, or end it in Task Manager (Details tab), then try again.");

    // This build's own hint. The running processes decide which of the two
    // paragraphs it is (other test programs may be running), so only its
    // beginning is fixed.
    const std::string own = port_in_use_hint("COM5", "Access is denied.");
    if (WINDOWS) {
        EXPECT_TRUE(own.rfind("\n\nCOM5 is still held by another copy of this program (process ", 0) == 0 ||
                    own == busy)
            << own;
    } else {
        // "Access is denied." is Windows wording, which brings no hint when the build's own flag
        // is off.
        EXPECT_EQ(own, "");
    }
}

TEST(PortInUseHint, ElsewhereForADeviceThatAnotherProgramHasLocked) {
    int looked = 0;
    auto none = [&] {
        ++looked;
        return PortHolders{};
    };
    const std::string locked = "could not open port /dev/ttyACM0: in use by another program";
    EXPECT_EQ(port_in_use_hint("/dev/ttyACM0", locked, false, none),
              "\n\n/dev/ttyACM0 is open in another program (a terminal such as screen or minicom?).\n"
              "Close that program, then try again.");
    // The lookup was made but found nobody, and so the text falls back on the general advice.
    EXPECT_EQ(looked, 1);
    for (const std::string text : {"could not open port /dev/ttyACM0: Permission denied",
                                   "could not open port /dev/ttyACM0: Device or resource busy",
                                   "could not open port /dev/ttyACM0: No such file or directory"}) {
        EXPECT_EQ(port_in_use_hint("/dev/ttyACM0", text, false, none), "") << text;
    }
    // Still one: a refusal for lack of rights, a busy device or an absent one says nothing of a
    // lock, so no search is made.
    EXPECT_EQ(looked, 1) << "the processes are looked at only for a locked device";

    auto one = [] { return PortHolders{{{4242, "Velkor-Console"}}, {}}; };
    EXPECT_EQ(port_in_use_hint("/dev/ttyACM0", locked, false, one),
              "\n\n/dev/ttyACM0 is still held by another copy of this program (process 4242, Velkor-Console).\n"
              "Close that copy, or end it (kill 4242), then try again.");
    // Here the numbers appear twice, joined by commas in the sentence and by spaces in the kill
    // command, which can then be typed as shown.
    auto two = [] { return PortHolders{{{4242, "Velkor-Console"}, {5150, "velkor-console-old"}}, {}}; };
    EXPECT_EQ(port_in_use_hint("/dev/rfcomm0", "could not open port /dev/rfcomm0: in use by another program", false,
                               two),
              "\n\n/dev/rfcomm0 is still held by another copy of this program (process 4242, 5150, Velkor-Console).\n"
              "Close that copy, or end it (kill 4242 5150), then try again.");

    // Another program is named, never offered for ending; a copy among the
    // holders is the one to close.
    struct Case {
        PortHolders holders;
        std::string hint;
    };
    // With no copy, each program is listed with its own number and name. The escape byte in the
    // second name must come out as the visible text \x1b, so that a process name cannot send
    // control codes to the terminal.
    const std::vector<Case> cases = {
        {{{}, {{777, "flock"}}},
         "\n\n/dev/ttyACM0 is held by another program (process 777, flock).\n"
         "Close that program, then try again."},
        {{{}, {{777, "flock"}, {778, "sl\x1bp"}}},
         "\n\n/dev/ttyACM0 is held by another program (process 777, flock; process 778, sl\\x1bp).\n"
         "Close that program, then try again."},
        {{{{4242, "Velkor-Console"}}, {{777, "flock"}}},
         "\n\n/dev/ttyACM0 is still held by another copy of this program (process 4242, Velkor-Console).\n"
         "Close that copy, or end it (kill 4242), then try again."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(port_in_use_hint("/dev/ttyACM0", locked, false, [&] { return c.holders; }), c.hint);
    }

    // This build's own hint: which paragraph depends on who holds the device here.
    const std::string own = port_in_use_hint("/dev/ttyACM0", locked);
    if (!WINDOWS) {
        // Three outcomes are possible here: a copy holds the device, another program does, or no
        // holder can be seen. The last gives the same text as the empty lookup.
        EXPECT_TRUE(own.rfind("\n\n/dev/ttyACM0 is still held by another copy of this program (process ", 0) == 0 ||
                    own.rfind("\n\n/dev/ttyACM0 is held by another program (process ", 0) == 0 ||
                    own == port_in_use_hint("/dev/ttyACM0", locked, false, none))
            << own;
    } else {
        // The locked-device wording brings no hint under the Windows flag, so nothing depends on
        // the running processes.
        EXPECT_EQ(own, "");
    }
}

TEST(OtherCopies, FindsCopiesByNameExceptOurselvesOurParentAndTheirChildren) {
    ProcessSnapshot snap;
    snap.self = 100;
    // Our own record, 100 with parent 50, tells who the parent is. That leaves out 100 and 50
    // themselves, 101 as a child of 50 and 102 as a child of 100. Process 50 is there a second
    // time under the program's name, which would be reported if the parent were not left out by
    // number.
    snap.processes = {
        {4, 0, "System"},
        {50, 1, "cmd.exe"},
        {100, 50, "Velkor-Console.exe"},        // this program
        {101, 50, "velkor-console.exe"},        // started by our parent
        {102, 100, "Velkor-Console.exe"},       // started by us
        {300, 1, "VELKOR-CONSOLE.EXE"},
        {301, 1, "velkor-console-old.exe"},
        {302, 1, "adapter-tool.exe"},           // a renamed copy
        {303, 1, "notepad.exe"},
        {50, 1, "velkor-console.exe"},          // our parent, whatever its name
    };
    std::vector<std::pair<unsigned long, std::string>> got;
    // Of the rest, 300 and 301 match: letter case does not matter, and "velkor-console" need only
    // begin the name. 302 has another name and is not found yet.
    for (const auto& c : _copies_in(snap, "velkor-console.exe")) got.push_back({c.pid, c.exe});
    EXPECT_EQ(got, (std::vector<std::pair<unsigned long, std::string>>{{300, "VELKOR-CONSOLE.EXE"},
                                                                       {301, "velkor-console-old.exe"}}));
    got.clear();
    // The name given is searched for in addition to the program's usual one: 302 now joins the
    // list, while 300 and 301 stay in it.
    for (const auto& c : _copies_in(snap, "adapter-tool.exe")) got.push_back({c.pid, c.exe});
    EXPECT_EQ(got, (std::vector<std::pair<unsigned long, std::string>>{
                       {300, "VELKOR-CONSOLE.EXE"}, {301, "velkor-console-old.exe"}, {302, "adapter-tool.exe"}}));

    // Without our own record the parent is unknown: only we are left out.
    ProcessSnapshot lone;
    lone.self = 7;
    // Process 9 is left out as a child of 7, which is this process. Process 8 stays, as nothing
    // links its parent 5 to us.
    lone.processes = {{8, 5, "velkor-console.exe"}, {9, 7, "velkor-console.exe"}};
    // Must stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(_copies_in(lone, "").size(), 1u);
    EXPECT_EQ(_copies_in(lone, "")[0].pid, 8u);

    // Whatever this system finds (other test runs may have copies going):
    // only programs of its name.
    for (const CopyEntry& c : other_copies()) {
        // Put in lower case first, since the search finds names whatever their case, as with 300
        // above.
        const std::string low = ascii_lower(c.exe);
        EXPECT_TRUE(low.starts_with("velkor-console") || low.starts_with("core_tests")) << c.exe;
    }
}

}  // namespace
}  // namespace velkor
