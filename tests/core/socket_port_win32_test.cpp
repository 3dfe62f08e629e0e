// "socket://host:port" ports on Windows against a real TCP peer.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/serial_port.h"
#include "support/eventually.h"
#include "support/serial_pair_win32.h"

namespace velkor {
namespace {

using test::eventually;

// A listening socket on 127.0.0.1 that plays the peer.
class Peer {
public:
    // Winsock has to be started before the first socket call in the process. The port is left at
    // zero in the bind so that the system chooses a free one, and getsockname tells which.
    Peer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        int len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        close_client();
        closesocket(listener_);
    }
    std::string url() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    // Accept waits without a limit, so call this after open_serial has returned: the connection
    // then already stands in the listen queue.
    void accept_one() {
        client_ = accept(listener_, nullptr, nullptr);
        ASSERT_NE(client_, INVALID_SOCKET);
    }
    void send_all(const Bytes& b) {
        ASSERT_EQ(send(client_, b.data(), static_cast<int>(b.size()), 0), static_cast<int>(b.size()));
    }
    // Ask for no more than the port has written. The 5 s are checked between calls, while recv
    // itself waits until bytes come or the connection ends.
    Bytes receive(size_t count) {
        Bytes out;
        const double end = mono_now() + 5.0;
        while (out.size() < count && mono_now() < end) {
            char buf[4096];
            int n = recv(client_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    void close_client() {
        if (client_ != INVALID_SOCKET) closesocket(client_);
        // Marks the socket as closed, so that the destructor does not close the same handle twice.
        client_ = INVALID_SOCKET;
    }

private:
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    int port_ = 0;
};

TEST(SocketPort, CarriesBytesBothWaysUnchanged) {
    Peer peer;
    PortPtr port = open_serial(peer.url());
    peer.accept_one();
    // The explicit length of 12 keeps the zero byte and the 0xff after it, which a plain C string
    // would lose.
    const Bytes down = Bytes("Firmware\r\n\0\xff", 12);
    peer.send_all(down);
    // Waiting for the full count first keeps the read from seeing just the part that has arrived
    // so far.
    ASSERT_TRUE(eventually([&] { return port->in_waiting() == down.size(); }));
    EXPECT_EQ(port->read(100), down);
    const Bytes up = Bytes("D\r\x1d\x1b\x15\xff", 6);
    EXPECT_EQ(port->write(up), up.size());
    port->flush();
    EXPECT_EQ(port->out_waiting(), 0u);
    EXPECT_EQ(peer.receive(up.size()), up);
    EXPECT_NO_THROW(port->set_dtr(true));  // no such line: nothing happens
    EXPECT_EQ(port->os_handle(), nullptr);  // no system time-outs to set
    peer.send_all("junk");
    ASSERT_TRUE(eventually([&] { return port->in_waiting() == 4; }));
    port->reset_input_buffer();
    EXPECT_EQ(port->in_waiting(), 0u);
    double t0 = mono_now();
    // With the buffer emptied, the read runs into its time-out, which gives an empty result and
    // not an exception.
    EXPECT_EQ(port->read(1), "");
    EXPECT_LT(mono_now() - t0, 3.0);  // the read time-out, oversleeping allowed
    port->close();
}

TEST(SocketPort, ThePeerClosingGivesThePortErrorAfterItsLastBytes) {
    Peer peer;
    PortPtr port = open_serial(peer.url(), 30.0);
    peer.accept_one();
    auto reader = std::async(std::launch::async, [&] { return port->read(10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.send_all("bye");
    // The answer is collected before the peer closes, so the 3 bytes come back without the help of
    // a closed connection, although 10 were asked for. The get waits as long as the read does.
    EXPECT_EQ(reader.get(), "bye");
    peer.close_client();
    try {
        port->read(10);
        FAIL() << "read on after the peer left";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "the connection was closed by the other side");
    }
}

TEST(SocketPort, AWriteThePeerDoesNotTakeEndsWithTheWriteTimeOut) {
    Peer peer;
    // The two numbers are the read and the write time-out in seconds. The write has to end near
    // 0.5 s; the bounds below, 0.3 and 5 s, leave room for coarse clocks and a busy machine.
    PortPtr port = open_serial(peer.url(), 0.05, 0.5);
    peer.accept_one();
    double t0 = mono_now();
    // 64 MiB is far more than the socket buffers take while the peer reads nothing, so the write
    // cannot finish.
    EXPECT_THROW(port->write(Bytes(64 << 20, 'x')), PortTimeoutError);
    EXPECT_GT(mono_now() - t0, 0.3);
    EXPECT_LT(mono_now() - t0, 5.0);
}

TEST(SocketPort, CancelAndCloseWakeABlockedRead) {
    Peer peer;
    PortPtr port = open_serial(peer.url(), 30.0);
    peer.accept_one();
    auto reader = std::async(std::launch::async, [&] { return port->read(10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A cancel before the read has begun is not kept: given again until the
    // read, begun late on a loaded machine, has returned.
    ASSERT_TRUE(test::eventually([&] {
        port->cancel_read();
        return reader.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }, 10));
    // A cancelled read returns empty and leaves the port usable, as the next read on it shows; a
    // close makes the waiting read throw instead.
    EXPECT_EQ(reader.get(), "");
    // Both outcomes come back as text, so a read that returns normally shows up as "returned" in
    // the comparison. The std::string return type copies the message before the exception is
    // destroyed.
    auto closed = std::async(std::launch::async, [&]() -> std::string {
        try {
            port->read(10);
            return "returned";
        } catch (const PortError& e) {
            return e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    port->close();
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(closed.get(), "closed");
}

TEST(SocketPort, NobodyListeningOrNoSuchHostIsAPortErrorThatNamesThePort) {
    // The URL is kept outside the block because the peer, and with it the listener, must be gone
    // before the port is opened.
    std::string url;
    {
        Peer gone;
        url = gone.url();
    }
    for (const std::string& name : {url, std::string("socket://no-such-host.invalid:7000")}) {
        try {
            open_serial(name);
            ADD_FAILURE() << name << " opened";
        } catch (const PortError& e) {
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the port name as it was given. The reason after it is left
            // open, since the system words it.
            EXPECT_EQ(std::string(e.what()).rfind("could not open port " + name + ": ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace velkor
