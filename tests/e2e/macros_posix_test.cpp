// `macros-save`, `macros-load` and `type` run as a user runs them, with the
// adapter simulator as the adapter.
#include <gtest/gtest.h>

#include <thread>

#include "support/byte_text.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"
#include "support/text_helpers.h"

namespace velkor {
namespace {

using test::after_first_line;
using test::read_file;
using test::run_program;
using test::RunOptions;
using test::RunResult;
using test::ScratchFolder;
using test::SimProcess;
using test::write_file;

// Runs the built program against a simulated adapter and compares its exit status, its output and
// the bytes the adapter received with fixed expectations. Each test makes a scratch home and a
// simulator of its own, and run ties the two to one run of the program. Where the whole output is
// compared, connecting supplies the opening line, so that the rest can be written out literally. A
// simulator keeps its macros from one run to the next, so the order of runs within a test matters.
const std::string HEADER_2 =
    "# One per line:  KEY = what it types.  Load it with F7 in\n"
    "# Velkor Console (it asks whether to delete the others first).\n";

// One run of the program in a home of its own, on the simulator's link.
RunResult run(const ScratchFolder& home, const SimProcess& sim, std::vector<std::string> args,
              double timeout = 60.0) {
    // The scratch folder is both HOME and the working folder, so the settings file the program
    // writes on connecting lands there and not in the real home.
    RunOptions o;
    o.args = std::move(args);
    o.args.push_back("--port");
    o.args.push_back(sim.path());
    o.env["HOME"] = home.path().string();
    o.cwd = home.path().string();
    o.timeout = timeout;
    return run_program(test::console_exe(), o);
}

// The opener's own line comes first; its line end is the opener's business.
std::string connecting(const SimProcess& sim, const std::string& out) {
    const std::string line = "Connecting to " + sim.path() + "...";
    // This marker can't match the start of real output, so a missing or different opening line
    // fails the caller's comparison and shows why.
    if (!out.starts_with(line)) return "<no connecting line>";
    // The search starts after the known text, so the line may end in \n or \r\n. With no line end,
    // find gives npos, adding 1 wraps to 0, and the empty result makes the caller's comparison
    // fail.
    return out.substr(0, out.find('\n', line.size()) + 1);
}

TEST(MacrosProgram, SavesLoadsAndClearsTheAdaptersMacros) {
    ScratchFolder home;
    const std::string file = (home / "macros.txt").string();

    // F2 is set before F1 on purpose: the saved file is expected in the order F1, F2, Shift+F3.
    SimProcess source({"--set", "macro:F2=RUN", "--set", "macro:F1=HOME", "--set", "macro:Shift+F3=PR#6"});
    RunResult saved = run(home, source, {"macros-save", file});
    EXPECT_EQ(saved.status, 0) << saved.err;
    // HOME, RUN and PR#6 make 4 + 3 + 4 = 11 keys.
    EXPECT_EQ(saved.out, connecting(source, saved.out) + "Saved 3 macros to " + file + "  [macros: 3 defined, 11 keys]\r\n");
    const std::string text = read_file(file);
    EXPECT_TRUE(text.starts_with("# Velkor Adapter macros, saved ")) << text;
    EXPECT_EQ(after_first_line(text), HEADER_2 + "F1 = HOME\nF2 = RUN\nShift+F3 = PR#6\n");

    // Loaded into another adapter, which keeps its other macros.
    SimProcess target({"--set", "macro:F5=old"});
    RunResult loaded = run(home, target, {"macros-load", file});
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.out, connecting(target, loaded.out) +
                              "  F1: macro of 4 keys saved\r\n"
                              "  F2: macro of 3 keys saved\r\n"
                              "  Shift+F3: macro of 4 keys saved\r\n"
                              "Loaded 3 of 3 macros from " + file + ".\r\n");
    EXPECT_EQ(target.command("get macro:F1"), "HOME");
    EXPECT_EQ(target.command("get macro:Shift+F3"), "PR#6");
    EXPECT_EQ(target.command("get macro:F5"), "old");
    // On the wire a macro is M!, the key, a carriage return, the text and a closing 0x1a byte.
    // Reading the macro back can't show that form, so the raw bytes are checked too.
    EXPECT_NE(target.received().find("M!F1\rHOME\x1a"), std::string::npos);

    // With --clear the others go first.
    write_file(home / "one.txt", "# just one\nf9 =  LIST \n");
    // The file has a lower-case f9 and blanks around LIST; the answer must still name F9 and count
    // 4 keys, the blanks left out.
    RunResult cleared = run(home, target, {"macros-load", "--clear", (home / "one.txt").string()});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, connecting(target, cleared.out) +
                               "All macros deleted first.\r\n"
                               "  F9: macro of 4 keys saved\r\n"
                               "Loaded 1 of 1 macro from " + (home / "one.txt").string() + ".\r\n");
    // F5 came from the simulator's settings and F1 from the load before, so both kinds must be
    // gone. A macro that is not defined reads back as empty.
    EXPECT_EQ(target.command("get macro:F5"), "");
    EXPECT_EQ(target.command("get macro:F1"), "");
    EXPECT_EQ(target.command("get macro:F9"), "LIST");
}

TEST(MacrosProgram, ABadMacroFileEndsTheRunBeforeConnecting) {
    ScratchFolder home;
    SimProcess sim;
    const std::string file = (home / "bad.txt").string();
    write_file(file, "F1 = ok\nF2 = caf\xc3\xa9\n");
    RunResult r = run(home, sim, {"macros-load", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, file + ": line 2 not understood (expected  KEY = text,  plain ASCII)\n");
    EXPECT_EQ(sim.opens(), 0);
}

TEST(MacrosProgram, ShowsNotesAndAnswersThatComeInPieces) {
    ScratchFolder home;
    SimProcess sim({"--set", "macros_left_out=Home", "--set", "macros_end_note=F1", "--set",
                    "macros_split_answer=0.1"});
    const std::string file = (home / "m.txt").string();
    write_file(file, "F1 = {Home}x\nF13 = y\n");
    RunResult r = run(home, sim, {"macros-load", file});
    // A key that is no macro key is reported and skipped; it does not turn the status into a
    // failure.
    EXPECT_EQ(r.status, 0) << r.err;
    // The 7 keys are the 6 characters of {Home} plus x, counted although {Home} was left out. F13
    // still counts in the total, hence 1 of 2.
    EXPECT_EQ(r.out, connecting(sim, r.out) +
                         "  F1: macro of 7 keys saved  ({Home} left out)  (End now plays F1)\r\n"
                         "  not a macro key: F13\r\n"
                         "Loaded 1 of 2 macros from " + file + ".\r\n");
}

TEST(MacrosProgram, StopsAtAMacroTheAdapterDoesNotAnswer) {
    ScratchFolder home;
    // Only the second macro goes unanswered, so the run has one success to report before it stops.
    SimProcess sim({"--set", "macros_no_answer_at=2"});
    const std::string file = (home / "m.txt").string();
    write_file(file, "F1 = a\nF2 = b\nF3 = c\n");
    RunResult r = run(home, sim, {"macros-load", file});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, connecting(sim, r.out) +
                         "  F1: macro of 1 key saved\r\n"
                         "  F2: no answer from the adapter - stopped\r\n"
                         "Loaded 1 of 3 macros from " + file + ".\r\n");
    // The output alone can't prove that F3 was held back; the adapter's record does.
    EXPECT_EQ(sim.received().find("M!F3"), std::string::npos);
}

TEST(MacrosProgram, OldFirmwareRefusesDeleteAllAndListing) {
    ScratchFolder home;
    SimProcess sim({"--set", "macros_old_firmware=1", "--set", "macros_no_listing=1"});
    const std::string file = (home / "m.txt").string();
    write_file(file, "F1 = a\n");
    RunResult r = run(home, sim, {"macros-load", "--clear", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, connecting(sim, r.out) + "The adapter did not delete its macros: firmware 0.9.3 or later is needed.\n");
    // The load must stop at the failed delete: sending F1 anyway would mix the new macros with the
    // old ones that --clear was to remove.
    EXPECT_EQ(sim.received().find("M!"), std::string::npos);

    RunResult s = run(home, sim, {"macros-save", file});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, connecting(sim, s.out) + "The adapter did not list its macros: firmware 0.8.0 or later is needed.\n");
    // The save was pointed at a file that already existed. A failed listing must leave its content
    // alone, not empty it.
    EXPECT_EQ(read_file(file), "F1 = a\n");
}

TEST(MacrosProgram, ALostLinkWhileLoadingEndsThroughTheErrorPath) {
    ScratchFolder home;
    SimProcess sim({"--set", "macros_drop_link_at=2"});
    const std::string file = (home / "m.txt").string();
    write_file(file, "F1 = a\nF2 = b\n");
    RunResult r = run(home, sim, {"macros-load", file});
    EXPECT_EQ(r.status, 1);
    // The line for F1 was out before the link went. Unlike a macro without an answer, a lost link
    // prints no "Loaded 1 of 2" summary; the error goes to standard error instead.
    EXPECT_EQ(r.out, connecting(sim, r.out) + "  F1: macro of 1 key saved\r\n");
    EXPECT_NE(r.err.find("unexpected error"), std::string::npos) << r.err;
}

TEST(TypeProgram, TypesTheFileShowsTheEchoAndEndsTyping) {
    ScratchFolder home;
    SimProcess sim;
    const std::string file = (home / "prog.bas").string();
    const std::string program = "10 PRINT \"HI\"\r\n20 GOTO 10\r\n";
    write_file(file, program);
    RunResult r = run(home, sim, {"type", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The echo, then what the adapter says on leaving typing mode.
    EXPECT_EQ(r.out, connecting(sim, r.out) + program + "\r\n>");
    const std::string sent = sim.received();
    // The file's bytes go out unchanged, CR LF included, between one escape sequence that opens
    // typing mode and another that leaves it.
    EXPECT_NE(sent.find("\x1b[1~" + program + "\x1b[4~"), std::string::npos) << test::escape_bytes(sent);
}

TEST(TypeProgram, AFileThatCannotBeReadIsReportedAfterConnecting) {
    ScratchFolder home;
    SimProcess sim;
    const std::string file = (home / "missing.txt").string();
    RunResult r = run(home, sim, {"type", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, connecting(sim, r.out) + "Can't read " + file + ": No such file or directory\n");
    // The connection opened (it was remembered) before the file was read;
    // nothing reached the adapter. (The simulator may not notice so short an
    // open, so the settings file is the witness.)
    EXPECT_NE(read_file((home / ".velkor-console.json").string()).find(sim.path()), std::string::npos);
    EXPECT_EQ(sim.received(), "");
}

TEST(TypeProgram, ALostLinkWhileTypingEndsThroughTheErrorPath) {
    ScratchFolder home;
    SimProcess sim;
    const std::string file = (home / "t.txt").string();
    write_file(file, "RUN\r");
    // run returns only when the program has ended, so the link has to be cut from a second thread
    // while the program is still going.
    std::thread cut([&] {
        // The wait for the typed text puts the cut after the file has gone out. Its 30 s limit is
        // shorter than run's 60 s.
        sim.wait_received("RUN\r", 30.0);
        sim.command("vanish -1");
    });
    RunResult r = run(home, sim, {"type", file});
    // The thread uses sim by reference and must be joined before sim goes out of scope; destroying
    // a thread that is still joinable would end the test program.
    cut.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unexpected error"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velkor
