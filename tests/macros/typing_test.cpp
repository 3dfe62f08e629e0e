/*
 * Checks check_type_size and type_file against fake ports: what is refused before a byte goes out,
 * what is written, which echo is shown and when the typing ends. Handlers set on the port feed the
 * echo in answer to a write, WriteClock notes when each write came, and captured standard output
 * shows what the user would see. A full run writes START, the file's bytes and, after eleven
 * seconds without echo, END.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "adapter_script.h"
#include "core/clock.h"
#include "core/errors.h"
#include <system_error>
#include "macros/macros.h"
#include "support/fake_port.h"
#include "support/scratch_folder.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

using test::FakeBlePort;
using test::FakePort;
using test::ScratchFolder;
using test::user_error_of;
using test::write_file;
using test::writes_after_menu;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The handlers compare a whole write with these two, so each must go out as a write of its own.
const Bytes START = "\x1b[1~";
const Bytes END = "\x1b[4~";
// U+FFFD in UTF-8, shown in place of bytes that can't be decoded.
const std::string FFFD = "\xef\xbf\xbd";

// When each write happened, by the monotonic clock.
class WriteClock {
public:
    // Gives the time of the first write equal to `data`, or -1 when there was none. A missing
    // write therefore shows up as an absurd time difference in the checks.
    double at(const Bytes& data) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [d, t] : times_)
            if (d == data) return t;
        return -1;
    }
    void note(const Bytes& data) {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.emplace_back(data, mono_now());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Bytes, double>> times_;
};

TEST(CheckTypeSize, LimitsOnlyLowEnergyLinks) {
    // The size is shown in whole KB: 61441 bytes is one over the limit of 60 * 1024 = 61440, yet
    // still reads as 60 KB.
    const std::string too_big_60 =
        "That file is 60 KB: over Bluetooth Low Energy files of up to 60 KB\ncan be typed.  Use the USB cable for bigger ones.";
    struct Case {
        bool ble;
        size_t size;
        std::string error;
    } cases[] = {
        {true, 61440, "<no error>"},
        {true, 61441, too_big_60},
        {true, 61 * 1024, "That file is 61 KB: over Bluetooth Low Energy files of up to 60 KB\ncan be typed.  Use the USB cable for bigger ones."},
        {true, 0, "<no error>"},
        {false, 10 * 1024 * 1024, "<no error>"},
    };
    FakeBlePort ble;
    FakePort serial;
    for (const auto& c : cases) {
        const Bytes text(c.size, 'x');
        // The cast gives both branches of the conditional the common type Port*.
        EXPECT_EQ(user_error_of([&] { check_type_size(c.ble ? &ble : static_cast<Port*>(&serial), text); }),
                  c.error)
            << c.size;
    }
    // Without a port there is no limit either.
    EXPECT_EQ(user_error_of([&] { check_type_size(nullptr, Bytes(100000, 'x')); }), "<no error>");
    EXPECT_TRUE(ble.writes().empty());
}

TEST(TypeFile, RefusesFilesBeforeSendingAnything) {
    ScratchFolder dir;
    const std::string big = (dir / "big.txt").string();
    // One byte over the limit, the smallest file that is refused.
    write_file(big, Bytes(61441, 'a'));
    FakeBlePort ble;
    EXPECT_EQ(user_error_of([&] { type_file(ble, big); }),
              "That file is 60 KB: over Bluetooth Low Energy files of up to 60 KB\ncan be typed.  Use the USB cable for bigger ones.");
    EXPECT_TRUE(ble.writes().empty());

    FakePort serial;
    const std::string missing = (dir / "missing.txt").string();
    EXPECT_EQ(user_error_of([&] { type_file(serial, missing); }),
              "Can't read " + missing + ": " + std::generic_category().message(ENOENT));
    const std::string folder = dir.path().string();
    EXPECT_EQ(user_error_of([&] { type_file(serial, folder); }),
              "Can't read " + folder + ": " + std::generic_category().message(EISDIR));
    EXPECT_TRUE(serial.writes().empty());
}

TEST(TypeFile, TypesTheFileAndShowsTheEchoUntilElevenQuietSeconds) {
    ScratchFolder dir;
    const std::string path = (dir / "prog.txt").string();
    const Bytes program = "10 PRINT \"HI\"\r\n20 GOTO 10\r\n";
    write_file(path, program);

    FakePort port;
    WriteClock clock;
    // Atomic, like the flag below, so the handlers may run on another thread than the test.
    std::atomic<double> last_echo{0};
    std::atomic<bool> first_read{true};
    port.on_write([&](const Bytes& data, FakePort& p) {
        clock.note(data);
        if (data == program) {
            // é cut between two reads, then a bad byte 5 s later.
            p.feed("10 PRINT\xc3");
            p.feed_later("\xff more\r\n", 5.0);
            // The time the last piece is due, from which the quiet seconds are counted. The echo
            // at 5 s must start the wait afresh.
            last_echo = mono_now() + 5.0;
        }
        if (data == END) p.feed("\r\n[typing ended]\r\n");
    });
    port.on_read([&](const Bytes&, FakePort& p) {
        // exchange lets only the first read add this piece, the second half of the é.
        if (first_read.exchange(false)) p.feed("\xa9 ok");
    });

    CaptureStdout();
    type_file(port, path);
    // The two halves of the é appear as two U+FFFD, not as one letter: each read is decoded by
    // itself. The bad byte gives the third.
    EXPECT_EQ(GetCapturedStdout(),
              "10 PRINT" + FFFD + FFFD + " ok" + FFFD + " more\r\n" + "\r\n[typing ended]\r\n");
    // Sent unchanged, CR LF and all, between the two sequences.
    EXPECT_EQ(writes_after_menu(port), (std::vector<Bytes>{START, program, END}));
    EXPECT_EQ(port.flushes(), 1);
    // The adapter gets at least 0.3 s after START before the text arrives.
    EXPECT_GE(clock.at(program) - clock.at(START), 0.3);
    // The lower bound sits just under eleven seconds to allow for small timing differences, the
    // upper one leaves room for a slow machine.
    const double quiet = clock.at(END) - last_echo;
    EXPECT_GE(quiet, 10.9);
    EXPECT_LT(quiet, 14.0);
}

// With no bytes to send there is no write between START and END, but the wait for echo still runs:
// 0.3 s after START plus 11 s gives the 11.3 s below. "bye" comes half a second after END and must
// still be shown, so reading goes on past END.
TEST(TypeFile, EmptyFileWaitsElevenSecondsThenEndsTyping) {
    ScratchFolder dir;
    const std::string path = (dir / "empty.txt").string();
    write_file(path, "");
    FakePort port;
    WriteClock clock;
    port.on_write([&](const Bytes& data, FakePort& p) {
        clock.note(data);
        if (data == END) p.feed_later("bye", 0.5);
    });
    CaptureStdout();
    type_file(port, path);
    EXPECT_EQ(GetCapturedStdout(), "bye");
    EXPECT_EQ(writes_after_menu(port), (std::vector<Bytes>{START, END}));
    const double waited = clock.at(END) - clock.at(START);
    EXPECT_GE(waited, 11.3);
    EXPECT_LT(waited, 15.0);
}

TEST(TypeFile, WithoutWaitingReturnsAfterTheFlushAndStaysInTypingMode) {
    ScratchFolder dir;
    const std::string path = (dir / "t.txt").string();
    write_file(path, "HELLO\r");
    FakePort port;
    port.on_write([](const Bytes& data, FakePort& p) {
        // This echo must not be shown, as the captured output has to stay empty.
        if (data == "HELLO\r") p.feed("HELLO");
    });
    CaptureStdout();
    const double start = mono_now();
    type_file(port, path, false);
    // Far below the eleven quiet seconds, so a wait for echo would be noticed.
    EXPECT_LT(mono_now() - start, 5.0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(writes_after_menu(port), (std::vector<Bytes>{START, "HELLO\r"}));
    EXPECT_EQ(port.flushes(), 1);
}

TEST(TypeFile, PortErrorsEndItBeforeTheEndSequence) {
    ScratchFolder dir;
    const std::string path = (dir / "t.txt").string();
    write_file(path, "RUN\r");

    FakePort lost;
    // The link goes while the echo is shown.
    lost.on_write([](const Bytes& data, FakePort& p) {
        if (data == "RUN\r") p.feed("R");
    });
    // The first read brings the "R" and takes the link away, so the error comes up while echo is
    // being read and END is never written.
    lost.on_read([](const Bytes&, FakePort& p) { p.lose_link("device disconnected"); });
    EXPECT_THROW(type_file(lost, path), PortError);
    EXPECT_EQ(writes_after_menu(lost), (std::vector<Bytes>{START, "RUN\r"}));

    FakePort stuck;
    stuck.on_write([](const Bytes& data, FakePort& p) {
        // START itself still succeeds; the write after it, the text, is the one that times out.
        if (data == START) p.fail_writes_with([] { throw PortTimeoutError("Write timeout"); });
    });
    EXPECT_THROW(type_file(stuck, path), PortTimeoutError);
    EXPECT_EQ(writes_after_menu(stuck), std::vector<Bytes>{START});
}

}  // namespace
}  // namespace velkor
