// The console worker's write step on a scripted port.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/console_impl.h"
#include "core/clock.h"
#include "core/errors.h"
#include "support/fake_port.h"
#include "support/scripted_clock.h"

namespace velkor {
namespace {

using test::FakePort;

// One pass of the write step: what the port still has to send, what is queued, and what must come
// out. The cases share a limit of 4096 bytes waiting in the port, so the room is 4096 minus
// out_waiting, and a file goes in pieces of at most 256 bytes. With 4000 waiting, the room is 96
// and a file of 1000 leaves 904 behind.
struct WriteStepCase {
    const char* name;
    size_t out_waiting;
    std::vector<Bytes> keys;
    size_t bulk_size;
    std::vector<size_t> expected_writes;  // sizes, in order
    size_t keys_left;
    size_t bulk_left;
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages instead of
// a dump of the struct's bytes.
void PrintTo(const WriteStepCase& c, std::ostream* os) { *os << c.name; }

class WriteStep : public ::testing::TestWithParam<WriteStepCase> {};

// Keys are joined into one write and come before the file. An entry is taken whole as long as the
// bytes gathered so far are below the room, so the last one may overshoot it: 500 bytes go out
// with a room of 96. The file piece is cut to the room that remains.
TEST_P(WriteStep, KeysFirstThenAPieceOfTheFileWithinTheRoom) {
    const WriteStepCase& c = GetParam();
    auto port = std::make_shared<FakePort>();
    port->set_out_waiting(c.out_waiting);
    auto console = std::make_shared<Console>("/dev/ttyACM0");
    console->ser.store(port);
    for (const auto& k : c.keys) console->keys.put(k);
    console->bulk = Bytes(c.bulk_size, 'f');
    console->last_write = mono_now();  // no keep-alive due

    console->_write_some();

    std::vector<size_t> sizes;
    for (const auto& w : port->writes()) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.expected_writes);
    // The queue is counted by draining it, so this must come after the write step.
    size_t left = 0;
    while (console->keys.try_get()) ++left;
    EXPECT_EQ(left, c.keys_left);
    EXPECT_EQ(console->bulk.size(), c.bulk_left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteStep,
    ::testing::Values(
        WriteStepCase{"KeysJoinedInOneWrite", 0, {"ab", "c", "\x1b[A"}, 0, {6}, 0, 0},
        WriteStepCase{"KeysThenAFilePiece", 0, {"x"}, 1000, {1, 256}, 0, 744},
        WriteStepCase{"FileAloneInPiecesOf256", 0, {}, 1000, {256}, 0, 744},
        WriteStepCase{"LastPieceOfAFile", 0, {}, 232, {232}, 0, 0},
        // Room 6: "abc" (3 < 6) and "defgh" (8) are taken, "x" waits; no room
        // is left for the file.
        WriteStepCase{"EntryTakenWhileUnderTheRoom", 4090, {"abc", "defgh", "x"}, 500, {8}, 1, 500},
        WriteStepCase{"LongEntryWrittenWhole", 4000, {Bytes(500, 'k')}, 0, {500}, 0, 0},
        WriteStepCase{"FilePieceShrinksToTheRoom", 4000, {}, 1000, {96}, 0, 904},
        WriteStepCase{"NothingWhenThePortIsFull", 4096, {"a"}, 1000, {}, 1, 1000},
        WriteStepCase{"NothingWhenOverfull", 5000, {"a"}, 1000, {}, 1, 1000}),
    [](const ::testing::TestParamInfo<WriteStepCase>& info) { return std::string(info.param.name); });

TEST(WriteStepFile, ThousandBytesGoAsFourPieces) {
    auto port = std::make_shared<FakePort>();
    auto console = std::make_shared<Console>("/dev/ttyACM0");
    console->ser.store(port);
    // No keep-alive comes due in the pass after the last piece, however slowly this runs.
    test::ScriptedClock clock;
    console->clock = &clock;
    console->last_write = clock.now();
    Bytes file;
    // Multiplying by 7 gives 256 different byte values before the pattern repeats, so a byte lost
    // or doubled inside a piece shows up in the comparison with the file.
    for (int i = 0; i < 1000; ++i) file.push_back(static_cast<char>(i * 7));
    console->bulk = file;
    // Four passes send 3 * 256 + 232 = 1000 bytes. The fifth finds nothing left and must add no
    // write.
    for (int i = 0; i < 5; ++i) console->_write_some();
    std::vector<size_t> sizes;
    for (const auto& w : port->writes()) sizes.push_back(w.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{256, 256, 256, 232}));
    EXPECT_EQ(port->written(), file);
}

TEST(KeepAlive, SentOnlyInAnIdlePassAfterASecondWithItsOwnTimeOut) {
    auto port = std::make_shared<FakePort>();
    auto console = std::make_shared<Console>("/dev/ttyACM0");
    console->ser.store(port);
    // Differs from the 3 seconds of the keep-alive, so the checks below can tell the temporary
    // time-out from the restored one.
    port->set_write_timeout_plain(10);
    // The second is counted on a clock the test moves, however slowly it runs.
    test::ScriptedClock clock(100.0);
    console->clock = &clock;

    console->last_write = clock.now();
    clock.advance(0.99);
    console->_write_some();
    EXPECT_TRUE(port->writes().empty()) << "not before a second has passed";

    // Now 1.49 seconds after the last write, so a keep-alive would be due if no key were waiting.
    clock.advance(0.5);
    console->keys.put("k");
    console->_write_some();
    EXPECT_EQ(port->writes(), (std::vector<Bytes>{"k"})) << "a pass that wrote keys sends no keep-alive";

    clock.advance(1.5);
    // Enough time has passed again, but three bytes still wait in the port. The pass must also
    // leave last_write alone: the next one runs at the same clock reading and has to send.
    port->set_out_waiting(3);
    console->_write_some();
    EXPECT_EQ(port->writes().size(), 1u) << "nor one whose port still had bytes to send";

    port->set_out_waiting(0);
    console->_write_some();
    ASSERT_EQ(port->writes().size(), 2u);
    EXPECT_EQ(port->writes()[1], Bytes("\xff"));
    // Index 1 is the keep-alive's own write. It runs with a time-out of 3 seconds, and the port's
    // 10 are back once the step returns.
    EXPECT_EQ(port->write_timeouts_seen()[1], 3.0);
    EXPECT_EQ(port->write_timeout(), 10.0);

    clock.advance(0.99);
    console->_write_some();
    EXPECT_EQ(port->writes().size(), 2u) << "the keep-alive restarts the second";
    // 0.99 + 0.02 makes 1.01 seconds since the keep-alive, just past the limit.
    clock.advance(0.02);
    console->_write_some();
    EXPECT_EQ(port->writes().size(), 3u) << "and ends it";
}

// The time-out has to be restored on the error path too, or later writes on this port would run
// with the short one.
TEST(KeepAlive, FailedKeepAliveSetsTheTimeOutBackAndReportsTheError) {
    auto port = std::make_shared<FakePort>();
    auto console = std::make_shared<Console>("/dev/ttyACM0");
    console->ser.store(port);
    port->fail_writes_with([] { throw PortTimeoutError("Write timeout"); });
    // Two seconds in the past makes the keep-alive due at once, without a wait in the test.
    const double before = mono_now() - 2;
    console->last_write = before;
    EXPECT_THROW(console->_write_some(), PortTimeoutError);
    EXPECT_EQ(port->write_timeouts_seen(), (std::vector<double>{3.0}));
    EXPECT_EQ(port->write_timeout(), 10.0);
    // last_write moves even though the write threw, so the next pass does not try again straight
    // away.
    EXPECT_GT(console->last_write, before) << "a failed keep-alive still counts";
}

// A port whose out_waiting fails: counted as nothing waiting.
class OutWaitingFails : public FakePort {
public:
    size_t out_waiting() override { throw PortError("no idea"); }
};

// Both uses of out_waiting are covered: the room for keys in the first pass, and the test for an
// idle port in the second, where a keep-alive goes out only if nothing waits.
TEST(KeepAlive, OutWaitingThatFailsCountsAsNothingWaiting) {
    auto port = std::make_shared<OutWaitingFails>();
    auto console = std::make_shared<Console>("/dev/ttyACM0");
    console->ser.store(port);
    // Longer than the whole 4096 of room, yet written in one piece because it is the first entry
    // taken.
    console->keys.put(Bytes(5000, 'a'));
    console->_write_some();
    console->last_write = mono_now() - 2;
    console->_write_some();
    ASSERT_EQ(port->writes().size(), 2u);
    EXPECT_EQ(port->writes()[0].size(), 5000u);
    EXPECT_EQ(port->writes()[1], Bytes("\xff"));
}

// The write step does not swallow a lost link: the exception leaves _write_some for whoever runs
// the loop.
TEST(WriteStepErrors, AWriteErrorReachesTheCaller) {
    auto port = std::make_shared<FakePort>();
    auto console = std::make_shared<Console>("/dev/ttyACM0");
    console->ser.store(port);
    port->lose_link("device reports readiness to read but returned no data");
    console->keys.put("a");
    EXPECT_THROW(console->_write_some(), PortError);
}

TEST(Help, IsExactlyItsTenLinesBetweenLineFeeds) {
    const std::string lines[] = {
        "--- Velkor Adapter console 1.20 ---",
        "  Copyright (c) 2026 the Velkor-Console developers",
        "  F1  this help                F2  Bluetooth LE counts",
        "  F3  choose another connection (USB cable or Bluetooth)",
        "  F5  update the adapter's firmware",
        "  F6  type a text file         F7  load macros from a file",
        "  F8  save macros to a file    F9  third-party software notices",
        "  F10 quit",
        "  Everything else goes to the adapter: its commands end with Enter",
        "  (type ? and Enter there for the list).",
    };
    // The text opens with a line feed and each line ends with one, so there is no blank line at
    // the end.
    std::string expected = "\n";
    for (const auto& line : lines) expected += line + "\n";
    EXPECT_EQ(help_text(), expected);
}

TEST(Help, HasTheVersionAndCopyrightBetweenLineFeeds) {
    const std::string help = help_text();
    EXPECT_EQ(help.front(), '\n');
    EXPECT_EQ(help.back(), '\n');
    EXPECT_NE(help.find("--- Velkor Adapter console 1.20 ---\n  Copyright"), std::string::npos);
    // The right-hand key names start at the 32nd character of their lines.
    for (const char* key : {"F2  Bluetooth", "F7  load", "F9  third"}) {
        size_t at = help.find(key);
        ASSERT_NE(at, std::string::npos);
        // The text begins with a line feed, so rfind finds one before each key. Adding 1 gives the
        // line's first character; "  F1  this help" is 15 characters, and 16 spaces bring F2 to
        // offset 31.
        size_t line_start = help.rfind('\n', at) + 1;
        EXPECT_EQ(at - line_start, 31u) << key;
    }
    EXPECT_NE(help.find("  (type ? and Enter there for the list).\n"), std::string::npos);
}

}  // namespace
}  // namespace velkor
