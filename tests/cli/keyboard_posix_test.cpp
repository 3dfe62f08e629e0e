// The keyboard reader on a real pseudo-terminal: the test types on the
// master side, the reader reads the slave as the user's terminal.
#include <fcntl.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/keyboard.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "support/eventually.h"

namespace velkor {
namespace {

using test::eventually;

// Each test gets a fresh pseudo-terminal. Keys are typed on master_, and the Keyboard under test
// is built on slave_, so the kernel's own line handling sits between the two. Keyboard and
// KeyboardScope objects are locals of the test body, so they are gone, and the mode restored,
// before TearDown closes the descriptors.
class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_interrupt_handler();
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        // Taken before a Keyboard touches the terminal, as the reference for tests that check what
        // is restored.
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    }
    void TearDown() override {
        ::close(master_);
        ::close(slave_);
    }

    // One write for the whole string, so a key sequence is not spread over several arrivals. What
    // the slave sees depends on its mode: in line mode nothing is readable until a line end or the
    // end-of-file character.
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Asks the terminal itself, so the tests compare the mode really in force and not what the
    // Keyboard remembers.
    struct termios now() {
        struct termios t {};
        tcgetattr(slave_, &t);
        return t;
    }

    // Types `keys` once the terminal is back in its line mode (from `line`).
    std::thread type_when_line_mode(const std::string& keys) {
        // The thread has its own copy of `keys`, since callers pass temporaries. It also uses the
        // fixture, so the test must join it before it ends.
        return std::thread([this, keys] {
            // ICANON shows that Keyboard::line() has switched the terminal to line mode. Keys
            // typed sooner would still meet raw mode or be lost in the switch.
            eventually([this] { return (now().c_lflag & ICANON) != 0; }, 10);
            type(keys);
        });
    }

    int master_ = -1;
    int slave_ = -1;
    struct termios before_ {};
};

// Compares whole flag words, so a flag outside the expected masks that changes fails the test as
// well as one that was not cleared.
TEST_F(KeyboardTest, RawModeHasExactlyTheFlagsAndLeavingRestores) {
    // Start from a mode with the flags that raw mode must clear all set.
    struct termios t = before_;
    t.c_iflag |= ICRNL | IXON | BRKINT;
    t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    t.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    // Read back rather than copied from `t`, because tcsetattr reports success even when only some
    // of the changes were made.
    const struct termios saved = now();

    Keyboard kbd(slave_);
    kbd.enter();
    const struct termios raw = now();
    // Wider than the flags set above. For a flag that was clear to begin with, the comparison
    // checks that raw mode does not turn it on.
    const tcflag_t iclear = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                            IXON | IXANY | IXOFF;
    const tcflag_t lclear = ECHO | ECHOE | ECHOK | ECHONL | ICANON | IEXTEN | ISIG | NOFLSH | TOSTOP;
    EXPECT_EQ(raw.c_iflag, saved.c_iflag & ~iclear);
    // OPOST alone goes. ONLCR stays set in the word but has no effect while output processing is
    // off.
    EXPECT_EQ(raw.c_oflag, saved.c_oflag & ~static_cast<tcflag_t>(OPOST));
    // CSIZE is a field of several bits, so it has to be cleared as a whole before CS8 is put in.
    EXPECT_EQ(raw.c_cflag, (saved.c_cflag & ~static_cast<tcflag_t>(PARENB | CSIZE)) | CS8);
    EXPECT_EQ(raw.c_lflag, saved.c_lflag & ~lclear);
    // With VMIN 1 and VTIME 0 a plain read blocks until one byte is there and has no timer, so the
    // time-out of get() cannot come from the terminal driver.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    kbd.leave();
    const struct termios back = now();
    EXPECT_EQ(back.c_iflag, saved.c_iflag);
    EXPECT_EQ(back.c_oflag, saved.c_oflag);
    EXPECT_EQ(back.c_lflag, saved.c_lflag);
    EXPECT_EQ(back.c_cflag, saved.c_cflag);
}

TEST_F(KeyboardTest, EnteringDiscardsKeysTypedBefore) {
    // The line end matters: the terminal is still in line mode, where an unfinished line does not
    // count as readable input.
    type("typed before\n");
    // Wait until the line has reached the terminal's input.
    int queued = 0;
    // Waits up to about 2 seconds (1000 rounds of 2 ms). Without this the text could arrive after
    // enter() had discarded the input, and the test would fail for the wrong reason.
    for (int i = 0; i < 1000 && queued == 0; ++i) {
        ioctl(slave_, FIONREAD, &queued);
        if (queued == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(queued, 0);
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(kbd.get(0.2)));
}

// Both dialects of a function key give the same name, for example Esc O P and Esc [ 1 1 ~ for F1.
// A sequence that is not one of the program's keys comes out byte for byte, so it can be passed
// on.
TEST_F(KeyboardTest, KeysComeOutAsBytesOrFunctionKeyNames) {
    struct Case {
        std::string typed;
        KeyEvent expected;
    };
    const Case cases[] = {
        {"a", Bytes("a")},
        {"\r", Bytes("\r")},
        {"\x03", Bytes("\x03")},
        {"\x1bOP", F1},
        {"\x1b[11~", F1},
        {"\x1bOQ", F2},
        {"\x1b[12~", F2},
        {"\x1bOR", F3},
        {"\x1b[13~", F3},
        {"\x1b[15~", F5},
        {"\x1b[17~", F6},
        {"\x1b[18~", F7},
        {"\x1b[19~", F8},
        {"\x1b[20~", F9},
        {"\x1b[21~", F10},
        {"\x1bOS", Bytes("\x1bOS")},          // F4 goes to the adapter
        {"\x1b[14~", Bytes("\x1b[14~")},
        {"\x1b[A", Bytes("\x1b[A")},          // arrows are not ours either
        {"\x1b[4~", Bytes("\x1b[4~")},
        {"\x1b", Bytes("\x1b")},              // Esc alone
        {"\x1b[24~", Bytes("\x1b[24~")},      // F12
        // The Linux text console's F1 to F5; its F4 goes to the adapter too.
        {"\x1b[[A", F1},
        {"\x1b[[B", F2},
        {"\x1b[[C", F3},
        {"\x1b[[D", Bytes("\x1b[[D")},
        {"\x1b[[E", F5},
    };
    // One Keyboard serves the whole table, so a case that left bytes behind would spoil the case
    // after it.
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    for (const auto& c : cases) {
        type(c.typed);
        KeyEvent got = kbd.get(2.0);
        EXPECT_EQ(got, c.expected) << "typed " << testing::PrintToString(c.typed);
    }
}

TEST_F(KeyboardTest, NothingWithinTheTimeOut) {
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    const double t0 = mono_now();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(kbd.get(0.1)));
    const double took = mono_now() - t0;
    // 10 ms of slack below the 0.1 s asked for, for the rounding of clocks and waits.
    EXPECT_GE(took, 0.09);
    EXPECT_LT(took, 5.0);  // a loaded machine may oversleep, never undersleep
}

// A terminal on a clock of its own: each piece is typed a stated time after
// the one before, and a read waits on that clock, never on the real one.
class ScriptedTerminal : public Clock {
public:
    struct Piece {
        double after;  // seconds after the piece before (or the start)
        Bytes bytes;
    };
    // Turns the gaps into absolute times: pieces after 0, 0.005 and 0.005 seconds arrive at 0,
    // 0.005 and 0.010. Later reads then need no record of when the piece before was taken.
    explicit ScriptedTerminal(std::vector<Piece> pieces) {
        double at = 0;
        for (auto& p : pieces) {
            at += p.after;
            arrivals_.push_back({at, std::move(p.bytes)});
        }
    }
    double now() const override { return now_; }
    // Hands out at most one piece a call, even if several are due. A piece due within the time-out
    // moves the clock to its arrival, or leaves it alone if the piece was already waiting;
    // otherwise the clock moves by the full time-out and the result is empty. With a piece due at
    // 0.031, a read of 0.030 from time 0 gives nothing and leaves the clock at 0.030; the next
    // read can then return it.
    Bytes read(double timeout) {
        ++reads;
        if (!arrivals_.empty() && arrivals_.front().first <= now_ + timeout) {
            now_ = std::max(now_, arrivals_.front().first);
            Bytes b = std::move(arrivals_.front().second);
            arrivals_.pop_front();
            return b;
        }
        now_ += timeout;
        return {};
    }
    // The function holds a pointer to this terminal, so the terminal must outlive the Keyboard.
    // The tests declare it first for that reason.
    Keyboard::PieceReader reader() {
        return [this](double timeout) { return read(timeout); };
    }
    // Counts reads that time out too, so a test can tell an answer from kept bytes from one that
    // asked the terminal again.
    int reads = 0;

private:
    double now_ = 0;
    std::deque<std::pair<double, Bytes>> arrivals_;
};

// Pieces that arrive on a scripted terminal, and what successive gets return.
struct GetsCase {
    const char* what;
    std::vector<ScriptedTerminal::Piece> pieces;
    // One get per entry. A closing std::monostate checks that nothing is left over; without it,
    // later bytes go unchecked.
    std::vector<KeyEvent> expected;
};

// Takes the array by reference so that its length N is deduced. Each case gets its own terminal
// and Keyboard, so no bytes or clock time carry over.
template <size_t N>
void expect_gets(const GetsCase (&cases)[N]) {
    for (const auto& c : cases) {
        ScriptedTerminal term(c.pieces);
        Keyboard kbd(term.reader(), term);
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(kbd.get(1.0), c.expected[i]) << c.what << ", get " << i;
    }
}

// Pins two windows from both sides: after a piece that starts a sequence the rest may take about
// 30 ms (29 joins, 31 does not), and each further piece about 10 ms (9 joins, 11 does not). The
// short window starts anew with every piece: Esc, then pieces at 20, 29, 38 and 47 ms still make
// F9. Once a window has run out, the start is handed out as it is, and the late rest is plain
// text.
TEST(KeyboardGathering, PiecesJoinOnlyWithinTheGatheringWindows) {
    const GetsCase cases[] = {
        {"the rest of F10 came 5 ms later, in two pieces",
         {{0, "\x1b["}, {0.005, "2"}, {0.005, "1~"}},
         {F10, std::monostate{}}},
        {"the rest of F10 came 40 ms later",
         {{0, "\x1b"}, {0.040, "[21~"}},
         {Bytes("\x1b"), Bytes("[21~"), std::monostate{}}},
        {"the rest came 29 ms after the Esc",
         {{0, "\x1b"}, {0.029, "[21~"}},
         {F10}},
        {"the rest came 31 ms after the Esc",
         {{0, "\x1b[2"}, {0.031, "1~"}},
         {Bytes("\x1b[2"), Bytes("1~")}},
        {"each further piece 9 ms after the one before",
         {{0, "\x1b"}, {0.020, "["}, {0.009, "2"}, {0.009, "0"}, {0.009, "~"}},
         {F9}},
        {"a further piece 11 ms after the one before",
         {{0, "\x1b"}, {0.005, "[2"}, {0.011, "0~"}},
         {Bytes("\x1b[2"), Bytes("0~")}},
        {"F1 twice, 5 ms apart: gathered together, each answered",
         {{0, "\x1bOP"}, {0.005, "\x1bOP"}},
         {F1, F1, std::monostate{}}},
        {"a plain key is not held back for what follows",
         {{0, "a"}, {0.001, "\x1bOP"}},
         {Bytes("a"), F1}},
    };
    expect_gets(cases);
}

// A read is cut into keys: a run of plain text stays one event, and a sequence is an event of its
// own. Ctrl+C stays inside its text, while Ctrl+] and the End keys are split off: "ab", End, "cd"
// gives three events. Esc before a character is that character with Alt, and Esc before a whole
// sequence stays joined to it; but of two Escs before "ab", the first comes alone and the second
// takes only the "a".
TEST(KeyboardGathering, KeysThatCameInOneReadComeOutOneByOne) {
    // Terminal multiplexers and remote sessions hand over what was typed
    // meanwhile in one read.
    const GetsCase cases[] = {
        {"two function keys", {{0, "\x1bOP\x1bOP"}}, {F1, F1, std::monostate{}}},
        {"two function keys of both dialects", {{0, "\x1b[19~\x1b[[E"}}, {F8, F5}},
        {"a function key, then text", {{0, "\x1b[19~hello\r"}}, {F8, Bytes("hello\r"), std::monostate{}}},
        {"text, then a function key", {{0, "abc\x1bOP"}}, {Bytes("abc"), F1, std::monostate{}}},
        {"text with Ctrl+C, then a function key", {{0, "a\x03" "b\x1b[21~"}}, {Bytes("a\x03" "b"), F10}},
        {"an arrow, then a function key", {{0, "\x1b[A\x1bOQ"}}, {Bytes("\x1b[A"), F2}},
        {"Ctrl+F1 (a sequence with parameters), then F1",
         {{0, "\x1b[1;5P\x1bOP"}},
         {Bytes("\x1b[1;5P"), F1}},
        {"Alt+x, then F3", {{0, "\x1bx\x1bOR"}}, {Bytes("\x1bx"), F3}},
        {"F4 of the Linux text console, then its F5", {{0, "\x1b[[D\x1b[[E"}}, {Bytes("\x1b[[D"), F5}},
        {"F4, then F9", {{0, "\x1bOS\x1b[20~"}}, {Bytes("\x1bOS"), F9}},
        {"an End key between text: a key of its own",
         {{0, "ab\x1b[4~cd"}},
         {Bytes("ab"), Bytes("\x1b[4~"), Bytes("cd")}},
        {"the other End keys and Ctrl+]",
         {{0, "\x1b[F\x1bOFx\x1dy"}},
         {Bytes("\x1b[F"), Bytes("\x1bOF"), Bytes("x"), Bytes("\x1d"), Bytes("y")}},
        {"Esc alone at the end of a read after a key", {{0, "\x1bOP\x1b"}}, {F1, Bytes("\x1b"), std::monostate{}}},
        {"Esc before a whole sequence: that key with Alt", {{0, "\x1b\x1bOP"}}, {Bytes("\x1b\x1bOP")}},
        {"Esc twice, then text", {{0, "\x1b\x1b" "ab"}}, {Bytes("\x1b"), Bytes("\x1b" "a"), Bytes("b")}},
        {"a key cut at the end of a read, its rest within the window",
         {{0, "\x1bOP\x1b[2"}, {0.005, "1~"}},
         {F1, F10, std::monostate{}}},
        {"a key cut after text, its rest 20 ms later",
         {{0, "abc\x1b"}, {0.020, "OP"}},
         {Bytes("abc"), F1, std::monostate{}}},
        {"a key cut at the end of a read, its rest too late",
         {{0, "\x1bOP\x1b[2"}, {0.040, "1~"}},
         {F1, Bytes("\x1b[2"), Bytes("1~")}},
    };
    // An unfinished sequence at the end of a read still gets its window: F1 and then Esc [ 2 gives
    // F1 and F10 if "1~" follows 5 ms later, but F1, the bytes Esc [ 2 and "1~" if it takes 40 ms.
    expect_gets(cases);
}

TEST(KeyboardGathering, KeysLeftFromAReadComeWithoutWaiting) {
    // The second piece is 5 seconds away, so a second get that went to the terminal would move the
    // clock and raise the read count.
    ScriptedTerminal term({{0, "\x1bOPab"}, {5.0, "x"}});
    Keyboard kbd(term.reader(), term);
    EXPECT_EQ(kbd.get(1.0), KeyEvent(F1));
    const double after_f1 = term.now();
    const int reads = term.reads;
    EXPECT_EQ(kbd.get(1.0), KeyEvent(Bytes("ab")));
    EXPECT_EQ(term.now(), after_f1);
    EXPECT_EQ(term.reads, reads);
}

TEST(KeyboardGathering, EscAloneIsHandedOutWhenTheFirstWindowEnds) {
    ScriptedTerminal term({{0, "\x1b"}, {5.0, "x"}});
    Keyboard kbd(term.reader(), term);
    EXPECT_EQ(kbd.get(1.0), KeyEvent(Bytes("\x1b")));
    // The clock moves only through reads, so the window can be checked exactly: the first read
    // takes the Esc at time 0, the second waits 0.03 s in vain. The 1.0 s given to get() does not
    // lengthen this.
    EXPECT_DOUBLE_EQ(term.now(), 0.03);
    EXPECT_EQ(term.reads, 2);
}

TEST_F(KeyboardTest, WholeSequenceTypedAtOnceOnTheTerminalIsTheKey) {
    // The same gathering on the real terminal and the real clock: a sequence
    // typed in one write is read whole, whatever the machine's load.
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    type("\x1b[21~");
    EXPECT_EQ(kbd.get(5.0), KeyEvent(F10));
    // The sequence must be used up whole, with no tail such as "~" coming out as a key.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(kbd.get(0.2)));
}

TEST_F(KeyboardTest, EscAloneWaitsForTheGathering) {
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    type("\x1b");
    const double t0 = mono_now();
    KeyEvent got = kbd.get(1.0);
    EXPECT_EQ(got, KeyEvent(Bytes("\x1b")));
    // Slightly under the 30 ms window, to allow for the rounding of real clocks.
    EXPECT_GE(mono_now() - t0, 0.025);
}

TEST_F(KeyboardTest, PasteComesInPiecesOfAtMost64) {
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    std::string paste;
    // A repeating alphabet instead of one letter, so that lost or swapped pieces show in the
    // comparison.
    for (int i = 0; i < 200; ++i) paste.push_back(static_cast<char>('a' + i % 26));
    type(paste);
    std::string got;
    int calls = 0;
    // The limit of 50 calls ends the loop if the pieces come out far too small; a time-out ends
    // the test at the null check below.
    while (got.size() < paste.size() && calls < 50) {
        KeyEvent key = kbd.get(1.0);
        ++calls;
        const auto* bytes = std::get_if<Bytes>(&key);
        ASSERT_NE(bytes, nullptr);
        EXPECT_LE(bytes->size(), 64u);
        got += *bytes;
    }
    EXPECT_EQ(got, paste);
    // 200 bytes in pieces of at most 64 need four calls, as three carry only 192.
    EXPECT_GE(calls, 4);
}

TEST_F(KeyboardTest, LineReadsWithEchoThenRawAgainAndDropsTypeAhead) {
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    // line() blocks this thread, so the answer must come from another. The answer and the text
    // after it go in one write, which puts "left over" in the terminal's input while line() is
    // still at work.
    std::thread writer = type_when_line_mode("  y \nleft over");
    std::string answer = kbd.line("Delete all the adapter's other macros first? (y/N): ");
    writer.join();
    // The line end is removed but the spaces stay: trimming is left to the caller.
    EXPECT_EQ(answer, "  y ");
    const struct termios t = now();
    EXPECT_FALSE(t.c_lflag & ICANON);
    EXPECT_FALSE(t.c_lflag & ECHO);
    // "left over" was typed before raw mode came back, so it must not turn up as keys, where it
    // could answer something the user has not seen yet.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(kbd.get(0.2)));
}

TEST_F(KeyboardTest, EndOfInputAtTheLineLeavesRawMode) {
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    // Only line mode turns this byte into an end of input; in raw mode it would arrive as an
    // ordinary key. Hence the wait for line mode.
    std::thread writer = type_when_line_mode("\x04");  // Ctrl+D on an empty line
    EXPECT_THROW(kbd.line("? "), EndOfInput);
    writer.join();
    // The scope is still open here, so raw mode must be in force again although line() ended with
    // an exception.
    EXPECT_FALSE(now().c_lflag & ICANON);
}

TEST_F(KeyboardTest, InterruptAtTheLinePassesAndRawModeComesBack) {
    Keyboard kbd(slave_);
    KeyboardScope scope(kbd);
    std::thread raiser([this] {
        // The interrupt must come after line() has switched the mode, or the test would not show
        // that raw mode is brought back.
        eventually([this] { return (now().c_lflag & ICANON) != 0; }, 10);
        raise_interrupt();
    });
    EXPECT_THROW(kbd.line("? "), Interrupted);
    raiser.join();
    EXPECT_FALSE(now().c_lflag & ICANON);
    // The exception uses up the interrupt; one left pending could stop a later, unrelated wait.
    EXPECT_FALSE(interrupt_pending());
}

TEST_F(KeyboardTest, ScopeRestoresTheModeWhenAnErrorLeavesIt) {
    Keyboard kbd(slave_);
    try {
        KeyboardScope scope(kbd);
        EXPECT_FALSE(now().c_lflag & ICANON);
        throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
    // Unwinding has destroyed the scope by now, so the mode must match the one from before the
    // Keyboard existed.
    EXPECT_EQ(now().c_lflag, before_.c_lflag);
    EXPECT_EQ(now().c_iflag, before_.c_iflag);
}

TEST(KeyboardNoTerminal, EnteringFailsAndChangesNothing) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A pipe has no terminal mode to read or set, so enter() has to fail.
    Keyboard kbd(p[0]);
    EXPECT_THROW(kbd.enter(), std::system_error);
    kbd.leave();  // not entered: nothing to restore
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace velkor
