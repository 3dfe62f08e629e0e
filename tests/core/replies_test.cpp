#include "core/replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "support/fake_port.h"

namespace velkor {
namespace {

using test::FakePort;

// Counts the reads, and can be told to fail them in a given way.
class CountingPort : public FakePort {
public:
    std::atomic<int> reads{0};
    std::function<void()> fail_read;
    std::function<void()> fail_in_waiting;
    Bytes read(size_t size) override {
        ++reads;
        if (fail_read) fail_read();
        return FakePort::read(size);
    }
    size_t in_waiting() override {
        if (fail_in_waiting) fail_in_waiting();
        return FakePort::in_waiting();
    }
};

// Feeds a byte every 20 ms until stopped: an adapter that never stops printing.
class Chatter {
public:
    explicit Chatter(FakePort& port) : thread_([this, &port] {
        while (!stop_) {
            port.feed("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~Chatter() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ReadText, CollectsForTheWholeTimeWithoutAMarker) {
    for (const std::optional<Bytes>& marker : {std::optional<Bytes>(), std::optional<Bytes>("")}) {
        FakePort port;
        port.feed("abc");
        // Due 0.1 s in, well inside the 1.5 s however late its thread runs.
        port.feed_later("def", 0.1);
        const double start = mono_now();
        EXPECT_EQ(read_text(port, 1.5, marker), "abcdef");
        const double took = mono_now() - start;
        EXPECT_GE(took, 1.5);
        EXPECT_LT(took, 4.0);
    }
}

TEST(ReadText, StopsAtAMarkerSplitAcrossReadsAndKeepsWhatFollowsIt) {
    FakePort port;
    port.feed("data\r\nEN");
    port.feed_later("D\r\nafter", 0.2);
    const double start = mono_now();
    EXPECT_EQ(read_text(port, 10.0, Bytes("END\r\n")), "data\r\nEND\r\nafter");
    EXPECT_LT(mono_now() - start, 3.0);
}

TEST(ReadText, NeverSpinsOnASilentPort) {
    CountingPort port;
    EXPECT_EQ(read_text(port, 1.0), "");
    // About one read per read time-out (0.05 s): some 20, never a spin.
    EXPECT_LE(port.reads.load(), 30);
    EXPECT_GE(port.reads.load(), 3);
}

TEST(Readers, NothingToWaitForLeavesThePortAlone) {
    CountingPort port;
    port.feed("pending");
    EXPECT_EQ(read_text(port, 0.0), "");
    EXPECT_EQ(read_text(port, -1.0, Bytes("x")), "");
    EXPECT_EQ(read_until_quiet(port, 0.0, 5.0), "");
    EXPECT_EQ(read_until_quiet(port, -0.5, 5.0), "");
    EXPECT_EQ(read_until_quiet(port, 0.6, 0.0), "");
    EXPECT_EQ(port.reads.load(), 0);
    EXPECT_EQ(port.in_waiting(), 7u);
}

TEST(Readers, EndQuietlyOnThePortErrorAndReturnWhatCame) {
    // Lost before anything came.
    for (int reader = 0; reader < 2; ++reader) {
        FakePort port;
        port.lose_link("device disconnected");
        const double start = mono_now();
        Bytes got = reader == 0 ? read_text(port, 5.0) : read_until_quiet(port, 2.0, 5.0);
        EXPECT_EQ(got, "");
        EXPECT_LT(mono_now() - start, 1.9);  // sooner than either reader's own wait
    }
    // Lost after part of a reply: what came is kept.
    for (int reader = 0; reader < 2; ++reader) {
        FakePort port;
        port.feed("half a rep");
        port.lose_link("device disconnected", true);
        Bytes got = reader == 0 ? read_text(port, 5.0, Bytes("never")) : read_until_quiet(port, 2.0, 5.0);
        EXPECT_EQ(got, "half a rep");
    }
    // The write time-out kind counts as the port error too, from either call.
    for (int reader = 0; reader < 2; ++reader) {
        CountingPort port;
        port.feed("ab");
        port.fail_read = [&] {
            if (port.reads.load() > 1) throw PortTimeoutError("Write timeout");
        };
        EXPECT_EQ(reader == 0 ? read_text(port, 5.0) : read_until_quiet(port, 2.0, 5.0), "ab");
        CountingPort other;
        other.fail_in_waiting = [] { throw PortError("closed"); };
        EXPECT_EQ(reader == 0 ? read_text(other, 5.0) : read_until_quiet(other, 2.0, 5.0), "");
    }
}

// A caller that asks is told why the collecting ended early: the very error
// of the lost link, and nothing when the adapter was merely silent or done.
TEST(Readers, TellTheCallerWhoAsksOfTheLinkThatWent) {
    for (int reader = 0; reader < 2; ++reader) {
        SCOPED_TRACE(reader == 0 ? "read_text" : "read_until_quiet");
        FakePort port;
        port.feed("half a rep");
        port.lose_link("device disconnected", true);
        std::exception_ptr lost;
        Bytes got = reader == 0 ? read_text(port, 5.0, Bytes("never"), &lost) : read_until_quiet(port, 2.0, 5.0, &lost);
        EXPECT_EQ(got, "half a rep");
        ASSERT_TRUE(lost);
        try {
            std::rethrow_exception(lost);
        } catch (const PortError& e) {
            EXPECT_STREQ(e.what(), "device disconnected");
        }

        FakePort whole;
        whole.feed("done]");
        std::exception_ptr none;
        got = reader == 0 ? read_text(whole, 0.3, Bytes("done]"), &none) : read_until_quiet(whole, 0.1, 0.3, &none);
        EXPECT_EQ(got, "done]");
        EXPECT_FALSE(none) << "an answer that ended as it should is no loss";
    }
}

TEST(Readers, TheSystemsOwnErrorsPassToTheCaller) {
    for (int reader = 0; reader < 2; ++reader) {
        CountingPort port;
        port.fail_read = [] { throw std::system_error(EIO, std::generic_category(), "read"); };
        EXPECT_THROW(reader == 0 ? read_text(port, 1.0) : read_until_quiet(port, 0.5, 1.0), std::system_error);
    }
}

TEST(ReadUntilQuiet, SilenceCountsFromTheStartAndEachByteRestartsIt) {
    {
        FakePort silent;
        const double start = mono_now();
        EXPECT_EQ(read_until_quiet(silent, 0.3, 6.0), "");
        const double took = mono_now() - start;
        EXPECT_GE(took, 0.3);
        EXPECT_LT(took, 3.0);
    }
    {
        FakePort port;
        port.feed_later("late", 3.0);
        const double start = mono_now();
        EXPECT_EQ(read_until_quiet(port, 0.4, 6.0), "");
        EXPECT_LT(mono_now() - start, 2.9);
        // The late reply lands after the reader gave up; wait for it so the
        // feeding thread never outlives the port.
        EXPECT_EQ(read_text(port, 3.0, Bytes("late")), "late");
    }
    {
        FakePort port;
        // Timed from before the feeding: "b" is due 0.8 s after its own call,
        // so the reader cannot end before 2.3 s from here. Each piece lands
        // well inside the 1.5 s of quiet, however late its thread runs.
        const double start = mono_now();
        port.feed_later("a", 0.2);
        port.feed_later("b", 0.8);
        EXPECT_EQ(read_until_quiet(port, 1.5, 8.0), "ab");
        const double took = mono_now() - start;
        EXPECT_GE(took, 2.3);
        EXPECT_LT(took, 5.0);
    }
}

TEST(ReadUntilQuiet, AnAdapterThatNeverStopsIsCutOffAfterLongest) {
    FakePort port;
    Bytes got;
    double took;
    {
        Chatter chatter(port);
        const double start = mono_now();
        // A byte every 20 ms never leaves 0.8 s of quiet, however loaded.
        got = read_until_quiet(port, 0.8, 2.0);
        took = mono_now() - start;
    }
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 4.0);
    EXPECT_GE(got.size(), 10u);
    EXPECT_EQ(got.find_first_not_of('x'), Bytes::npos);
}

TEST(Readers, CtrlCEndsTheWaitOnTheMainThread) {
    install_interrupt_handler();
    FakePort port;
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raise_interrupt();
    });
    const double start = mono_now();
    EXPECT_THROW(read_text(port, 5.0), Interrupted);
    later.join();
    EXPECT_LT(mono_now() - start, 2.0);
}

TEST(ToMenu, SendsTheThreeBytesApartAndDropsWhatTheAdapterSaid) {
    FakePort port;
    port.feed("old output\r\n>");
    std::vector<double> times;
    port.on_write([&](const Bytes& data, FakePort& p) {
        times.push_back(mono_now());
        p.feed("echo of " + data);
    });
    const double start = mono_now();
    to_menu(port);
    const double took = mono_now() - start;
    EXPECT_EQ(port.resets(), 1);
    EXPECT_EQ(port.writes(), (std::vector<Bytes>{"\x1d", "\x1b", "\x15"}));
    EXPECT_EQ(port.flushes(), 0);
    ASSERT_EQ(times.size(), 3u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 0.44);
        EXPECT_LT(times[i] - times[i - 1], 1.5);
    }
    // Three pauses and the drain: about 1.55 s.
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(port.in_waiting(), 0u) << "the last echo was drained";
}

TEST(ToMenu, ALostLinkIsTheCallersError) {
    FakePort lost;
    lost.lose_link("device disconnected");
    EXPECT_THROW(to_menu(lost), PortError);
    EXPECT_TRUE(lost.writes().empty());

    FakePort stuck;
    stuck.fail_writes_with([] { throw PortTimeoutError("Write timeout"); });
    EXPECT_THROW(to_menu(stuck), PortTimeoutError);
}

}  // namespace
}  // namespace velkor
