// The simulator's macro commands on their own, fed through a scripted link.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "sim_parts.h"

namespace {

// Plays back scripted input and collects what is sent. Each recv hands over one piece whole and
// ignores its timeout, so the pieces show how the reader copes with text cut at that point.
class ScriptedIo : public sim::SimIo {
public:
    explicit ScriptedIo(std::deque<std::string> input = {}) : input_(std::move(input)) {}
    std::string recv(double) override {
        // Once the script has run out, recv returns an empty string at once instead of waiting.
        if (input_.empty()) return "";
        std::string s = input_.front();
        input_.pop_front();
        return s;
    }
    void send(std::string_view bytes) override { output += bytes; }
    std::string output;

private:
    std::deque<std::string> input_;
};

// Locks the state's mutex itself, so a caller must not already hold it: std::mutex is not
// recursive.
void set(sim::SimState& state, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.settings[key] = value;
}

// Tests for the entry, so a key stored with an empty value still counts as present.
bool has(const sim::SimState& state, const std::string& key) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.settings.count(key) != 0;
}

// Each call has its own link, so the result is the output of this command alone, while settings
// carry over in the state.
std::string run(sim::SimState& state, const std::string& line, std::deque<std::string> input = {}) {
    ScriptedIo io(std::move(input));
    sim::handle_macro_command(io, state, line);
    return io.output;
}

TEST(SimMacros, ListsStoredMacrosInKeyOrderWithSummaryAndEndMarker) {
    sim::SimState state;
    set(state, "macro:F2", "b c");
    set(state, "macro:Shift+F1", "x");
    set(state, "macro:F1", "caf\xe9");
    const std::string out = run(state, "M");
    // The macros were set in another order than they are listed. The 8 keys are 4 for "caf\xe9", 3
    // for "b c" and 1 for "x".
    EXPECT_NE(out.find("\nF1 = caf\xe9\r\nF2 = b c\r\nShift+F1 = x\r\n[macros: 3 defined, 8 keys]\r\n"
                       "[end of macros]\r\n"),
              std::string::npos)
        << out;

    set(state, "macros_no_listing", "1");
    EXPECT_EQ(run(state, "M").find("[end of macros]"), std::string::npos);
}

TEST(SimMacros, DefinesDeletesAndRefusesMacros) {
    sim::SimState state;
    // The text may come in pieces.
    EXPECT_EQ(run(state, "M!f3", {"hel", "lo\x1a"}), "[F3: macro of 5 keys saved]\r\n");
    // "f3" is stored as "F3", the pieces are joined, and the closing \x1a is not part of the text.
    EXPECT_EQ(state.get("macro:F3"), "hello");
    // An empty text means delete, and a key that had no macro gets the same answer.
    EXPECT_EQ(run(state, "M!Shift+F12", {"\x1a"}), "[Shift+F12: macro deleted]\r\n");
    EXPECT_EQ(run(state, "M!F4", {"!\x1a"}), "[F4: macro of 1 key saved]\r\n");
    EXPECT_EQ(run(state, "M!F3", {"\x1a"}), "[F3: macro deleted]\r\n");
    EXPECT_FALSE(has(state, "macro:F3"));
    EXPECT_EQ(run(state, "M!F99", {"x\x1a"}), "[not a macro key: F99]\r\n");
    EXPECT_EQ(run(state, "M!", {"x\x1a"}).rfind("[nothing typed", 0), 0u);
    // rfind with position 0 tests the beginning only. 256 keys are refused, and nothing may be
    // stored.
    EXPECT_EQ(run(state, "M!F5", {std::string(256, 'k') + "\x1a"}).rfind("[F5: could NOT save", 0), 0u);
    EXPECT_FALSE(has(state, "macro:F5"));
    // A text that never ends gets no answer.
    EXPECT_EQ(run(state, "M!F6", {"abc"}), "");

    EXPECT_EQ(run(state, "M -* now"), "[all macros deleted]\r\n");
    EXPECT_FALSE(has(state, "macro:F4"));
    set(state, "macros_old_firmware", "1");
    EXPECT_EQ(run(state, "M -* now").find("deleted]"), std::string::npos);
}

TEST(SimMacros, AddsNotesWhenAsked) {
    sim::SimState state;
    set(state, "macros_left_out", "Foo");
    set(state, "macros_end_note", "F1");
    EXPECT_EQ(run(state, "M!F1", {"ab\x1a"}),
              "[F1: macro of 2 keys saved]\r\n[End now plays F1]\r\n[{Foo} left out]\r\n");
    // In two pieces, the whole answer all the same.
    set(state, "macros_split_answer", "0.01");
    EXPECT_EQ(run(state, "M!F2", {"ab\x1a"}),
              "[F2: macro of 2 keys saved]\r\n[End now plays F1]\r\n[{Foo} left out]\r\n");
}

TEST(SimMacros, FaultsHitTheNthDefine) {
    // The settings count defines from 1, so F1 goes through and F2 to F5 each meet one fault.
    sim::SimState state;
    set(state, "macros_no_answer_at", "2");
    set(state, "macros_half_answer_at", "3");
    set(state, "macros_garbage_at", "4");
    set(state, "macros_drop_link_at", "5");
    double restarted = 0;
    state.restart = [&](double seconds) { restarted = seconds; };
    EXPECT_EQ(run(state, "M!F1", {"a\x1a"}), "[F1: macro of 1 key saved]\r\n");
    EXPECT_EQ(run(state, "M!F2", {"a\x1a"}), "");
    const std::string half = run(state, "M!F3", {"a\x1a"});
    EXPECT_EQ(half, "[F3: macro of");
    const std::string garbage = run(state, "M!F4", {"a\x1a"});
    EXPECT_EQ(garbage.find("saved]"), std::string::npos);
    EXPECT_NE(garbage.find('\xfe'), std::string::npos);
    EXPECT_THROW(run(state, "M!F5", {"a\x1a"}), sim::LinkDown);
    // The dropped link also calls the restart hook, with -1 in place of a number of seconds.
    EXPECT_EQ(restarted, -1);
    // Defines that met a fault are counted too.
    EXPECT_EQ(state.get("macros_define_count"), "5");
}

}  // namespace
