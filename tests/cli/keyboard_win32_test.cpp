// The Windows keyboard reader: special keys, characters, waits and lines.
#include <windows.h>

#include <gtest/gtest.h>

#include "cli/keyboard.h"
#include "cli/win_keys.h"
#include "core/clock.h"
#include "core/errors.h"

namespace velkor {
namespace {

// These helpers build both sorts of event from plain strings, so the tables below can hold them
// side by side. `nothing` is the event for no key.
KeyEvent bytes(const std::string& b) { return Bytes(b); }
KeyEvent fkey(const std::string& name) { return FunctionKey{name}; }
const KeyEvent nothing = std::monostate{};

// The key event for the code units a key puts out, and how many of them it used.
std::pair<KeyEvent, size_t> event_of(std::vector<wchar_t> units) {
    // The first unit is passed in directly and so counts as used; the others are counted as the
    // function asks for them. Asking past the end yields 0xFFFF without raising the count.
    size_t used = 1;
    KeyEvent e = win_key_event(units[0], [&] {
        return used < units.size() ? units[used++] : static_cast<wchar_t>(0xFFFF);
    });
    return {e, used};
}

TEST(WinKeys, EverySpecialKeyAfterEitherPrefix) {
    struct Case {
        wchar_t code;
        KeyEvent event;
    } cases[] = {
        {L'H', bytes("\x1b[A")},  {L'P', bytes("\x1b[B")},  {L'M', bytes("\x1b[C")},  {L'K', bytes("\x1b[D")},
        {L'G', bytes("\x1b[1~")}, {L'O', bytes("\x1b[4~")}, {L'S', bytes("\x1b[3~")}, {L'R', bytes("\x1b[2~")},
        {L'I', bytes("\x1b[5~")}, {L'Q', bytes("\x1b[6~")}, {L';', fkey("F1")},       {L'<', fkey("F2")},
        {L'=', fkey("F3")},       {L'?', fkey("F5")},       {L'@', fkey("F6")},       {L'A', fkey("F7")},
        {L'B', fkey("F8")},       {L'C', fkey("F9")},       {L'D', fkey("F10")},
        // No row: F4, F11, F12, Ctrl+Home, Alt+F1, a letter.
        {0x3E, nothing},          {0x85, nothing},          {0x86, nothing},          {0x77, nothing},
        {0x68, nothing},          {L'x', nothing},
    };
    // Equal to the number of cases above that expect a key, so a row added to the table without a
    // case here is noticed.
    EXPECT_EQ(WIN_KEYS.size(), 19u);
    for (wchar_t prefix : {wchar_t(0x0000), wchar_t(0x00E0)}) {
        for (const auto& c : cases) {
            auto [event, used] = event_of({prefix, c.code});
            EXPECT_EQ(event, c.event) << std::hex << int(prefix) << " " << int(c.code);
            // The code after a prefix is taken even when it has no row. Otherwise the "x" after a
            // prefix would come out next as a typed letter.
            EXPECT_EQ(used, 2u);
        }
    }
}

// Surrogate halves are joined before encoding: D83D and DE00 make U+1F600, four bytes in UTF-8. A
// first half followed by "a" gives nothing and uses up both units, so the "a" is dropped with it;
// a second half alone uses only itself.
TEST(WinKeys, CharactersGoAsUtf8AndBackspaceAsDelete) {
    struct Case {
        std::vector<wchar_t> units;
        KeyEvent event;
        size_t used;
    } cases[] = {
        {{L'a'}, bytes("a"), 1},
        {{0x0D}, bytes("\r"), 1},                    // Enter
        {{0x1B}, bytes("\x1b"), 1},                  // Esc
        {{0x08}, bytes("\x7f"), 1},                  // Backspace
        {{0x03}, bytes("\x03"), 1},                  // a control key
        {{0x00E9}, bytes("\xC3\xA9"), 1},            // é
        {{0x20AC}, bytes("\xE2\x82\xAC"), 1},        // €
        {{0xD83D, 0xDE00}, bytes("\xF0\x9F\x98\x80"), 2},  // beyond the first 65536, in two halves
        {{0xD83D, L'a'}, nothing, 2},                // a first half without its second
        {{0xDE00}, nothing, 1},                      // a second half alone
    };
    for (const auto& c : cases) {
        auto [event, used] = event_of(c.units);
        EXPECT_EQ(event, c.event) << std::hex << int(c.units[0]);
        EXPECT_EQ(used, c.used) << std::hex << int(c.units[0]);
    }
}

// Counts on no key being pressed at the console during the wait. The lower bound is half the
// time-out, which leaves room for coarse timers.
TEST(WindowsKeyboard, NoKeyGivesNothingAfterTheTimeOut) {
    Keyboard kbd;
    KeyboardScope scope(kbd);
    double t0 = mono_now();
    EXPECT_EQ(kbd.get(0.1), nothing);
    double took = mono_now() - t0;
    EXPECT_GT(took, 0.05);
    EXPECT_LT(took, 2.0);
}

TEST(WindowsKeyboard, LineReadsOneLineFromStandardInput) {
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    const std::string typed = "y\r\nlater\r\n";
    DWORD n = 0;
    WriteFile(w, typed.data(), static_cast<DWORD>(typed.size()), &n, nullptr);
    // Closed before the first read, so that the pipe reports its end once the two lines are used
    // up. With the write end open, the third line() would wait for ever.
    CloseHandle(w);
    // The standard handle belongs to the whole process, so it is put back at the end for the tests
    // that follow.
    HANDLE old = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, r);
    Keyboard kbd;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kbd.line("Delete all the adapter's other macros first? (y/N): "), "y");
    // The first call must leave the second line for this one, though both were in the pipe from
    // the start.
    EXPECT_EQ(kbd.line("? "), "later");
    EXPECT_THROW(kbd.line("? "), EndOfInput);
    // Three prompts: the one before the failed read is printed too.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Delete all the adapter's other macros first? (y/N): ? ? ");
    SetStdHandle(STD_INPUT_HANDLE, old);
    CloseHandle(r);
}

}  // namespace
}  // namespace velkor
