/*
 * Runs save_macros and load_macros against a FakePort and compares what they print, what they
 * write to the port and what they leave on disk. Most tests script the replies through
 * AdapterScript, capture stdout, run the command and then check; those that need a lost link or
 * half an answer set their own on_write handler. A scripted reply is found by the exact bytes of a
 * write, so a command that differs in one byte gets no answer at all. Failures are told apart by
 * type: UserError carries a message for the user, while PortError passes through unchanged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "adapter_script.h"
#include "core/clock.h"
#include "core/errors.h"
#include "macros/macros.h"
#include "support/fake_port.h"
#include "support/scratch_folder.h"
#include "support/text_helpers.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

using test::after_first_line;
using test::AdapterScript;
using test::FakePort;
using test::read_file;
using test::ScratchFolder;
using test::user_error_of;
using test::write_file;
using test::writes_after_menu;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const std::string HEADER_2 =
    "# One per line:  KEY = what it types.  Load it with F7 in\n"
    "# Velkor Console (it asks whether to delete the others first).\n";
// The tests put the path and the line numbers in front of this tail.
const std::string ENDING = " not understood (expected  KEY = text,  plain ASCII)";
// U+FFFD in UTF-8: one such character stands for a byte above 127 from the adapter, in the saved
// file as well as in the printed answers.
const std::string FFFD = "\xef\xbf\xbd";

// --- save_macros ---

TEST(SaveMacros, WritesTheListedMacroLinesAndSaysHowManyWithTheSummary) {
    ScratchFolder dir;
    const std::string path = (dir / "saved.txt").string();
    FakePort port;
    // The constructor installs the port's handlers, so the script has to exist before the command
    // under test runs.
    AdapterScript adapter(port);
    // The end marker is cut between two reads.
    adapter.reply("M\r", {"M\r\nKeyboard macros:\r\nF1 = hello\r\n  F2=run  \r\n",
                          "F3 = caf\xe9\r\nF4 =\r\nbad line\r\n  [macros: indented]\r\n",
                          "[macros: 4 defined]\r\n[macros: again]\r\n[end of",
                          " macros]\r\n> "});
    CaptureStdout();
    save_macros(port, path);
    EXPECT_EQ(GetCapturedStdout(), "Saved 4 macros to " + path + "  [macros: 4 defined]\r\n");
    EXPECT_EQ(writes_after_menu(port), std::vector<Bytes>{"M\r"});
    EXPECT_GE(port.resets(), 2);  // to_menu's, then once more before the command

    const std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("# Velkor Adapter macros, saved ")) << text;
    // Kept as the adapter sent them, blanks included; CR gone, high bytes U+FFFD.
    EXPECT_EQ(after_first_line(text), HEADER_2 + "F1 = hello\n  F2=run  \nF3 = caf" + FFFD + "\nF4 =\n");
    // The replacement character makes that line fail on reading back.
    EXPECT_EQ(user_error_of([&] { read_macro_file(path); }), path + ": line 6" + ENDING);
}

// Zero takes the plural just as two does. The end marker counts with or without a line end after
// it, and since no listing here has a summary line, the printed text stops after the path.
TEST(SaveMacros, CountsInSingularAndPluralAndEndsAfterThePathWithoutSummary) {
    struct Case {
        Bytes listing;
        // {P} stands for the path, which is known only at run time; lines is what must follow the
        // header.
        std::string said, lines;
    } cases[] = {
        {"F1 = x\r\n[end of macros]", "Saved 1 macro to {P}\r\n", "F1 = x\n"},
        {"[end of macros]\r\n", "Saved 0 macros to {P}\r\n", ""},
        {"F1=a\r\nF2=b\r\n[end of macros]", "Saved 2 macros to {P}\r\n", "F1=a\nF2=b\n"},
    };
    ScratchFolder dir;
    for (const auto& c : cases) {
        // The same file is saved in each round, so the empty listing after "F1 = x" also shows
        // that a save replaces the old content and does not append to it.
        const std::string path = (dir / "m.txt").string();
        FakePort port;
        AdapterScript adapter(port);
        adapter.reply("M\r", {c.listing});
        CaptureStdout();
        save_macros(port, path);
        std::string said = c.said;
        said.replace(said.find("{P}"), 3, path);
        EXPECT_EQ(GetCapturedStdout(), said);
        EXPECT_EQ(after_first_line(read_file(path)), HEADER_2 + c.lines);
    }
}

// A link lost while the adapter's answer is awaited is told as what it is:
// the port's error passes with its reason, never a word about firmware too
// old for the command, and nothing is written or sent after it. (Old
// firmware that answers without the marker keeps its messages: the tests
// around this one.)
TEST(MacroCommands, ALinkLostWhileAnAnswerIsAwaitedPassesAsALostLink) {
    ScratchFolder dir;
    const std::string saved = (dir / "keep.txt").string();
    const std::string to_load = (dir / "load.txt").string();
    write_file(to_load, "F1 = x\n");
    struct Case {
        const char* what;
        Bytes command;
        Bytes before_loss;  // what the adapter said of its answer before the link went
        // The runner takes its port as a parameter, because each case gets a fresh one in the loop
        // below.
        std::function<void(Port&)> run;
    } cases[] = {
        {"the listing, cut off", "M\r", "F1 = half\r\n[macros: 1]\r\n[end of",
         [&](Port& p) { save_macros(p, saved); }},
        {"the listing, before a word of it", "M\r", "", [&](Port& p) { save_macros(p, saved); }},
        {"the delete-all, cut off", "M -* now\r", "\r\n[all macros",
         [&](Port& p) { load_macros(p, to_load, true); }},
        {"the delete-all, before a word of it", "M -* now\r", "", [&](Port& p) { load_macros(p, to_load, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written again for each case, so that damage done by one case cannot be mistaken for the
        // work of the next.
        write_file(saved, "F9 = precious\n");
        FakePort port;
        // The writes of to_menu do not match the command and pass unanswered; the link goes only
        // once the command itself has been written. What came before the loss is fed first, so the
        // program may hold half an answer when the error reaches it.
        port.on_write([&c](const Bytes& data, FakePort& p) {
            if (data != c.command) return;
            p.feed(c.before_loss);
            p.lose_link("device disconnected", true);
        });
        // Stays in place if the command returns normally, which then fails the comparison below.
        // The prefixes put in by the handlers make a UserError with the same words fail too.
        std::string error = "<no error>";
        CaptureStdout();
        try {
            c.run(port);
        } catch (const UserError& e) {
            error = std::string("UserError: ") + e.what();
        } catch (const PortError& e) {
            error = std::string("PortError: ") + e.what();
        }
        // For the delete-all this also means that "All macros deleted first." is not claimed on
        // half a confirmation.
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(error, "PortError: device disconnected");
        EXPECT_EQ(read_file(saved), "F9 = precious\n");
        EXPECT_EQ(writes_after_menu(port), std::vector<Bytes>{c.command}) << "nothing after the command";
    }
}

TEST(SaveMacros, WaitsTwentySecondsForAListingThatNeverComes) {
    ScratchFolder dir;
    const std::string path = (dir / "keep.txt").string();
    write_file(path, "F9 = precious\n");
    FakePort port;
    AdapterScript adapter(port);
    // An answer without the end marker: the program cannot tell it from a listing still on its
    // way, so it has to wait until its time is up.
    adapter.reply("M\r", {"M\r\n?\r\n> "});
    double start = mono_now();
    EXPECT_EQ(user_error_of([&] { save_macros(port, path); }),
              "The adapter did not list its macros: firmware 0.8.0 or later is needed.");
    // Covers the whole call, to_menu included, so the upper bound leaves some seconds above the
    // twenty of the wait itself.
    double waited = mono_now() - start;
    EXPECT_GE(waited, 20.0);
    EXPECT_LT(waited, 26.0);
    EXPECT_EQ(read_file(path), "F9 = precious\n");
}

// The very first write throws, so no listing ever arrives, and the target file must not have been
// created in advance.
TEST(SaveMacros, PortErrorsOfWritesPassThrough) {
    ScratchFolder dir;
    const std::string path = (dir / "none.txt").string();
    FakePort port;
    port.fail_writes_with([] { throw PortError("device disconnected"); });
    EXPECT_THROW(save_macros(port, path), PortError);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// --- load_macros ---

TEST(LoadMacros, SendsEachMacroAndShowsEachAnswer) {
    ScratchFolder dir;
    const std::string path = (dir / "load.txt").string();
    // Each line becomes "M!", the key, CR, the text and 0x1A. "F2 =" has an empty text and so
    // deletes that macro, and the blanks around "XX" and "y z" are dropped while the one inside
    // stays. The deletion counts as loaded and the refused key does not, which gives 2 of 3.
    write_file(path, "F1 = hello\n# comment\nF2 =\n  XX = y z \n");
    FakePort port;
    AdapterScript adapter(port);
    adapter.reply("M!F1\rhello\x1a", {"\r\n[F1: macro of 5 keys saved]\r\n> "});
    adapter.reply("M!F2\r\x1a", {"\r\n[F2: macro deleted]\r\n"});
    adapter.reply("M!XX\ry z\x1a", {"\r\n[not a macro key: XX]\r\n"});
    CaptureStdout();
    load_macros(port, path);
    EXPECT_EQ(GetCapturedStdout(),
              "  F1: macro of 5 keys saved\r\n"
              "  F2: macro deleted\r\n"
              "  not a macro key: XX\r\n"
              "Loaded 2 of 3 macros from " + path + ".\r\n");
    EXPECT_EQ(writes_after_menu(port), (std::vector<Bytes>{"M!F1\rhello\x1a", "M!F2\r\x1a", "M!XX\ry z\x1a"}));
}

TEST(LoadMacros, ClearDeletesAllFirstWhenTheAdapterConfirms) {
    ScratchFolder dir;
    const std::string path = (dir / "one.txt").string();
    write_file(path, "F1 = x\n");
    FakePort port;
    AdapterScript adapter(port);
    // The confirmation is complete only with the second piece, so the program has to keep reading
    // after "[all macros". No macro may go out before that, because a later delete-all would wipe
    // what was just loaded.
    adapter.reply("M -* now\r", {"\r\n[all macros", " deleted]\r\n", "> "});
    adapter.reply("M!F1\rx\x1a", {"\r\n[F1: macro of 1 key saved]\r\n"});
    CaptureStdout();
    load_macros(port, path, true);
    EXPECT_EQ(GetCapturedStdout(),
              "All macros deleted first.\r\n"
              "  F1: macro of 1 key saved\r\n"
              "Loaded 1 of 1 macro from " + path + ".\r\n");
    EXPECT_EQ(writes_after_menu(port), (std::vector<Bytes>{"M -* now\r", "M!F1\rx\x1a"}));
}

TEST(LoadMacros, UnconfirmedDeleteAllSendsNoMacro) {
    ScratchFolder dir;
    const std::string path = (dir / "one.txt").string();
    write_file(path, "F1 = x\n");
    // Old firmware that does not know the command, and a reply that ends
    // "deleted]" without deleting them all.
    for (Bytes reply : {Bytes("\r\n?\r\n> "), Bytes("\r\n[F1: macro deleted]\r\n")}) {
        FakePort port;
        AdapterScript adapter(port);
        adapter.reply("M -* now\r", {reply});
        CaptureStdout();
        // The load ends before the first macro is sent, so F1 is not added to macros that were
        // meant to be gone.
        EXPECT_EQ(user_error_of([&] { load_macros(port, path, true); }),
                  "The adapter did not delete its macros: firmware 0.9.3 or later is needed.");
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(writes_after_menu(port), std::vector<Bytes>{"M -* now\r"});
    }
}

TEST(LoadMacros, FindsAnswersSplitAcrossReads) {
    ScratchFolder dir;
    const std::string path = (dir / "split.txt").string();
    write_file(path, "F1 = a\nF2 = bb\nF3 = c\n");
    FakePort port;
    AdapterScript adapter(port);
    // The first piece stops inside "macro", which is not yet an answer; the whole text is printed
    // once "saved]" has come in the third.
    adapter.reply("M!F1\ra\x1a", {"\r\n[F1: mac", "ro of 1", " key saved]\r\n"});
    // Found with its first piece: only the words that came by then are shown.
    adapter.reply("M!F2\rbb\x1a", {"\r\n[F2: could NOT sa", "ve: memory full]\r\n"});
    // Both refusals are answers: they are printed and F3 is still sent after F2 failed, but
    // neither counts as loaded, hence 1 of 3.
    adapter.reply("M!F3\rc\x1a", {"\r\n[F3: could NOT save \xe9]\r\n"});
    CaptureStdout();
    load_macros(port, path);
    EXPECT_EQ(GetCapturedStdout(),
              "  F1: macro of 1 key saved\r\n"
              "  F2: could NOT sa\r\n"
              "  F3: could NOT save " + FFFD + "\r\n"
              "Loaded 1 of 3 macros from " + path + ".\r\n");
}

TEST(LoadMacros, ShowsNotesLeftOutFirstAndEndNotesOnlyWithALineEnd) {
    ScratchFolder dir;
    const std::string path = (dir / "notes.txt").string();
    write_file(path, "F1 = abc\nF2 = d\n");
    FakePort port;
    AdapterScript adapter(port);
    // The notes come in a read of their own after the answer.
    adapter.reply("M!F1\rabc\x1a",
                  {"\r\n[F1: macro of 3 keys saved]\r\n", "[End now plays F1]\r\n[{Foo} left out]\r\n"});
    // A bare CR follows the End note here, which is not enough of a line end, so that note is not
    // shown. The notes on what was left out need no line end, and two on one line are both found.
    // For F1 they are printed before the End note although they came after it.
    adapter.reply("M!F2\rd\x1a",
                  {"\r\n[F2: macro of 1 key saved]\r\n[End stops typing]\r[{A} left out] [{B\xff} left out]"});
    CaptureStdout();
    EXPECT_TRUE(load_macros(port, path));
    EXPECT_EQ(GetCapturedStdout(),
              "  F1: macro of 3 keys saved  ({Foo} left out)  (End now plays F1)\r\n"
              "  F2: macro of 1 key saved  ({A} left out)  ({B" + FFFD + "} left out)\r\n"
              "Loaded 2 of 2 macros from " + path + ".\r\n");
}

TEST(LoadMacros, StopsAtTheFirstMacroWithoutAnAnswer) {
    ScratchFolder dir;
    const std::string path = (dir / "three.txt").string();
    write_file(path, "F1 = a\nF2 = b\nF3 = c\n");
    FakePort port;
    // Half an answer and garbage: nothing the answer pattern takes.
    double asked = 0;
    // The time is taken when F2 arrives, so that the wait measured below is that of F2 alone. Its
    // reply has a bracket without the colon and an answer cut off inside "saved"; unlike a cut
    // "could NOT sa", neither is accepted.
    port.on_write([&](const Bytes& data, FakePort& p) {
        if (data == "M!F1\ra\x1a") p.feed("\r\n[F1: macro of 1 key saved]\r\n");
        if (data == "M!F2\rb\x1a") {
            asked = mono_now();
            p.feed("\r\n\xff\xfe[F2 macro saved] [F2: macro of 1 key sav");
        }
    });
    CaptureStdout();
    EXPECT_FALSE(load_macros(port, path));  // the command ends with status 1 on it
    const double waited = mono_now() - asked;
    EXPECT_EQ(GetCapturedStdout(),
              "  F1: macro of 1 key saved\r\n"
              "  F2: no answer from the adapter - stopped\r\n"
              "Loaded 1 of 3 macros from " + path + ".\r\n");
    // F3 is not sent once F2 stayed unanswered, yet F1 still counts in the closing line.
    EXPECT_EQ(writes_after_menu(port), (std::vector<Bytes>{"M!F1\ra\x1a", "M!F2\rb\x1a"}));
    EXPECT_GE(waited, 10.0);
    EXPECT_LT(waited, 15.0);
}

TEST(LoadMacros, CountsWithoutMacrosAndWithOne) {
    // The noun follows the total and not the number loaded: "0 of 1 macro" but "0 of 0 macros".
    // F99 passes the file reader, which checks the form of a key only; it is the adapter that
    // refuses it.
    struct Case {
        std::string content;
        Bytes answer;
        std::vector<Bytes> sent;
        std::string said;
    } cases[] = {
        {"# nothing\n\n", "", {}, "Loaded 0 of 0 macros from {P}.\r\n"},
        {"", "", {}, "Loaded 0 of 0 macros from {P}.\r\n"},
        {"F99 = x", "[not a macro key: F99]", {"M!F99\rx\x1a"},
         "  not a macro key: F99\r\nLoaded 0 of 1 macro from {P}.\r\n"},
        {"F1 =", "[nothing typed]", {"M!F1\r\x1a"}, "  nothing typed\r\nLoaded 0 of 1 macro from {P}.\r\n"},
    };
    ScratchFolder dir;
    const std::string path = (dir / "few.txt").string();
    for (const auto& c : cases) {
        write_file(path, c.content);
        FakePort port;
        AdapterScript adapter(port);
        for (const auto& s : c.sent) adapter.reply(s, {c.answer});
        CaptureStdout();
        EXPECT_TRUE(load_macros(port, path)) << c.content;  // a refusal is an answer
        std::string said = c.said;
        said.replace(said.find("{P}"), 3, path);
        EXPECT_EQ(GetCapturedStdout(), said) << c.content;
        // For a file without macros the expected list is empty, and writes_after_menu returns an
        // empty list only if the three writes of to_menu were made. So the adapter is brought to
        // its prompt even when there is nothing to load.
        EXPECT_EQ(writes_after_menu(port), c.sent) << c.content;
    }
}

TEST(LoadMacros, RefusedFileSendsNothingAtAll) {
    ScratchFolder dir;
    const std::string path = (dir / "bad.txt").string();
    write_file(path, "F1 = ok\nF2 = caf\xc3\xa9\n");
    FakePort port;
    EXPECT_EQ(user_error_of([&] { load_macros(port, path, true); }), path + ": line 2" + ENDING);
    // The file is read in full before the port is touched. With the delete-all asked for, a bad
    // file therefore costs the adapter none of its macros, and the good F1 line is not sent
    // either.
    EXPECT_TRUE(port.writes().empty());
    EXPECT_EQ(port.resets(), 0);
}

TEST(LoadMacros, LostLinkWhileAnAnswerIsAwaitedEndsWithoutTheClosingLine) {
    ScratchFolder dir;
    const std::string path = (dir / "two.txt").string();
    write_file(path, "F1 = a\nF2 = b\n");
    FakePort port;
    // F1 is answered and its line printed at once, so that line remains in the output when the
    // link goes during the wait for F2.
    port.on_write([](const Bytes& data, FakePort& p) {
        if (data == "M!F1\ra\x1a") p.feed("\r\n[F1: macro of 1 key saved]\r\n");
        if (data == "M!F2\rb\x1a") p.lose_link("device disconnected");
    });
    CaptureStdout();
    EXPECT_THROW(load_macros(port, path), PortError);
    EXPECT_EQ(GetCapturedStdout(), "  F1: macro of 1 key saved\r\n");

    // A write that times out keeps its own type on the way out, so a caller can tell it from other
    // port errors.
    FakePort broken;
    broken.fail_writes_with([] { throw PortTimeoutError("Write timeout"); });
    EXPECT_THROW(load_macros(broken, path), PortTimeoutError);
}

}  // namespace
}  // namespace velkor
