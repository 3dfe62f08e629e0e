// The console's worker, link keeping, borrowing and key actions, with a
// scripted port and opener, and with the console's output captured.
#include <fcntl.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/console_impl.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/settings.h"
#include "support/eventually.h"
#include "support/endless_fifo_posix.h"
#include "support/fake_port.h"
#include "support/scratch_folder.h"
#include "support/scripted_clock.h"
#include "support/stdout_capture_posix.h"
#include "support/thread_keeper.h"

namespace velkor {
namespace {

using test::eventually;
using test::FakePort;
using test::StdoutCapture;
namespace fs = std::filesystem;

// Hands out scripted outcomes to the console's reconnection.
struct ScriptedOpener {
    // One attempt as the console made it: the three arguments it passed and, in `at`, the
    // mono_now() time, so that a test can measure the gap between two attempts. Entries are added
    // under `mutex`, and the tests read them under it too.
    struct Call {
        std::string name;
        double wait;
        bool quiet;
        double at;
    };
    std::mutex mutex;
    // Used from the front, one for each attempt: a string makes the attempt throw UserError with
    // that text, a PortPtr is handed back as the opened port. Once the queue is empty, further
    // attempts throw `otherwise`, so a script of one text and one port fails, connects, and fails
    // again at a third attempt.
    std::deque<std::variant<std::string, PortPtr>> outcomes;  // text: UserError
    std::string otherwise = "Can't open /dev/ttyACM0: [Errno 2] No such file or directory";
    std::vector<Call> calls;
    std::function<void()> before;  // runs first in each attempt (may wait for something)

    // The returned function holds `this`, not a copy, so the script must outlive the console whose
    // worker calls it. The tests get that by declaring the script before their TestConsole.
    Console::Opener opener() {
        return [this](const std::string& name, double wait, bool quiet) -> PortPtr {
            // Runs before the lock is taken: it may block for seconds, and call_count() must be
            // able to take `mutex` meanwhile.
            if (before) before();
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({name, wait, quiet, mono_now()});
            if (outcomes.empty()) throw UserError(otherwise);
            // Copied out, because pop_front() destroys the queue's own element and the text or
            // port is still needed after it.
            auto next = outcomes.front();
            outcomes.pop_front();
            if (auto* text = std::get_if<std::string>(&next)) throw UserError(*text);
            return std::get<PortPtr>(next);
        };
    }
    // Takes the lock because the console's worker may be adding a call at the same moment.
    size_t call_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

// A console whose threads (its worker, its port closes) the test keeps: when
// it goes, the worker is told to stop and every one of them is waited for,
// so none runs on past the test, also when the test ends early. Made after
// the ports, outputs and scripts its threads use, so it goes before them.
class TestConsole {
public:
    explicit TestConsole(const std::string& name = "/dev/ttyACM0") : c_(std::make_shared<Console>(name)) {
        // A worker that a loaded machine keeps from stopping in time fails the
        // test instead of ending the test program with status 0.
        c_->exit_when_stuck = false;
        // Must be in place before start() is called: a thread started any other way would not be
        // in threads_, and the destructor could not wait for it.
        c_->start_thread = threads_.starter();
    }
    TestConsole(const TestConsole&) = delete;
    TestConsole& operator=(const TestConsole&) = delete;
    ~TestConsole() {
        // The order matters: join() waits for the worker, which has no reason to end until
        // `running` is false.
        c_->running = false;
        threads_.join();
    }
    Console* operator->() const { return c_.get(); }

private:
    // Declared before c_, so destroyed after it: c_ holds the starter that came from this keeper.
    test::ThreadKeeper threads_;
    std::shared_ptr<Console> c_;
};

// Ends the worker in the middle of a test, so that what follows reads a port nobody writes to any
// more. The wait is bounded at 5 s and only noted as a failure; the TestConsole destructor still
// joins the thread afterwards.
void stop(TestConsole& c) {
    c->running = false;
    EXPECT_TRUE(c->stopped.wait(5.0));
}

// Only the start of the note, because the text after it names the error and differs from test to
// test. Counting this prefix therefore counts losses whatever their cause.
const std::string LOST = "\r\n[adapter not responding";
const std::string NOT_SENT = "[not connected - typing is not sent until the adapter is back]";

TEST(ConsoleWorker, ShowsOutputSendsKeysAndKeepsTheLinkAlive) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    c->start(port);
    EXPECT_TRUE(out.wait_for("[connected to /dev/ttyACM0]\r\n", 10));
    EXPECT_EQ(out.text().rfind("--- Velkor Adapter console 1.20 ---\r\n", 0), 0u)
        << "the help at start begins with its first line";
    EXPECT_EQ(port->write_timeout(), 10.0);

    port->feed("READY\r\n>");
    EXPECT_TRUE(out.wait_for("READY\r\n>", 10)) << "the adapter's own line ends, unchanged";
    // 0xFF and 0xFE can never occur in UTF-8, so each becomes one U+FFFD, which is the three bytes
    // EF BF BD: two bad bytes show as six bytes, and the " ok" after them is kept.
    port->feed("\xff\xfe ok");
    EXPECT_TRUE(out.wait_for("\xef\xbf\xbd\xef\xbf\xbd ok", 10));

    c->send("?\r");
    // written() joins all the writes, so the key is found whether it went out alone or next to a
    // keep-alive byte. The worker writes it on its own thread, hence the polling.
    EXPECT_TRUE(eventually([&] { return port->written().find("?\r") != Bytes::npos; }));

    // Idle: the keep-alive about once a second, each with a 3 s write time-out.
    EXPECT_TRUE(eventually([&] { return port->written().find("\xff\xff") != Bytes::npos; }, 10));
    // writes() and write_timeouts_seen() run in step: entry i of the second is the time-out that
    // was set during write i. Only the single 0xFF writes are checked, since the key typed above
    // goes out under the ordinary time-out.
    for (size_t i = 0; i < port->writes().size(); ++i) {
        if (port->writes()[i] == "\xff") {
            EXPECT_EQ(port->write_timeouts_seen()[i], 3.0);
        }
    }
    // The 3 s time-out is for the keep-alive alone. Left in place, it would also apply to the next
    // key or piece of a file, so the worker has to put 10 s back after each one.
    EXPECT_EQ(port->write_timeout(), 10.0);
    stop(c);
}

TEST(ConsoleWorker, LostLinkIsReopenedWithOneNotePerChange) {
    StdoutCapture out;
    auto a = std::make_shared<FakePort>();
    auto b = std::make_shared<FakePort>();
    ScriptedOpener script;
    // Four attempts: the first two fail with the same text, the third with another, the fourth
    // connects. The repeated text must not be shown again, so the checks below expect one "gone"
    // note and one "busy" note from three failures.
    script.outcomes = {std::string("Can't open /dev/ttyACM0: gone"), std::string("Can't open /dev/ttyACM0: gone"),
                       std::string("Can't open /dev/ttyACM0: busy"), PortPtr(b)};
    TestConsole c;
    c->opener = script.opener();
    c->start(a);
    {
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        // Stands for the unsent rest of a file. It is put there under bulk_lock because the worker
        // is already running and takes from it, and it is large enough that the loss below comes
        // long before it could all be sent.
        c->bulk = Bytes(100000, 'f');
    }
    a->lose_link("device disconnected");
    ASSERT_TRUE(out.wait_for(LOST, 10));
    EXPECT_TRUE(out.wait_for(
        "\r\n[adapter not responding (PortError: device disconnected) - waiting for it to come back; F10 quits]\r\n", 5));
    EXPECT_TRUE(eventually([&] { return a->closed(); })) << "the lost port is closed after the note";
    EXPECT_FALSE(c->connected.is_set());
    {
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        EXPECT_TRUE(c->bulk.empty()) << "the rest of a file goes with the link";
    }

    // Typing meanwhile: dropped, one note for the outage.
    c->send("a");
    c->send("b");
    // Keys that were queued but not yet written when the link went.
    c->keys.put("stale");

    ASSERT_TRUE(out.wait_for("[connected again]\r\n", 30));
    EXPECT_EQ(out.count("[still trying: Can't open /dev/ttyACM0: gone]\r\n"), 1);
    EXPECT_EQ(out.count("[still trying: Can't open /dev/ttyACM0: busy]\r\n"), 1);
    EXPECT_EQ(out.count(NOT_SENT), 1);
    EXPECT_LT(out.text().find("busy"), out.text().find("[connected again]"));
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        ASSERT_EQ(script.calls.size(), 4u);
        for (size_t i = 0; i < script.calls.size(); ++i) {
            const auto& call = script.calls[i];
            EXPECT_EQ(call.name, "/dev/ttyACM0");
            // A wait of 0 and quiet set: the worker makes one short attempt at a time and does its
            // own pausing and reporting. F3 opens differently, with a wait of 10 s and not quiet.
            EXPECT_EQ(call.wait, 0.0);
            EXPECT_TRUE(call.quiet);
            if (i > 0) {
                const double gap = call.at - script.calls[i - 1].at;
                EXPECT_GT(gap, 1.5) << "attempts about 2 s apart";
                EXPECT_LT(gap, 6.0);  // twenty short pauses, each of which a loaded machine may oversleep
            }
        }
    }
    EXPECT_TRUE(c->connected.is_set());
    EXPECT_EQ(b->write_timeout(), 10.0);

    c->send("after");
    EXPECT_TRUE(eventually([&] { return b->written().find("after") != Bytes::npos; }));
    EXPECT_EQ(b->written().find("stale"), Bytes::npos) << "keys from before the loss are not sent";
    // The first 'a' on the new port must be the one that begins "after". An earlier one would be
    // the "a" typed during the outage or the one inside "stale".
    EXPECT_EQ(b->written().find('a'), b->written().find("after"));

    // The next outage shows its first failure again, and its own typing note.
    b->lose_link("gone again");
    // The last argument asks for the second occurrence; the note of the first outage is still in
    // the captured text and would satisfy a plain wait at once.
    ASSERT_TRUE(out.wait_for(LOST, 10, 2));
    // The script is used up by now, so this attempt fails with the opener's `otherwise` text.
    EXPECT_TRUE(out.wait_for("[still trying: Can't open /dev/ttyACM0: [Errno 2] No such file or directory]", 10));
    c->send("x");
    EXPECT_EQ(out.count(NOT_SENT), 2);
    stop(c);
}

// _take_port() sets `hold` and waits until the worker answers with `parked`. From then until
// `hold` is cleared the port belongs to the borrower: the worker must not read, write, or report
// errors from it.
TEST(ConsoleBorrowing, HoldStopsTheWorkerAndErrorsMeanwhileAreIgnored) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    c->start(port);
    ASSERT_TRUE(c->_take_port());
    EXPECT_TRUE(c->parked.is_set());
    const size_t writes_before = port->writes().size();
    port->feed("kept for the job");
    // Longer than the keep-alive interval of about one second, so a worker that was still running
    // would have written at least one 0xFF by the end of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(port->writes().size(), writes_before) << "no keep-alive while parked";
    // "kept for the job" is 16 bytes, so the whole text is still waiting in the port for the
    // borrower to read.
    EXPECT_EQ(port->in_waiting(), 16u) << "nothing read while parked";
    EXPECT_EQ(out.count("kept"), 0);

    // A loss while the port is borrowed is the job's business.
    port->lose_link("unplugged");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(out.count(LOST), 0);
    EXPECT_EQ(c->ser.load(), port);

    c->hold.clear();
    EXPECT_TRUE(out.wait_for(LOST, 10)) << "the worker meets the loss once it has the port back";
    stop(c);
}

TEST(ConsoleBorrowing, AnErrorInAPassThatWasUnderWayWhenHoldCameIsIgnored) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    c->start(port);
    // The write takes 3 s: hold and the loss come while it is under way,
    // however late this thread runs.
    port->set_write_delay(3.0);
    c->send("k");
    // A recorded time-out shows that the worker has entered the write. Only then may `hold` be
    // set; set earlier, it could park the worker before the pass that is to fail had begun.
    ASSERT_TRUE(eventually([&] { return !port->write_timeouts_seen().empty(); }));
    // Set before the link is lost, so that the write under way fails with `hold` already up. In
    // the other order the worker could see the error first and rightly report a loss.
    c->hold.set();
    port->lose_link("unplugged");
    ASSERT_TRUE(c->parked.wait(10.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(out.count(LOST), 0);
    EXPECT_EQ(c->ser.load(), port);
    EXPECT_TRUE(c->connected.is_set());
    c->hold.clear();
    stop(c);
}

TEST(ConsoleBorrowing, TakePortGivesUpOnAStuckWorkerAndWorksWhileLost) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    ScriptedOpener script;
    TestConsole c;
    c->opener = script.opener();
    c->start(port);
    // Stuck for 4 s: far longer than the 0.5 s that _take_port waits.
    port->set_write_delay(4.0);
    c->send("k");
    ASSERT_TRUE(eventually([&] { return !port->write_timeouts_seen().empty(); }));
    const double t0 = mono_now();
    // Gives up after half a second while the write still has more than three seconds to run. The
    // lower bound below is 0.45 s, not 0.5 s, to leave room for clock rounding.
    EXPECT_FALSE(c->_take_port(0.5));
    EXPECT_GE(mono_now() - t0, 0.45);
    // A failed _take_port() must take its request back. With `hold` left set, the worker would
    // park after the slow write and nobody would ever release it.
    EXPECT_FALSE(c->hold.is_set());

    port->set_write_delay(0);
    port->lose_link("unplugged");
    // The limit is generous because the worker first has to come out of the 4 s write before it
    // can meet the loss and make its first attempt.
    ASSERT_TRUE(out.wait_for("[still trying: ", 15));
    const double t1 = mono_now();
    EXPECT_TRUE(c->_take_port(3.0)) << "the pause between attempts lets go at once";
    EXPECT_LT(mono_now() - t1, 1.5);  // well before the rest of the 2 s pause
    // Borrowing succeeds without a link: true only means that the worker keeps away, and the port
    // may be null. A job has to check for that before it uses the port.
    EXPECT_EQ(c->ser.load(), nullptr);
    const size_t attempts = script.call_count();
    // Outlasts the 2 s pause between attempts, so a worker that went on reconnecting while parked
    // would have made another attempt by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(script.call_count(), attempts) << "no reconnection while borrowed";
    c->hold.clear();
    EXPECT_TRUE(eventually([&] { return script.call_count() > attempts; }, 10));
    stop(c);
}

TEST(ConsoleStop, WindowCloseAndShutdownLetGoOfThePort) {
    StdoutCapture out;
    {
        auto port = std::make_shared<FakePort>();
        TestConsole c;
        c->start(port);
        // Closing the window ends the worker and closes the port under it. A pass of the worker
        // may fail through that close, and such a failure must not appear as a lost link.
        c->_window_closed();
        EXPECT_TRUE(c->stopped.wait(10.0));
        EXPECT_TRUE(port->closed());
        EXPECT_EQ(c->ser.load(), nullptr);
        EXPECT_EQ(out.count(LOST), 0) << "a pass failing because of it is not reported";
    }
    {
        auto port = std::make_shared<FakePort>();
        TestConsole c;
        c->start(port);
        // True means that the worker stopped within the wait and the port was closed. The last
        // part of this test has the other result, for a worker that does not come back in time.
        EXPECT_TRUE(c->shutdown(false));
        EXPECT_TRUE(port->closed());
        EXPECT_TRUE(out.wait_for("\r\n[closed]\r\n", 5));
    }
    {
        // A worker stuck in a port call is not waited for.
        auto port = std::make_shared<FakePort>();
        TestConsole c;
        c->start(port);
        port->set_write_delay(6.0);
        c->send("k");
        ASSERT_TRUE(eventually([&] { return !port->write_timeouts_seen().empty(); }));
        const double t0 = mono_now();
        // The worker is inside a write of 6 s and shutdown waits about 0.5 s for it, so the result
        // is false. The port stays open then, because the worker is still using it.
        EXPECT_FALSE(c->shutdown(false));
        const double took = mono_now() - t0;
        EXPECT_GE(took, 0.45);
        EXPECT_LT(took, 4.0);  // a loaded machine may oversleep the 0.5 s wait
        EXPECT_FALSE(port->closed());
        EXPECT_TRUE(c->stopped.wait(15.0));
        EXPECT_EQ(out.count(LOST), 0);
    }
}

TEST(ConsoleStop, CtrlCJustAfterF10StillQuitsAndClosesThePort) {
    install_interrupt_handler();
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    // The keyboard hands out F10, and Ctrl+C comes while the key is still
    // being read: the quit that follows finds it pending. The keyboard's
    // time is scripted, so its gathering asks for that next piece however
    // late this thread runs.
    std::deque<Bytes> pieces = {"\x1b[21~"};
    // Time moves only when the test advances it, so the keyboard's wait for the rest of a key
    // sequence depends on the reader below and not on how fast the machine is.
    test::ScriptedClock clock;
    Keyboard kbd(
        [&](double timeout) -> Bytes {
            if (pieces.empty()) {
                // Runs once F10's bytes have been handed out, that is, at the read that asks
                // whether more of the key follows. Advancing the clock by the whole time-out then
                // ends that gathering, and F10 is delivered with the interrupt pending.
                raise_interrupt();
                clock.advance(timeout);
                return {};
            }
            Bytes b = pieces.front();
            pieces.pop_front();
            return b;
        },
        clock);
    c->stop_wait = 30.0;  // the worker stops however late it is scheduled
    EXPECT_NO_THROW(c->run(port, kbd));
    EXPECT_TRUE(port->closed());
    EXPECT_TRUE(c->stopped.is_set());
    EXPECT_TRUE(out.wait_for("\r\n[closed]\r\n", 5));
    // take_interrupt() reports the pending interrupt and also clears it, so that the tests after
    // this one do not start with a Ctrl+C waiting.
    EXPECT_TRUE(take_interrupt()) << "the interrupt is left alone, not taken by the quit";
}

TEST(ConsoleStop, AnErrorFromAKeyClosesThePortBeforeItLeaves) {
    install_interrupt_handler();
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    int reads = 0;
    Keyboard kbd(
        [&](double) -> Bytes {
            if (++reads == 1) throw std::runtime_error("the keyboard went");
            return {};
        },
        steady_clock_source());
    // The error must reach the caller unchanged, but only after the worker has stopped and the
    // port is closed; otherwise the adapter would stay in use while the program reports the
    // failure.
    EXPECT_THROW(c->run(port, kbd), std::runtime_error);
    EXPECT_TRUE(port->closed());
    EXPECT_TRUE(c->stopped.is_set());
    EXPECT_EQ(out.count("[closed]"), 0) << "an error is no quit";
}

TEST(ConsoleStop, CtrlCFromBeforeTheKeyboardWasTakenEndsTheRunWithNothingSent) {
    install_interrupt_handler();
    // Clears an interrupt that an earlier test may have left, so that the only one seen here is
    // the one raised below.
    take_interrupt();
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    // Were the keys read, the interrupt would come out of the first wait for
    // them, and F10 would end the run.
    int reads = 0;
    Keyboard kbd(
        [&](double timeout) -> Bytes {
            if (++reads == 1) sleep_seconds(timeout);
            return reads == 2 ? Bytes("\x1b[21~") : Bytes();
        },
        steady_clock_source());
    c->stop_wait = 30.0;
    raise_interrupt();  // pressed while the connection was being opened
    EXPECT_THROW(c->run(port, kbd), Interrupted);
    // No key may be read: run() has to look for the interrupt before it takes the keyboard, shows
    // its help or starts the worker. The checks below follow from that order.
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(port->writes().empty());
    EXPECT_TRUE(port->closed());
    EXPECT_FALSE(c->worker_started) << "the console never started";
    EXPECT_EQ(out.text(), "") << "nothing shown: the program ends as while connecting";
}

// --- key actions ---

class ConsoleKeys : public ::testing::Test {
protected:
    // Sets the state of a connected console by hand without starting a worker. Keys that
    // handle_key() accepts therefore stay in the queue, where queued() can look at them, and
    // `bulk` changes only through the key actions.
    void SetUp() override {
        install_interrupt_handler();
        c->ser.store(port);
        c->connected.set();
    }
    // Empties the queue as it reads, so each check sees just the keys handled since the one
    // before.
    std::vector<Bytes> queued() {
        std::vector<Bytes> out;
        while (auto k = c->keys.try_get()) out.push_back(*k);
        return out;
    }
    void set_bulk(const Bytes& b) {
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        c->bulk = b;
    }
    size_t bulk_size() {
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        return c->bulk.size();
    }
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    TestConsole c;
    Keyboard kbd;
};

TEST_F(ConsoleKeys, EndKeysStopAFileAndAreSentThemselves) {
    for (const Bytes& end : END_KEYS) {
        set_bulk("rest of a file");
        EXPECT_TRUE(c->handle_key(end, kbd));
        EXPECT_EQ(bulk_size(), 0u);
        // Compared as a whole list: the End key must be queued once and alone. It stops the file
        // on this side and still has to reach the adapter, which otherwise stays in its typing
        // mode.
        EXPECT_EQ(queued(), std::vector<Bytes>{end});
    }
    set_bulk("rest of a file");
    for (const Bytes& other : {Bytes("x\x1b[4~"), Bytes("\x1b[4~\x1b[4~"), Bytes("\x1bOS"), Bytes("\x03")}) {
        EXPECT_TRUE(c->handle_key(other, kbd));
        EXPECT_EQ(queued(), std::vector<Bytes>{other});
    }
    // "rest of a file" is 14 bytes, so nothing was taken away. Only a chunk equal to an End key
    // stops a file; one with a character before it, or with two End keys in it, is passed on like
    // ordinary typing.
    EXPECT_EQ(bulk_size(), 14u) << "a chunk that only holds an End key is no End key";
    // The empty alternative means that no key came: nothing is queued and the console goes on.
    // False from handle_key() means quit, which the F10 check below expects.
    EXPECT_TRUE(c->handle_key(std::monostate{}, kbd));
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(c->handle_key(F10, kbd));
}

TEST_F(ConsoleKeys, HelpCountsNoticesAndFirmwareNotes) {
    StdoutCapture out;
    c->handle_key(F1, kbd);
    // The whole help, each line ended CR LF, with one line end before it
    // and none extra after it.
    EXPECT_EQ(out.text(),
              "\r\n"
              "--- Velkor Adapter console 1.20 ---\r\n"
              "  Copyright (c) 2026 the Velkor-Console developers\r\n"
              "  F1  this help                F2  Bluetooth LE counts\r\n"
              "  F3  choose another connection (USB cable or Bluetooth)\r\n"
              "  F5  update the adapter's firmware\r\n"
              "  F6  type a text file         F7  load macros from a file\r\n"
              "  F8  save macros to a file    F9  third-party software notices\r\n"
              "  F10 quit\r\n"
              "  Everything else goes to the adapter: its commands end with Enter\r\n"
              "  (type ? and Enter there for the list).\r\n");

    const std::string not_ble = "[F2 counts what arrives over Bluetooth Low Energy: not this connection]\r\n";
    c->handle_key(F2, kbd);
    EXPECT_EQ(out.count(not_ble), 1);
    c->ser.store(nullptr);
    c->handle_key(F2, kbd);
    EXPECT_EQ(out.count(not_ble), 2) << "also while the link is lost";

    // F5 without a link borrows nothing.
    c->connected.clear();
    c->handle_key(F5, kbd);
    EXPECT_TRUE(out.wait_for("[not connected - the update can start once the adapter is back]\r\n", 1));
    // A job refused for want of a link must leave `hold` clear; left set, it would keep the worker
    // parked and the reconnection would never happen.
    EXPECT_FALSE(c->hold.is_set());
    c->connected.set();
    c->handle_key(F9, kbd);
    const std::string text = out.text();
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_NE(text.substr(text.size() - 4), "\r\n\r\n") << "no blank line after the notices";
}

TEST_F(ConsoleKeys, KeysWhileNotConnectedAreDroppedWithOneNote) {
    StdoutCapture out;
    c->connected.clear();
    c->handle_key(Bytes("a"), kbd);
    c->handle_key(Bytes("b"), kbd);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(out.count(NOT_SENT), 1);
    // The flag that keeps the note to one for each outage. It has to be cleared when a link is
    // back, or the next outage would drop typing without a word.
    EXPECT_TRUE(c->dropped_said);
}

TEST_F(ConsoleKeys, JobsThatNeedTheAdapterSayNotConnected) {
    StdoutCapture out;
    c->connected.clear();
    c->handle_key(F6, kbd);
    c->handle_key(F7, kbd);
    c->handle_key(F8, kbd);
    EXPECT_EQ(out.count("[not connected - a file can be typed once the adapter is back]\r\n"), 1);
    EXPECT_EQ(out.count("[not connected - macros can be loaded or saved once the adapter is back]\r\n"), 2);
    EXPECT_FALSE(c->hold.is_set());
}

// --- jobs that ask: the keyboard reads a pseudo-terminal that the test types on ---

class ConsoleJobs : public ::testing::Test {
protected:
    void SetUp() override {
        install_interrupt_handler();
        // The keyboard gets the slave side and the test types on the master side, so the terminal
        // driver handles line mode and end of input just as for a real user. ASSERT here keeps the
        // test body from running without a terminal.
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        kbd = std::make_unique<Keyboard>(slave_);
        kbd->enter();
        // No desktop dialog here: the pickers ask for a typed path.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // Points the settings at the scratch folder, so the tests neither read nor change the
        // user's own. A test can then also tell from the file's absence that nothing was saved.
        set_config_path(dir_ / "settings.json");
    }
    void TearDown() override {
        // Leaves keyboard mode while the slave side is still open, since the terminal's settings
        // can no longer be changed through a closed descriptor.
        kbd->leave();
        ::close(master_);
        ::close(slave_);
    }
    // ICANON is set while a question reads a whole line and cleared while the keyboard reads
    // single keys. An answer typed before the switch could be taken for keys, so the typing
    // threads wait for this first.
    bool line_mode() {
        struct termios t {};
        tcgetattr(slave_, &t);
        return (t.c_lflag & ICANON) != 0;
    }
    // Answers the next questions, each once the terminal is in its line mode
    // (and, given `out`, once `prompt` has been shown for it).
    std::thread answer(const std::vector<std::string>& texts, StdoutCapture* out = nullptr,
                       const std::string& prompt = "") {
        // Counted before the thread starts and before the key is handled, so prompts from earlier
        // rounds do not count. If two were shown before, the first text waits for the third prompt
        // and the second text for the fourth.
        const int shown = out ? out->count(prompt) : 0;
        return std::thread([this, texts, out, prompt, shown] {
            for (size_t i = 0; i < texts.size(); ++i) {
                if (out) out->wait_for(prompt, 10, shown + static_cast<int>(i + 1));
                eventually([this] { return line_mode(); }, 10);
                [[maybe_unused]] auto n = ::write(master_, texts[i].data(), texts[i].size());
            }
        });
    }
    std::thread answer(const std::string& text) { return answer(std::vector<std::string>{text}); }
    // Answers each question once it shows and the terminal is in line mode.
    std::thread answer_each(const std::vector<std::pair<std::string, std::string>>& answers, StdoutCapture& out) {
        // The answers are copied into the thread, but `out` is held by reference, so the caller
        // must join the thread before the capture goes.
        return std::thread([this, answers, &out] {
            for (const auto& [question, text] : answers) {
                out.wait_for(question, 10);
                eventually([this] { return line_mode(); }, 10);
                [[maybe_unused]] auto n = ::write(master_, text.data(), text.size());
            }
        });
    }
    std::string write_file(const std::string& name, const Bytes& data) {
        const fs::path p = dir_ / name;
        test::write_file(p, data);
        return p.string();
    }

    int master_ = -1;
    int slave_ = -1;
    test::ScratchFolder dir_;
    std::unique_ptr<Keyboard> kbd;
};

TEST_F(ConsoleJobs, F6TypesAFileThroughTheWorkerAndEndStopsIt) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    c->start(port);
    Bytes file;
    // Byte values 1 to 251, over and over. 251 does not divide the 256-byte pieces, so a piece
    // left out or sent twice would shift the pattern by 5 and show in the comparison. 0xFF does
    // not occur, so a keep-alive between two pieces would show as well.
    for (int i = 0; i < 20000; ++i) file.push_back(static_cast<char>(i % 251 + 1));
    // Adds four bytes, two for the line end and two for one accented letter. The note below says
    // 20004 characters, so its count is of bytes.
    file += "\r\n\xc3\xa9";
    const std::string path = write_file("prog.bas", file);

    // Blanks and quotes around the path, as a terminal may add when a file is dropped on it. They
    // must be removed before the file is opened.
    std::thread typist = answer("  \"" + path + "\"  \n");
    c->handle_key(F6, *kbd);
    typist.join();
    EXPECT_TRUE(out.wait_for("[typing prog.bas: 20004 characters - End stops it]\r\n", 5));
    // Waits until the file is well under way but far from its end, so that End has something to
    // stop.
    ASSERT_TRUE(eventually([&] { return port->written().size() > 2000; }));
    c->handle_key(Bytes("\x1b[4~"), *kbd);
    ASSERT_TRUE(eventually([&] { return port->written().find("\x1b[4~") != Bytes::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop(c);

    const Bytes sent = port->written();
    const auto writes = port->writes();
    ASSERT_EQ(sent.rfind("\x1b[1~", 0), 0u) << "the start sequence first";
    // The file holds 0x1B, but always followed by 0x1C, so the first match is the End key and not
    // part of the file.
    const size_t end_at = sent.find("\x1b[4~");
    const Bytes typed = sent.substr(4, end_at - 4);
    EXPECT_EQ(typed, file.substr(0, typed.size())) << "the file's bytes unchanged";
    EXPECT_LT(typed.size(), file.size()) << "End stopped the rest";
    for (const auto& w : writes) EXPECT_LE(w.size(), 256u);
}

TEST_F(ConsoleJobs, F6CancelUnreadableAndEmptyFiles) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    c->ser.store(port);
    c->connected.set();

    std::thread typist = answer("\n");
    c->handle_key(F6, *kbd);
    typist.join();
    EXPECT_EQ(out.count("Type a text file on the Apple II - file (Enter to cancel): "), 1);
    EXPECT_EQ(out.count("[cancelled]\r\n"), 1);
    EXPECT_FALSE(c->hold.is_set());

    const std::string missing = (dir_ / "missing.txt").string();
    // Assigning to a std::thread that is still joinable ends the program, so each answer thread is
    // joined before the next one takes its place.
    typist = answer(missing + "\n");
    c->handle_key(F6, *kbd);
    typist.join();
    EXPECT_EQ(out.count("Can't read " + missing + ": No such file or directory\r\n"), 1);
    EXPECT_TRUE(c->keys.empty());

    {
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        // Left over from an earlier file. Typing an empty file must replace it; otherwise the old
        // rest would be typed after the new start sequence.
        c->bulk = "rest of an earlier file";
    }
    const std::string empty = write_file("empty.txt", "");
    typist = answer(empty + "\n");
    c->handle_key(F6, *kbd);
    typist.join();
    EXPECT_EQ(out.count("[typing empty.txt: 0 characters - End stops it]\r\n"), 1);
    EXPECT_EQ(c->keys.try_get(), std::optional<Bytes>("\x1b[1~"));
    // Declared after the console, so it is released before the TestConsole destructor waits for
    // the threads, which may need this lock.
    std::lock_guard<std::mutex> lock(c->bulk_lock);
    EXPECT_TRUE(c->bulk.empty());
}

TEST_F(ConsoleJobs, F6RefusesAFileThatNeverEnds) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    c->ser.store(port);
    c->connected.set();

    test::EndlessFifo fifo(dir_ / "endless");
    // A device and a pipe that both go on for ever. Neither has a size to ask for beforehand, so
    // the limit has to be applied to the bytes as they are read.
    for (const std::string& path : {std::string("/dev/zero"), fifo.path()}) {
        std::thread typist = answer(path + "\n");
        c->handle_key(F6, *kbd);
        typist.join();
        EXPECT_EQ(out.count("Can't read " + path + ": over 4 MB, too big for a text file to type\r\n"), 1) << path;
    }
    EXPECT_TRUE(c->keys.empty());
    EXPECT_EQ(port->written(), "");
    std::lock_guard<std::mutex> lock(c->bulk_lock);
    EXPECT_TRUE(c->bulk.empty());
}

TEST_F(ConsoleJobs, F6NeverTypesAFileOnALinkThatWentDuringTheDialog) {
    StdoutCapture out;
    auto a = std::make_shared<FakePort>();
    auto b = std::make_shared<FakePort>();
    ScriptedOpener script;
    script.outcomes = {PortPtr(b)};
    // The adapter is back only once F6 has queued its start sequence on the
    // old link (or found the link gone), so it comes back while F6 waits
    // after that sequence, however the two threads are scheduled.
    script.before = [&] {
        // A limit of 0 makes each wait_for() a single look, and eventually() does the repeating.
        // Either note lets the reconnection go on, because F6 may find the link gone before it
        // queues anything.
        eventually([&] { return out.wait_for("[typing a.txt: ", 0) || out.wait_for("[not connected - a file", 0); },
                   10);
    };
    TestConsole c;
    c->opener = script.opener();
    c->start(a);
    const std::string path = write_file("a.txt", "HELLO");
    // The link goes while the question is open; the worker is paused then
    // and meets the loss only once the dialog is over.
    std::thread typist([&] {
        eventually([this] { return line_mode(); }, 10);
        a->lose_link("unplugged");
        const std::string line = path + "\n";
        [[maybe_unused]] auto n = ::write(master_, line.data(), line.size());
    });
    c->handle_key(F6, *kbd);
    typist.join();
    ASSERT_TRUE(out.wait_for("[connected again]", 10));
    // Longer than the 0.3 s of TYPING_START_PAUSE, so an F6 that was still going to hand over the
    // file would have done so before the two ports are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(b->written().find("HELLO"), Bytes::npos);
    EXPECT_EQ(a->written().find("HELLO"), Bytes::npos);
    {
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        EXPECT_TRUE(c->bulk.empty());
    }
    stop(c);
}

// A lost link drops the rest of a file being typed (it is not resumed on the
// next link); the console says so once, with how much of it went out.
TEST_F(ConsoleJobs, F6SaysHowMuchOfAFileALostLinkCutShort) {
    Bytes file;
    for (int i = 0; i < 20000; ++i) file.push_back(static_cast<char>('A' + i % 26));
    const std::string path = write_file("prog.bas", file);
    struct Case {
        const char* what;
        // Whether the link goes with this write (of `file_bytes` of the file so far).
        std::function<bool(const Bytes& data, size_t file_bytes)> loses;
        size_t sent;
    } cases[] = {
        {"lost with the start sequence, right after the first note",
         [](const Bytes& data, size_t) { return data == "\x1b[1~"; }, 0},
        {"lost after eight pieces", [](const Bytes&, size_t file_bytes) { return file_bytes >= 2048; }, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        auto a = std::make_shared<FakePort>();
        auto b = std::make_shared<FakePort>();
        std::atomic<size_t> file_bytes{0};  // the worker's writes, read by the test
        a->on_write([&](const Bytes& data, FakePort& p) {
            // Counts only bytes of the file: the keep-alive and the start sequence are left out.
            // The sum includes the write in hand, so with pieces of 256 bytes the second case
            // loses the link at its eighth piece, 8 x 256 = 2048.
            if (data != "\xff" && data != "\x1b[1~") file_bytes += data.size();
            if (c.loses(data, file_bytes)) p.lose_link("unplugged");
        });
        ScriptedOpener script;
        script.outcomes = {PortPtr(b)};
        TestConsole con;
        con->opener = script.opener();
        con->start(a);
        std::thread typist = answer(path + "\n");
        con->handle_key(F6, *kbd);
        typist.join();
        ASSERT_TRUE(out.wait_for("[connected again]\r\n", 10)) << out.text();
        const std::string note = "[typing prog.bas cut short: " + std::to_string(c.sent) +
                                 " of 20000 characters went out before the link was lost]\r\n";
        EXPECT_EQ(out.count(note), 1) << out.text();
        const std::string text = out.text();
        EXPECT_LT(text.find(LOST), text.find(note)) << "said as the loss is told";
        EXPECT_EQ(file_bytes.load(), c.sent) << "the note tells what went out";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The file repeats the alphabet, so any piece of 28 bytes or more contains "ABC",
        // including the last one of 32 bytes. One search therefore finds whatever piece might have
        // gone to the new port.
        EXPECT_EQ(b->written().find("ABC"), Bytes::npos) << "the rest is not typed on the next link";
        EXPECT_EQ(out.count("cut short"), 1) << out.text();
        stop(con);
    }
}

// End stops a file on purpose, and a file that went out whole is whole: a
// later loss of the link has nothing to tell about either.
TEST_F(ConsoleJobs, F6SaysNothingOfAFileStoppedByEndOrAlreadySent) {
    const Bytes file(5000, 'x');
    const std::string path = write_file("long.bas", file);
    for (bool stopped_by_end : {false, true}) {
        SCOPED_TRACE(stopped_by_end ? "stopped by End" : "sent whole");
        StdoutCapture out;
        auto a = std::make_shared<FakePort>();
        TestConsole con;
        con->start(a);
        // With pieces of at most 256 bytes, 5000 bytes need at least 20 writes. At 0.2 s each that
        // is about 4 s, time enough for the End key to arrive in the middle.
        if (stopped_by_end) a->set_write_delay(0.2);  // the file is still going out when End comes
        std::thread typist = answer(path + "\n");
        con->handle_key(F6, *kbd);
        typist.join();
        if (stopped_by_end) {
            con->handle_key(Bytes("\x1b[4~"), *kbd);
            ASSERT_TRUE(eventually([&] { return a->written().find("\x1b[4~") != Bytes::npos; }));
            EXPECT_EQ(a->written().find(file), Bytes::npos) << "End came before the end of the file";
        } else {
            ASSERT_TRUE(eventually([&] { return a->written().find(file) != Bytes::npos; }));
        }
        a->lose_link("unplugged");
        ASSERT_TRUE(out.wait_for(LOST, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(out.count("cut short"), 0) << out.text();
        stop(con);
    }
}

// A named pipe as the file: F6 neither waits for a writer for ever nor for
// one that stopped writing; Ctrl+C gives it up at once.
TEST_F(ConsoleJobs, F6ComesBackFromAPipeThatNobodyWritesTo) {
    struct Case {
        const char* what;
        std::optional<std::string> first;  // what the writer writes before it goes silent
        bool ctrl_c;
        std::string reason;
    } cases[] = {
        {"no writer, waited out", std::nullopt, false, "nothing came from it for 5 seconds"},
        {"a silent writer, waited out", "10 PRINT 1\r", false, "nothing came from it for 5 seconds"},
        {"no writer, Ctrl+C", std::nullopt, true, "stopped by Ctrl+C"},
        {"a silent writer, Ctrl+C", "10 PRINT 1\r", true, "stopped by Ctrl+C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        auto port = std::make_shared<FakePort>();
        TestConsole con;
        con->ser.store(port);
        con->connected.set();
        test::QuietFifo fifo(dir_ / "pipe", c.first);
        std::thread typist = answer(fifo.path() + "\n");
        std::thread ctrl_c;
        if (c.ctrl_c) {
            // Pressed once F6 waits on the pipe.
            ctrl_c = std::thread([&] {
                // Looks for the pipe among this process's own open files, which shows that F6 has
                // got as far as opening it. An interrupt raised sooner could meet the question for
                // the path and cancel that instead.
                if (eventually([&] { return test::has_open(::getpid(), fifo.path()); }, 10)) raise_interrupt();
            });
        }
        con->handle_key(F6, *kbd);
        typist.join();
        if (ctrl_c.joinable()) ctrl_c.join();
        EXPECT_EQ(out.count("Can't read " + fifo.path() + ": " + c.reason + "\r\n"), 1) << out.text();
        // F6 has to take the interrupt it acted on. Left pending, it would end the console at the
        // next wait for a key.
        EXPECT_FALSE(interrupt_pending()) << "the Ctrl+C was F6's, not a key for later";
        EXPECT_TRUE(con->keys.empty());
        EXPECT_EQ(port->written(), "");
        std::lock_guard<std::mutex> lock(con->bulk_lock);
        EXPECT_TRUE(con->bulk.empty());
    }
}

TEST_F(ConsoleJobs, F8CancelLeavesTheSettingsAndF7RemembersTheFolder) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    c->start(port);

    std::thread typist = answer("\n");
    c->handle_key(F8, *kbd);
    typist.join();
    EXPECT_EQ(out.count("Save macros - file name (Enter to cancel): "), 1);
    EXPECT_EQ(out.count("[cancelled]\r\n"), 1);
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
    EXPECT_FALSE(c->hold.is_set());

    fs::create_directories(dir_ / "macros");
    // A file with a line that is no macro: the job ends before any question.
    const std::string path = write_file("macros/keys.txt", "not a macro line\n");
    typist = answer(path + "\n");
    c->handle_key(F7, *kbd);
    typist.join();
    EXPECT_EQ(out.count("Load macros - file (Enter to cancel): "), 1);
    Settings cfg = load_config();
    // The folder is remembered as soon as a file in it was chosen, although the file itself turned
    // out to be bad. The cancelled F8 above chose nothing and so wrote no settings.
    EXPECT_EQ(setting_text(cfg, "macro_dir"), (dir_ / "macros").string());
    EXPECT_EQ(port->write_timeout(), 10.0) << "back to the console's time-out after the job";
    EXPECT_FALSE(c->hold.is_set());
    stop(c);
}

TEST_F(ConsoleJobs, F7AndF8WriteWithTheLongTimeOutAndReportALinkLostMeanwhile) {
    fs::create_directories(dir_ / "macros");
    const std::string to_load = write_file("macros/load.txt", "F1 = hello\n");
    const std::string to_save = (dir_ / "macros" / "saved.txt").string();
    struct Case {
        const char* what;
        FunctionKey key;
        std::vector<std::pair<std::string, std::string>> answers;  // question, answer
    } cases[] = {
        {"F7 loads",
         F7,
         {{"Load macros - file (Enter to cancel): ", to_load + "\n"},
          {"Delete all the adapter's other macros first? (y/N): ", "n\n"}}},
        {"F8 saves", F8, {{"Save macros - file name (Enter to cancel): ", to_save + "\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        auto port = std::make_shared<FakePort>();
        std::vector<double> job_timeouts;
        // The link goes as the job's first byte (the way to the adapter's
        // menu) goes out.
        port->on_write([&](const Bytes& data, FakePort& p) {
            // Left out because keep-alives have a time-out of their own, 3 s, and would spoil the
            // comparison with 30 s below.
            if (data == "\xff") return;  // the worker's keep-alive
            job_timeouts.push_back(p.write_timeout());
            if (job_timeouts.size() == 1) p.lose_link("device disconnected");
        });
        TestConsole con;
        con->start(port);
        std::thread typist = answer_each(c.answers, out);
        con->handle_key(c.key, *kbd);
        typist.join();
        // Without this check the comparison below would also hold for a job that wrote nothing,
        // since two empty lists are equal.
        ASSERT_FALSE(job_timeouts.empty());
        EXPECT_EQ(job_timeouts, std::vector<double>(job_timeouts.size(), 30.0));
        EXPECT_EQ(out.count("[connection lost (device disconnected)]\r\n"), 1) << out.text();
        EXPECT_EQ(port->write_timeout(), 10.0) << "back to the console's time-out after the job";
        EXPECT_FALSE(con->hold.is_set());
        // The target may be written only once the adapter's list has arrived in full. A file made
        // earlier would leave the user with an empty or partial copy, or replace a good one.
        EXPECT_FALSE(fs::exists(to_save)) << "nothing saved from a link that went";
        stop(con);
    }
}

TEST_F(ConsoleJobs, F3WithNothingOnOfferChangesNothing) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    TestConsole c;
    c->choices = [] { return std::vector<ConnectionChoice>{}; };
    c->start(port);
    c->handle_key(F3, *kbd);
    EXPECT_EQ(out.count("[F3: choose another connection]\r\n"), 1);
    EXPECT_EQ(out.count("\r\n[No connections found.  Plug in the adapter's USB cable, or pair it with\r\n"
                        "this computer over Bluetooth (see the manual's pairing chapters).]\r\n"),
              1);
    EXPECT_EQ(c->ser.load(), port);
    EXPECT_FALSE(c->hold.is_set());
    EXPECT_FALSE(port->closed());
    stop(c);
}

// The first number in each entry is not the one the menu shows: /dev/ttyACM0 has 2 here and is
// offered as choice 1. Menu numbers follow the order of the list.
const std::vector<ConnectionChoice> TWO_PORTS = {{2, "/dev/ttyACM0", "Velkor Adapter (USB)"},
                                                 {1, "/dev/ttyUSB1", "USB serial device"}};

TEST_F(ConsoleJobs, F3SwitchesAndRemembersTheNewConnection) {
    StdoutCapture out;
    auto old = std::make_shared<FakePort>();
    auto fresh = std::make_shared<FakePort>();
    ScriptedOpener script;
    script.outcomes = {PortPtr(fresh)};
    TestConsole c;
    c->opener = script.opener();
    c->choices = [] { return TWO_PORTS; };
    c->start(old);
    {
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        c->bulk = "rest of a file for the old adapter";
    }
    // Left as after an outage, together with the retry error below. A switch starts a new
    // connection, so both have to be reset, or the next outage would leave out its first notes.
    c->dropped_said = true;
    c->last_retry_error = "Can't open /dev/ttyACM0: gone";

    std::thread typist = answer(" 2 \n");
    c->handle_key(F3, *kbd);
    typist.join();
    EXPECT_EQ(out.count("[F3: choose another connection]\r\nWhich connection is the adapter on?\r\n"
                        "  1  /dev/ttyACM0     Velkor Adapter (USB)  <- now\r\n"
                        "  2  /dev/ttyUSB1     USB serial device\r\n"
                        "Number (1-2, Enter keeps the current one): "),
              1);
    EXPECT_EQ(out.count("[connected to /dev/ttyUSB1 - remembered for next time]\r\n"), 1);
    EXPECT_TRUE(old->closed());
    EXPECT_EQ(c->ser.load(), fresh);
    EXPECT_EQ(c->port_name.load(), "/dev/ttyUSB1");
    EXPECT_EQ(fresh->write_timeout(), 10.0);
    EXPECT_TRUE(c->connected.is_set());
    EXPECT_FALSE(c->hold.is_set());
    EXPECT_FALSE(c->dropped_said);
    EXPECT_FALSE(c->last_retry_error);
    {
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        EXPECT_TRUE(c->bulk.empty()) << "a file being typed is dropped with the old connection";
    }
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        ASSERT_EQ(script.calls.size(), 1u);
        EXPECT_EQ(script.calls[0].name, "/dev/ttyUSB1");
        // F3 waits up to 10 s and is not quiet, because the user asked for this port and is
        // watching. The worker's own attempts use 0 and quiet.
        EXPECT_EQ(script.calls[0].wait, 10.0);
        EXPECT_FALSE(script.calls[0].quiet);
    }
    EXPECT_EQ(setting_text(load_config(), "port"), "/dev/ttyUSB1");

    c->send("k");
    EXPECT_TRUE(eventually([&] { return fresh->written().find('k') != Bytes::npos; }));
    EXPECT_EQ(old->written().find('k'), Bytes::npos);
    stop(c);
}

TEST_F(ConsoleJobs, F3StaysOnEnterTheSameNumberOrTheEndOfInput) {
    StdoutCapture out;
    auto port = std::make_shared<FakePort>();
    ScriptedOpener script;
    TestConsole c;
    c->opener = script.opener();
    c->choices = [] { return TWO_PORTS; };
    c->start(port);
    // Four visits to the menu. "x" is no number and is asked again, then "01" counts as 1, the
    // current connection. "\x04" is Ctrl+D, which in line mode at the start of a line gives end of
    // input.
    const std::vector<std::vector<std::string>> answers = {{"\n"}, {"1\n"}, {"x\n", "01\n"}, {"\x04"}};
    for (const auto& typed : answers) {
        std::thread typist = answer(typed, &out, "Number (1-2, Enter keeps the current one): ");
        c->handle_key(F3, *kbd);
        typist.join();
    }
    EXPECT_EQ(out.count("[staying on /dev/ttyACM0]\r\n"), 4);
    EXPECT_EQ(c->ser.load(), port);
    EXPECT_FALSE(port->closed());
    EXPECT_EQ(script.call_count(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
    EXPECT_FALSE(c->hold.is_set());
    stop(c);
}

TEST_F(ConsoleJobs, F3ThatCannotOpenGoesBackToTheOldConnection) {
    StdoutCapture out;
    auto old = std::make_shared<FakePort>();
    auto again = std::make_shared<FakePort>();
    ScriptedOpener script;
    // The first outcome goes to F3's own attempt, the second to the worker's later attempt under
    // the old name. F3 has closed the old port by then, so going back means opening it anew.
    script.outcomes = {std::string("Can't open /dev/ttyUSB1: [Errno 16] Device or resource busy"), PortPtr(again)};
    TestConsole c;
    c->opener = script.opener();
    c->choices = [] { return TWO_PORTS; };
    c->start(old);

    std::thread typist = answer("2\n");
    c->handle_key(F3, *kbd);
    typist.join();
    EXPECT_EQ(out.count("Can't open /dev/ttyUSB1: [Errno 16] Device or resource busy\r\n"
                        "[going back to /dev/ttyACM0]\r\n"),
              1);
    EXPECT_TRUE(old->closed());
    EXPECT_EQ(c->port_name.load(), "/dev/ttyACM0");
    EXPECT_FALSE(c->hold.is_set());
    // The worker brings the old connection back.
    ASSERT_TRUE(out.wait_for("[connected again]\r\n", 10));
    EXPECT_EQ(c->ser.load(), again);
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        ASSERT_EQ(script.calls.size(), 2u);
        EXPECT_EQ(script.calls[1].name, "/dev/ttyACM0");
    }
    // The new name may be saved only after its port has opened; otherwise the next start would try
    // a connection that never worked.
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
    stop(c);
}

// A job that talks to the adapter takes it out of its typing mode: the rest
// of a file being typed would reach its command line, where each line is a
// command. Such a job (and F3, which hands the console another link) ends the
// file first and says how much of it went out; a job that sends nothing
// leaves the file to go on.
TEST_F(ConsoleJobs, AJobThatTalksToTheAdapterEndsAFileBeingTypedFirst) {
    fs::create_directories(dir_ / "macros");
    const std::string to_load = write_file("macros/load.txt", "F1 = hello\n");
    const std::string bad = write_file("macros/bad.txt", "not a macro line\n");
    const std::string to_save = (dir_ / "macros" / "saved.txt").string();
    const std::string STOPPED = "[typing big.bas stopped for ";
    const std::string LOAD_Q = "Load macros - file (Enter to cancel): ";
    const std::string DELETE_Q = "Delete all the adapter's other macros first? (y/N): ";
    const std::string SAVE_Q = "Save macros - file name (Enter to cancel): ";
    const std::string NUMBER_Q = "Number (1-2, Enter keeps the current one): ";
    struct Case {
        const char* what;
        FunctionKey key;
        std::vector<std::pair<std::string, std::string>> answers;  // question, answer
        std::string stopped;  // the job's name in its line, or "" when the file goes on
        bool busy = false;    // the worker never lets go of the port
    } cases[] = {
        {"F7 loads", F7, {{LOAD_Q, to_load + "\n"}, {DELETE_Q, "n\n"}}, "F7"},
        {"F8 saves", F8, {{SAVE_Q, to_save + "\n"}}, "F8"},
        {"F3 switches", F3, {{NUMBER_Q, "2\n"}}, "F3"},
        {"F7 cancelled", F7, {{LOAD_Q, "\n"}}, ""},
        {"F7 with a bad macro file", F7, {{LOAD_Q, bad + "\n"}}, ""},
        {"F8 cancelled", F8, {{SAVE_Q, "\n"}}, ""},
        {"F3 keeps the current one", F3, {{NUMBER_Q, "\n"}}, ""},
        {"F5 refused as busy", F5, {}, "", true},
        {"F7 refused as busy", F7, {}, "", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        StdoutCapture out;
        auto port = std::make_shared<FakePort>();
        // Plays the adapter for the two jobs: the list command is answered with an empty list and
        // its end marker, and the macro F1 with a confirmation. Without these replies F7 and F8
        // would not reach the summary lines checked at the end.
        port->on_write([](const Bytes& data, FakePort& p) {
            if (data == "M\r") p.feed("M\r\n[macros: 0 defined]\r\n[end of macros]\r\n>");
            if (data == "M!F1\rhello\x1a") p.feed("\r\n[F1: macro of 5 keys saved]\r\n>");
        });
        ScriptedOpener script;
        script.outcomes = {PortPtr(std::make_shared<FakePort>())};
        TestConsole c;
        c->opener = script.opener();
        c->choices = [] { return TWO_PORTS; };
        // Typing a file, 2048 of its 20000 bytes gone out; no worker, so the
        // state stays as set, and the job finds the port let go of.
        c->ser.store(port);
        c->connected.set();
        // With no worker to set it, `parked` decides how _take_port() ends: set, the job has the
        // port at once; clear, it waits in vain and the job is refused as busy.
        if (!k.busy) c->parked.set();
        {
            std::lock_guard<std::mutex> lock(c->bulk_lock);
            // Both members describe the same file and have to agree: 2048 bytes sent and 17952
            // still in `bulk` make the total of 20000. The stop note takes its numbers from
            // `typing`.
            c->bulk = Bytes(20000 - 2048, 'x');
            c->typing = Console::TypedFile{"big.bas", 20000, 2048, 1};
        }
        std::thread typist = answer_each(k.answers, out);
        c->handle_key(k.key, *kbd);
        typist.join();

        // Held to the end of the round, also across `continue`. It is declared after the console,
        // so it is released before the console is taken down.
        std::lock_guard<std::mutex> lock(c->bulk_lock);
        if (k.busy) {
            EXPECT_EQ(out.count("[the connection is busy - try again in a moment]\r\n"), 1) << out.text();
        }
        if (k.stopped.empty()) {
            EXPECT_EQ(out.count(STOPPED), 0) << out.text();
            // Cancelling, a bad macro file and a busy port all end the job before anything is
            // sent, so the adapter is still in its typing mode and the remaining 17952 bytes can
            // follow.
            EXPECT_EQ(c->bulk.size(), 20000u - 2048) << "the file goes on";
            EXPECT_TRUE(c->typing);
            continue;
        }
        const std::string line = STOPPED + k.stopped + ": 2048 of 20000 characters went out]\r\n";
        EXPECT_EQ(out.count(line), 1) << out.text();
        EXPECT_TRUE(c->bulk.empty()) << "nothing of the file after the job";
        EXPECT_FALSE(c->typing);
        // F3 has no summary line to compare with. For F7 and F8 the stop note must come first,
        // since the file has to be ended before the job's first command goes out.
        if (k.key != F3) {
            const std::string text = out.text();
            EXPECT_LT(text.find(line), text.find(k.key == F7 ? "Loaded 1 of 1 macro" : "Saved 0 macros"))
                << "said before the job's own lines";
        }
    }
}

}  // namespace
}  // namespace velkor
