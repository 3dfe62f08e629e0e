/*
 * Checks the command-line parser by its whole visible result: the parsed fields, the exit status
 * and the exact text on both output streams. parse() builds an argv, captures the streams around
 * the call and turns an ExitRequest into a number, so a refusal can be compared like any other
 * result. The table tests put the printed arguments on their expectations, so a failure names its
 * case. The tests share the usage text, and the last one also relies on the program name that an
 * earlier parse left behind.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <variant>

#include "core/errors.h"
#include "firmware/update_site.h"

namespace velkor {
namespace {

// Spelled out here rather than taken from the parser, so a changed usage text fails the tests. It
// has no line end; the expectations add it. "usage: Velkor-Console" is 21 characters, the length
// the last test cuts off to put another name there.
const std::string USAGE =
    "usage: Velkor-Console [-h] [--clear] [--port PORT] [--choose] [--update-url UPDATE_URL] [--notices] "
    "[--verbose] [{console,update,type,ports,macros-save,macros-load}] [file]";

// The outcome of one parse. Either cl or exit_status is set: the first when the parser returned,
// the second when it threw an ExitRequest.
struct Parsed {
    std::optional<CommandLine> cl;
    std::optional<int> exit_status;  // the ExitRequest's number
    std::string out, err;
};

// The argv entries point into argv0 and args, which both live until parse() returns, so the
// pointers stay good during the call. The last part of the default argv0 is the program name that
// USAGE begins with.
Parsed parse(std::vector<std::string> args, const std::string& argv0 = "/opt/velkor/bin/Velkor-Console") {
    std::vector<const char*> argv{argv0.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    Parsed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The captures end after this block, so they are closed both when the parser returns and when
    // it asks to exit. One left open would make the next parse() fail, as gtest allows one capture
    // of a stream at a time.
    try {
        p.cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    } catch (const ExitRequest& e) {
        // Throws if the ExitRequest holds something other than a number, so such a refusal fails
        // the test instead of passing as a status.
        p.exit_status = std::get<int>(e.value());
    }
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

TEST(CommandLine, ReadsEveryFormOfTheArguments) {
    // An initialiser follows this order, with {} for an optional that is not given. So {"-pCOM7",
    // "-v"} expects the command console, no file, the port COM7 cut from its own switch, no update
    // URL, and true for the last flag, verbose.
    struct Case {
        std::vector<std::string> args;
        std::string command;
        std::optional<std::string> file, port, update_url;
        bool clear, choose, notices, verbose;
    } cases[] = {
        {{}, "console", {}, {}, {}, false, false, false, false},
        {{"update", "fw.vfw"}, "update", "fw.vfw", {}, {}, false, false, false, false},
        {{"-p", "COM5"}, "console", {}, "COM5", {}, false, false, false, false},
        {{"--port", "/dev/ttyACM0", "type", "a.txt"}, "type", "a.txt", "/dev/ttyACM0", {}, false, false, false, false},
        {{"--port=ble:AA:BB"}, "console", {}, "ble:AA:BB", {}, false, false, false, false},
        {{"-pCOM7", "-v"}, "console", {}, "COM7", {}, false, false, false, true},
        {{"--verbose", "ports"}, "ports", {}, {}, {}, false, false, false, true},
        {{"macros-load", "m.txt", "--clear"}, "macros-load", "m.txt", {}, {}, true, false, false, false},
        {{"--choose", "--notices"}, "console", {}, {}, {}, false, true, true, false},
        {{"--update-url", "https://h/x.json", "update"}, "update", {}, {}, "https://h/x.json", false, false, false, false},
        // The last of a repeated option counts.
        {{"-p", "a", "--port", "b"}, "console", {}, "b", {}, false, false, false, false},
        // Empty values act as if the argument were not given.
        {{"--port", "", "--update-url="}, "console", {}, {}, {}, false, false, false, false},
        {{"--port=", "type", ""}, "type", {}, {}, {}, false, false, false, false},
        // A name that begins with "/" is a file on every system, Windows too,
        // as is a drive letter with forward slashes.
        {{"type", "/data/hello.txt"}, "type", "/data/hello.txt", {}, {}, false, false, false, false},
        {{"update", "/fw.vfw", "-p", "/dev/ttyACM0"}, "update", "/fw.vfw", "/dev/ttyACM0", {}, false, false, false, false},
        {{"macros-load", "/m:x.txt", "--clear"}, "macros-load", "/m:x.txt", {}, {}, true, false, false, false},
        {{"macros-save", "Z:/data/m.txt"}, "macros-save", "Z:/data/m.txt", {}, {}, false, false, false, false},
        // After "--" a file may begin with a dash.
        {{"type", "--", "-notes.txt"}, "type", "-notes.txt", {}, {}, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::string label = testing::PrintToString(c.args);
        Parsed p = parse(c.args);
        // Must be an ASSERT, as the lines below read through p.cl. The parser's own error text
        // tells why the arguments were refused.
        ASSERT_TRUE(p.cl) << label << p.err;
        EXPECT_EQ(p.cl->command, c.command) << label;
        EXPECT_EQ(p.cl->file, c.file) << label;
        EXPECT_EQ(p.cl->port, c.port) << label;
        EXPECT_EQ(p.cl->update_url, c.update_url) << label;
        EXPECT_EQ(p.cl->clear, c.clear) << label;
        EXPECT_EQ(p.cl->choose, c.choose) << label;
        EXPECT_EQ(p.cl->notices, c.notices) << label;
        EXPECT_EQ(p.cl->verbose, c.verbose) << label;
        // A command line that is accepted prints nothing on either stream.
        EXPECT_EQ(p.out + p.err, "") << label;
    }
}

TEST(CommandLine, UsageErrorsPrintUsageAndOneErrorLineOnStderrWithStatus2) {
    // The same names in the same order as in USAGE; a new command has to be added in both places.
    const std::string choices =
        "(choose from 'console', 'update', 'type', 'ports', 'macros-save', 'macros-load')";
    struct Case {
        std::vector<std::string> args;
        // The part after "error: ". The rest of the expected text is the same for each case and is
        // put together in the loop.
        std::string message;
    } cases[] = {
        {{"foo"}, "argument command: invalid choice: 'foo' " + choices},
        {{""}, "argument command: invalid choice: '' " + choices},
        {{"Console"}, "argument command: invalid choice: 'Console' " + choices},
        // Not the help switch in Windows style: a command that is not known.
        {{"/help"}, "argument command: invalid choice: '/help' " + choices},
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"-x", "type", "f"}, "unrecognized arguments: -x"},
        {{"type", "a.txt", "b.txt"}, "unrecognized arguments: b.txt"},
        {{"--port"}, "argument --port/-p: expected one argument"},
        {{"-p", "--choose"}, "argument --port/-p: expected one argument"},
        {{"-vp"}, "argument --port/-p: expected one argument"},
        {{"ports", "--update-url"}, "argument --update-url: expected one argument"},
    };
    for (const auto& c : cases) {
        std::string label = testing::PrintToString(c.args);
        Parsed p = parse(c.args);
        EXPECT_FALSE(p.cl) << label;
        EXPECT_EQ(p.exit_status, 2) << label;
        EXPECT_EQ(p.out, "") << label;
        // Compares the whole stream, so a second error line or a missing usage line fails too. For
        // {"-vp"} the v is taken as a switch and p is left without a value, hence "argument
        // --port/-p: expected one argument".
        EXPECT_EQ(p.err, USAGE + "\nVelkor-Console: error: " + c.message + "\n") << label;
    }
}

// Runs 8 commands with 7 switches, 7 values and 2 positions, 784 parses in all. Even a value such
// as "1" or "true" is refused, so "--clear=no" can't be taken for "--clear".
TEST(CommandLine, ASwitchGivenAValueIsAUsageErrorWithEveryCommand) {
    struct Switch {
        // The title is the name the error uses, with both spellings where there are two: "-h=0"
        // and "--help=0" are both reported as -h/--help.
        std::string name, title;
    } switches[] = {{"--help", "-h/--help"},
                    {"--clear", "--clear"},
                    {"--choose", "--choose"},
                    {"--notices", "--notices"},
                    {"--verbose", "--verbose/-v"},
                    {"-h", "-h/--help"},
                    {"-v", "--verbose/-v"}};
    const std::vector<std::vector<std::string>> commands = {
        {}, {"console"}, {"update"}, {"update", "fw.vfw"}, {"type", "a.txt"}, {"ports"},
        {"macros-save", "m.txt"}, {"macros-load", "m.txt"}};
    for (const auto& command : commands) {
        for (const auto& sw : switches) {
            // The empty value stands for "--clear=", which is refused as well, unlike "--port=",
            // which counts as not given.
            for (std::string value : {"0", "1", "no", "yes", "true", "false", ""}) {
                // The switch both before and after the command.
                for (bool first : {true, false}) {
                    std::vector<std::string> args = command;
                    // For {"type", "a.txt"} and --clear with 0 this gives "--clear=0 type a.txt",
                    // then "type a.txt --clear=0". With no command both rounds parse the same
                    // line.
                    if (first)
                        args.insert(args.begin(), sw.name + "=" + value);
                    else
                        args.push_back(sw.name + "=" + value);
                    std::string label = testing::PrintToString(args);
                    Parsed p = parse(args);
                    EXPECT_FALSE(p.cl) << label;
                    EXPECT_EQ(p.exit_status, 2) << label;
                    EXPECT_EQ(p.out, "") << label;
                    EXPECT_EQ(p.err, USAGE + "\nVelkor-Console: error: argument " + sw.title +
                                         ": ignored explicit argument '" + value + "'\n")
                        << label;
                }
            }
        }
    }
}

TEST(CommandLine, HelpGoesToStdoutWithEveryTextAndStatus0) {
    // Put into the expected text in two places, the file argument and the default of --update-url.
    const std::string host = update_site_host();
    const std::string expected =
        USAGE +
        "\n"
        "\n"
        "Console and firmware updates for the Velkor Adapter.\n"
        "\n"
        "positional arguments:\n"
        "  {console,update,type,ports,macros-save,macros-load}\n"
        "  file                  firmware package (.vfw) for update (none: the newest from " +
        host +
        "), text file for type, macro file for macros-save / macros-load\n"
        "\n"
        "options:\n"
        "  -h, --help            show this help message and exit\n"
        "  --clear               macros-load: delete all the adapter's macros first\n"
        "  --port PORT, -p PORT  serial port, e.g. COM5 or /dev/ttyACM0; ble for Bluetooth Low Energy\n"
        "  --choose              list the connections and ask, instead of using the remembered one\n"
        "  --update-url UPDATE_URL\n"
        "                        where the firmware list is (default: " +
        host +
        ")\n"
        "  --notices             show the third-party software notices and quit\n"
        "  --verbose, -v         update: show full transfer measurements (adapter 0.6.7+); ports: list every "
        "Bluetooth Low Energy device seen\n"
        "\n"
        "In the console: F1 help, F3 choose another connection, F5 firmware update, F6 type a text file, F9 "
        "third-party notices, F10 quit.\n";
    // The expected help is built from the same call, so this line is what pins the host's actual
    // value.
    EXPECT_EQ(host, "updates.example.com");
    // Help wins over anything else on the line, wherever it stands.
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                          {"--help"},
                                          {"update", "--help"},
                                          {"--bogus", "a", "b", "c", "-h"},
                                          {"-p", "x", "-vh"}}) {
        // "--bogus a b c -h" would be a usage error without its last argument, and in "-vh" the h
        // is found behind another switch.
        Parsed p = parse(args);
        std::string label = testing::PrintToString(args);
        EXPECT_EQ(p.exit_status, 0) << label;
        EXPECT_EQ(p.out, expected) << label;
        EXPECT_EQ(p.err, "") << label;
    }
}

// The name comes from the last part of argv[0]. The first 22 characters are enough to show it
// here, since the last check compares the whole usage text.
TEST(CommandLine, TheProgramIsNamedAsItWasStarted) {
    Parsed p = parse({"nope"}, "/usr/local/bin/vc");
    EXPECT_EQ(p.err.substr(0, 22), "usage: vc [-h] [--clea");
    EXPECT_NE(p.err.find("\nvc: error: argument command"), std::string::npos) << p.err;

    // A later usage error (a command without its file) names it the same way.
    testing::internal::CaptureStderr();
    // usage_error gets no program name, so it must have kept the one from the parse above; without
    // that parse first, "vc" could not appear here.
    try {
        usage_error("type needs a file");
        // usage_error has to leave by throwing, since its callers go on as if the command line
        // were complete.
        ADD_FAILURE() << "usage_error returned";
    } catch (const ExitRequest& e) {
        EXPECT_EQ(std::get<int>(e.value()), 2);
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Dropping 21 characters from USAGE removes "usage: Velkor-Console" and leaves the text from "
    // [-h]" on, which then follows "usage: vc".
    EXPECT_EQ(err, "usage: vc" + USAGE.substr(21) + "\nvc: error: type needs a file\n");
}

}  // namespace
}  // namespace velkor
