// Serial ports on real pseudo-terminals, the loop-back port and bad names.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/port_control.h"
#include "core/serial_port.h"
#include "bad_port_names.h"
#include "support/eventually.h"
#include "support/pty_pair.h"
#include "support/scratch_folder.h"
#include "support/thread_keeper.h"

namespace velkor {
namespace {

using test::eventually;
using test::PtyPair;

// Runs `f` on another thread; the future says how it ended.
template <class F>
auto on_thread(F f) {
    // The explicit async policy starts the thread at once. Under the default policy the call could
    // be deferred until get(), and a timed wait would then never report it ready. A future made
    // this way also blocks in its destructor until the call has ended.
    return std::async(std::launch::async, std::move(f));
}

// Waiting does not take the result, so the caller can still use get() afterwards. A call that
// ended by throwing counts as ended too, and its exception comes out of that get().
template <class T>
bool ends_within(std::future<T>& f, double seconds) {
    return f.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

class PtyPort : public ::testing::Test {
protected:
    // The order of these two members matters: the port is opened on the terminal's path, so the
    // terminal must exist first, and being destroyed in reverse order the port goes before its
    // terminal.
    PtyPair pty;
    PortPtr port = open_serial(pty.path());
};

TEST_F(PtyPort, OpensRawAt115200WithoutFlowControl) {
    // Terminal settings belong to the device and not to one descriptor, so a second descriptor
    // shows what open_serial has set. O_NOCTTY keeps the terminal from becoming the test's
    // controlling one.
    int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    // The character size is a field of several bits, so it is masked and compared whole; testing
    // for a set bit would not tell CS8 from the smaller sizes.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_DOUBLE_EQ(port->write_timeout(), 30.0);
}

TEST_F(PtyPort, ReadWaitsAboutTheReadTimeOutWhenNothingCame) {
    double t0 = mono_now();
    EXPECT_EQ(port->read(1), "");
    double took = mono_now() - t0;
    EXPECT_GE(took, 0.04);
    EXPECT_LT(took, 3.0);  // the 0.05 s read time-out, oversleeping allowed; no longer wait
}

TEST_F(PtyPort, ReadHandsOutWhatIsWaitingAsItIs) {
    // The length 7 is given because the literal holds a zero byte, where a plain C string would
    // end. "cd" is added separately, since right after \xff the letters would be read as more hex
    // digits. That makes 9 bytes: read(2) leaves 7, and read(100) returns those 7 without waiting
    // for more.
    const Bytes sent = Bytes("ab\r\n\0\x1b\xff", 7) + "cd";
    pty.send(sent);
    ASSERT_TRUE(eventually([&] { return port->in_waiting() == sent.size(); }));
    EXPECT_EQ(port->read(2), "ab");
    EXPECT_EQ(port->in_waiting(), sent.size() - 2);
    EXPECT_EQ(port->read(100), sent.substr(2));
    EXPECT_EQ(port->in_waiting(), 0u);
    EXPECT_EQ(port->read(0), "");
}

TEST_F(PtyPort, WritesGoOutUnchangedAndFlushReturns) {
    // A terminal with output processing on could turn the newline into "\r\n", and code that
    // treats the data as a C string would stop at the zero byte. Getting the same 5 bytes back
    // rules out both.
    const Bytes data = Bytes("D\r\n\0\xff", 5);
    EXPECT_EQ(port->write(data), data.size());
    port->flush();
    EXPECT_EQ(port->out_waiting(), 0u);
    EXPECT_EQ(pty.receive(data.size()), data);
}

TEST_F(PtyPort, ResetInputBufferDropsWhatCame) {
    pty.send("stale greeting");
    // The bytes must have arrived before the reset; otherwise it could run on an empty buffer and
    // the greeting would turn up later.
    ASSERT_TRUE(eventually([&] { return port->in_waiting() > 0; }));
    port->reset_input_buffer();
    EXPECT_EQ(port->in_waiting(), 0u);
    EXPECT_EQ(port->read(100), "");
    pty.send("fresh");
    ASSERT_TRUE(eventually([&] { return port->in_waiting() == 5; }));
    EXPECT_EQ(port->read(100), "fresh");
}

TEST_F(PtyPort, DtrOnAPseudoTerminalIsIgnored) {
    EXPECT_NO_THROW(port->set_dtr(false));
    EXPECT_NO_THROW(port->set_dtr(true));
}

TEST_F(PtyPort, SetWriteTimeoutChangesTheLimit) {
    // The last value is shorter than a millisecond: a limit stored in whole milliseconds would
    // read back as 0.
    for (double s : {10.0, 3.0, 0.0004}) {
        set_write_timeout(*port, s);
        EXPECT_DOUBLE_EQ(port->write_timeout(), s);
    }
}

TEST(SerialPort, CancelReadWakesABlockedReadAndThePortGoesOn) {
    PtyPair pty;
    // With a read time-out of 30 s, a read that ends within 3 s was ended by the cancel and not by
    // its own time-out.
    PortPtr port = open_serial(pty.path(), 30.0);
    auto reader = on_thread([&] { return port->read(10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port->cancel_read();
    ASSERT_TRUE(ends_within(reader, 3.0));
    EXPECT_EQ(reader.get(), "");
    pty.send("x");
    // The cancel ended one read only. Had it stayed in force, this read could come back empty
    // instead of with the "x".
    EXPECT_EQ(port->read(10), "x");
}

TEST(SerialPort, CloseFromAnotherThreadEndsABlockedReadWithPortError) {
    PtyPair pty;
    PortPtr port = open_serial(pty.path(), 30.0);
    std::atomic<bool> started{false};
    auto reader = on_thread([&] {
        started = true;
        return port->read(10);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The flag is set just before the read is entered, so this pause gives the reader time to get
    // from there into the blocking wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port->close();
    ASSERT_TRUE(ends_within(reader, 3.0));
    EXPECT_THROW(reader.get(), PortError);
    // Afterwards every call that talks to the link says "closed".
    try {
        port->write("x");
        ADD_FAILURE() << "write on a closed port";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "closed");
    }
    EXPECT_THROW(port->in_waiting(), PortError);
    EXPECT_THROW(port->read(1), PortError);
    EXPECT_THROW(port->flush(), PortError);
    EXPECT_THROW(port->reset_input_buffer(), PortError);
    // Closing again and cancelling do not need the link, so on a closed port they do nothing
    // instead of throwing.
    EXPECT_NO_THROW(port->close());
    EXPECT_NO_THROW(port->cancel_read());
}

TEST(SerialPort, CallsOnManyThreadsAllEndWithPortErrorOnClose) {
    PtyPair pty;
    PortPtr port = open_serial(pty.path());
    std::atomic<bool> stop_peer{false};
    ::fcntl(pty.master(), F_SETFL, O_NONBLOCK);
    std::thread peer([&] {  // keeps both directions busy, whatever the port does
        // The master side was made non-blocking, so neither call can hold this loop up and it soon
        // sees stop_peer. Full or empty buffers are expected here, which is why both results are
        // ignored.
        char buf[256];
        while (!stop_peer) {
            [[maybe_unused]] auto w = ::write(pty.master(), "0123456789", 10);
            [[maybe_unused]] auto r = ::read(pty.master(), buf, sizeof buf);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto loop = [&](auto call) {
        // The call is captured by value because it is a parameter of the outer lambda, which has
        // returned by the time the thread runs. The endless loop is left only by an exception; one
        // that is not a PortError goes into the future and fails the test at get().
        return on_thread([&, call]() -> std::string {
            try {
                for (;;) call();
            } catch (const PortError& e) {
                return e.what();
            }
        });
    };
    std::vector<std::future<std::string>> calls;
    calls.push_back(loop([&] { port->read(3); }));
    // Asking for one byte more than is waiting keeps the size at 1 or above, as read(0) would
    // return at once. It also leaves a gap between two port calls into which the close can fall.
    calls.push_back(loop([&] { port->read(port->in_waiting() + 1); }));
    calls.push_back(loop([&] { port->write("abc"); }));
    calls.push_back(loop([&] { port->flush(); }));
    calls.push_back(loop([&] { port->out_waiting(); }));
    // This loop keeps disturbing the readers, whose cancelled reads return normally and start
    // again. It is the reset that ends it, since cancel_read does not throw on a closed port.
    calls.push_back(loop([&] {
        port->reset_input_buffer();
        port->cancel_read();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    port->close();
    for (auto& c : calls) {
        ASSERT_TRUE(ends_within(c, 3.0));
        // The text matters as well as the type: a call caught midway must report the close, not
        // some system error about a descriptor that has gone.
        EXPECT_EQ(c.get(), "closed");
    }
    stop_peer = true;
    peer.join();
}

TEST(SerialPort, PeerVanishingMidCallGivesPortError) {
    PtyPair pty;  // nobody reads: the write below blocks once the pty is full
    PortPtr port = open_serial(pty.path(), 30.0);
    // The 300 s limit lies far beyond the 3 s allowed below, so a write time-out cannot be what
    // ends the writer.
    set_write_timeout(*port, 300);
    auto reader = on_thread([&] { return port->read(10); });
    // 4 << 20 is 4194304 bytes, far more than a pseudo-terminal buffers, so the write is still
    // blocked when the master side closes.
    auto writer = on_thread([&] { return port->write(Bytes(4 << 20, 'x')); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pty.close_master();
    ASSERT_TRUE(ends_within(reader, 3.0));
    ASSERT_TRUE(ends_within(writer, 3.0));
    EXPECT_THROW(reader.get(), PortError);
    EXPECT_THROW(writer.get(), PortError);
    EXPECT_THROW(port->in_waiting(), PortError);
    EXPECT_THROW(port->write("x"), PortError);
}

TEST(SerialPort, WriteThatCannotFinishTimesOutWithinItsLimit) {
    PtyPair pty;  // nobody reads the other side
    PortPtr port = open_serial(pty.path());
    set_write_timeout(*port, 0.5);
    const Bytes big(4 << 20, 'x');
    double t0 = mono_now();
    try {
        port->write(big);
        ADD_FAILURE() << "the write finished";
    } catch (const PortTimeoutError& e) {
        EXPECT_STREQ(e.what(), "Write timeout");
    }
    double took = mono_now() - t0;
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 3.0);
    // The port stays usable: the other side reading makes room again.
    EXPECT_FALSE(pty.receive_for(0.1).empty());
}

TEST(SerialPort, ClosePortNowEndsAWriteBlockedWithoutLimit) {
    PtyPair pty;
    PortPtr port = open_serial(pty.path());
    // The closing thread ends before the port and the terminal go.
    test::ThreadKeeper threads;
    // Without help this write could stay blocked for 300 s, so its end within a few seconds is the
    // work of close_port_now.
    set_write_timeout(*port, 300);
    std::atomic<bool> started{false};
    auto writer = on_thread([&]() -> std::string {
        started = true;
        try {
            size_t n = port->write(Bytes(4 << 20, 'x'));
            return "returned " + std::to_string(n);
        } catch (const PortError& e) {
            return std::string("PortError ") + e.what();
        }
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double t0 = mono_now();
    close_port_now(port, 1.0, threads.starter());
    EXPECT_LT(mono_now() - t0, 2.0);
    ASSERT_TRUE(ends_within(writer, 3.0));
    std::string how = writer.get();
    // Woken by the cancel (a short count) or by the close.
    EXPECT_TRUE(how.rfind("returned ", 0) == 0 || how == "PortError closed") << how;
    // The full count, 4194304, would mean that the write had finished by itself and nothing had
    // been interrupted.
    EXPECT_NE(how, "returned " + std::to_string(4 << 20));
    EXPECT_THROW(port->write("x"), PortError);
}

TEST(SerialPort, CtrlCEndsABlockedReadOnTheMainThread) {
    install_interrupt_handler();
    // An interrupt left pending by an earlier test is taken here; otherwise the read could end
    // before this test's own interrupt is raised.
    take_interrupt();
    PtyPair pty;
    PortPtr port = open_serial(pty.path(), 30.0);
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        raise_interrupt();
    });
    double t0 = mono_now();
    EXPECT_THROW(port->read(1), Interrupted);
    EXPECT_LT(mono_now() - t0, 3.0);
    ctrl_c.join();
    // Throwing Interrupted must also use up the pending interrupt, or the next blocking call on
    // the main thread would be ended by it too.
    EXPECT_FALSE(interrupt_pending());
}

TEST(SerialPort, ADeviceIsThisProgramsAloneWhileItIsOpen) {
    PtyPair pty;
    test::ScratchFolder dir;
    const std::string link = (dir.path() / "adapter").string();
    ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
    PortPtr first = open_serial(pty.path());
    // Input waiting for the first program must outlive a refused open.
    pty.send("waiting");
    ASSERT_TRUE(eventually([&] { return first->in_waiting() == 7; }, 5));

    // By its own name or through a link: the same device.
    for (const std::string& name : {pty.path(), link}) {
        try {
            open_serial(name);
            ADD_FAILURE() << name << " opened twice";
        } catch (const PortError& e) {
            // The message carries the name as the caller gave it: for the link it shows the link's
            // path, not the device it leads to.
            EXPECT_EQ(std::string(e.what()), "could not open port " + name + ": in use by another program");
        }
    }
    // Another serial tool that honours the lock finds it taken.
    const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file description, so a second open in the same process
    // conflicts just as another program's would. The lock is advisory, which is why the open above
    // succeeds and only the locking is refused.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(first->read(100), "waiting");
    first->write("still mine");
    EXPECT_EQ(pty.receive(10), "still mine");

    // Let go at close: now the other tool may take it, and this program is
    // turned away from it in turn.
    first->close();
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_THROW(open_serial(pty.path()), PortError);
    ::close(other);
    // Closing the other descriptor released its lock. That this open now works shows that the
    // refused attempt before it left no lock of its own behind.
    PortPtr again = open_serial(pty.path());
    again->close();
}

// Only a terminal device is locked: a file or device that is no serial port
// is said to be so, whoever holds a lock on it (other programs lock such
// files for their own reasons, and tests share devices such as /dev/full).
TEST(SerialPort, WhatIsNoSerialPortIsSaidSoEvenWhenAnotherProgramHoldsALockOnIt) {
    test::ScratchFolder scratch;
    const std::string path = (scratch.path() / "plain.txt").string();
    test::write_file(path, "not a port");
    const int other = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    try {
        open_serial(path);
        ADD_FAILURE() << "opened";
    } catch (const PortError& e) {
        EXPECT_EQ(std::string(e.what()), "could not open port " + path + ": not a serial port");
    }
    // The other program's lock is untouched.
    const int probe = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    // The lock must still be refused to a newcomer. A result of 0 would mean that the failed
    // open_serial had somehow released the other holder's lock.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    ::close(other);
}

TEST(SerialPort, NamesThatAreNoPortGiveReadableErrors) {
    test::ScratchFolder scratch;
    const std::filesystem::path& dir = scratch.path();
    test::write_file(dir / "plain.txt", "not a port");

    // /dev/null is a character device, as a serial port is, but no terminal, so the kind of file
    // alone cannot decide. The loop-back name is accepted only when nothing follows it.
    const std::vector<test::BadPortName> names = {
        {"/dev/nope", {"/dev/nope", "No such file or directory"}},
        {(dir / "plain.txt").string(), {"plain.txt", "not a serial port"}},
        {"/dev/null", {"/dev/null", "not a serial port"}},
        {dir.string(), {dir.string(), "Is a directory"}},
        {"", {"no port name"}},
        {"loop://extra", {"loop://"}},
    };
    test::expect_open_errors(names, 1.0);
}

TEST(SerialPort, UnknownUrlFormIsAnInvalidArgument) {
    EXPECT_THROW(open_serial("rfc2217://host:1"), std::invalid_argument);
    EXPECT_THROW(open_serial("foo://"), std::invalid_argument);
}

TEST(LoopPort, HandsBackWhatIsWritten) {
    // Both spellings must open the loop-back port, as the scheme is matched whatever its case.
    for (const std::string name : {"loop://", "LOOP://"}) {
        PortPtr port = open_serial(name);
        EXPECT_EQ(port->write("abc\r"), 4u);
        port->flush();
        EXPECT_EQ(port->out_waiting(), 0u);
        EXPECT_EQ(port->in_waiting(), 4u);
        EXPECT_EQ(port->read(2), "ab");
        EXPECT_EQ(port->read(10), "c\r");
        double t0 = mono_now();
        EXPECT_EQ(port->read(1), "");
        // An empty loop-back port waits out the read time-out as a real one does, so a caller
        // polling it does not spin.
        EXPECT_GE(mono_now() - t0, 0.04);
        port->write("zz");
        port->reset_input_buffer();
        EXPECT_EQ(port->in_waiting(), 0u);
        EXPECT_NO_THROW(port->set_dtr(true));
        port->close();
        EXPECT_THROW(port->read(1), PortError);
    }
}

TEST(LoopPort, CancelAndCloseWakeABlockedRead) {
    PortPtr port = open_serial("loop://", 30.0);
    auto reader = on_thread([&] { return port->read(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port->cancel_read();
    ASSERT_TRUE(ends_within(reader, 3.0));
    EXPECT_EQ(reader.get(), "");

    // A second read on the same port tells the two endings apart: a cancel gives an empty result
    // and leaves the port usable, while a close makes the blocked read throw.
    auto reader2 = on_thread([&] { return port->read(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port->close();
    ASSERT_TRUE(ends_within(reader2, 3.0));
    EXPECT_THROW(reader2.get(), PortError);
}

}  // namespace
}  // namespace velkor
