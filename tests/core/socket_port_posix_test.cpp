// "socket://host:port" ports against real TCP peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/port_control.h"
#include "core/serial_port.h"
#include "bad_port_names.h"
#include "support/eventually.h"

namespace velkor {
namespace {

using test::eventually;

// A listening socket on 127.0.0.1 that plays the peer.
class Peer {
public:
    // The port number stays zero in the bind, which lets the system pick a free one; getsockname
    // then reads it back for url(). EXPECT is used because ASSERT cannot return from a
    // constructor.
    Peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        close_client();
        ::close(listener_);
    }
    std::string url() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // The poll turns a connection that never comes into a failure after 5 s instead of a hang.
    // Call it after open_serial: the listen queue completes the connection before it is accepted
    // here.
    void accept_one() {
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        client_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(client_, 0);
    }
    void shrink_receive_buffer() {
        int small = 4096;
        ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    void send(const Bytes& b) { ASSERT_EQ(::send(client_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
    // Gathers pieces until count bytes are there, the port closes or 5 s pass, so the result can
    // be short and callers compare it whole. The 100 ms polls let the deadline be checked while
    // nothing arrives.
    Bytes receive(size_t count) {
        Bytes out;
        const double end = mono_now() + 5.0;
        while (out.size() < count && mono_now() < end) {
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(client_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    void close_client() {
        if (client_ >= 0) ::close(client_);
        // Marks the socket as gone, so the destructor does not close it again and a test can
        // accept another connection on the same listener.
        client_ = -1;
    }

private:
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
};

TEST(SocketPort, CarriesBytesBothWaysUnchanged) {
    Peer peer;
    // The scheme's letter case does not matter.
    for (std::string prefix : {"socket://", "SOCKET://"}) {
        PortPtr port = open_serial(prefix + "127.0.0.1:" + std::to_string(peer.port()));
        peer.accept_one();
        // The length is given because the text holds a zero byte, where a plain C string would
        // end: 8 letters, CR, LF, 0x00 and 0xff make 12.
        const Bytes down = Bytes("Firmware\r\n\0\xff", 12);
        peer.send(down);
        // TCP may deliver the bytes late or in pieces, so the test waits for the full count before
        // it reads.
        ASSERT_TRUE(eventually([&] { return port->in_waiting() == down.size(); }));
        EXPECT_EQ(port->read(100), down);
        const Bytes up = Bytes("D\r\x1d\x1b\x15\xff", 6);
        EXPECT_EQ(port->write(up), up.size());
        port->flush();
        EXPECT_EQ(peer.receive(up.size()), up);
        EXPECT_NO_THROW(port->set_dtr(true));  // no such line: ignored
        peer.send("junk");
        ASSERT_TRUE(eventually([&] { return port->in_waiting() == 4; }));
        port->reset_input_buffer();
        EXPECT_EQ(port->in_waiting(), 0u);
        double t0 = mono_now();
        EXPECT_EQ(port->read(1), "");
        EXPECT_LT(mono_now() - t0, 3.0);  // the read time-out, oversleeping allowed
        port->close();
        peer.close_client();
    }
}

TEST(SocketPort, PeerClosingGivesPortErrorAfterItsLastBytes) {
    Peer peer;
    PortPtr port = open_serial(peer.url(), 30.0);
    peer.accept_one();
    // The read asks for 10 bytes under a 30 s time-out and gets 3. Being done within the 3 s
    // allowed below shows that the close ended it, not the time-out.
    auto reader = std::async(std::launch::async, [&] { return port->read(10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.send("bye");
    peer.close_client();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(reader.get(), "bye");
    try {
        // The close is reported only once the bytes before it have been handed over, so this
        // second read is the one that throws.
        port->read(10);
        ADD_FAILURE() << "read after the peer closed";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "the connection was closed by the other side");
    }
}

TEST(SocketPort, WriteToAPeerThatNeverReadsTimesOut) {
    Peer peer;
    PortPtr port = open_serial(peer.url());
    peer.accept_one();
    peer.shrink_receive_buffer();
    set_write_timeout(*port, 0.5);
    // 64 << 20 is 67,108,864 bytes. The peer takes none of them, so the write has to stall once
    // the buffers are full.
    const Bytes big(64 << 20, 'x');  // more than any socket buffers hold
    double t0 = mono_now();
    EXPECT_THROW(port->write(big), PortTimeoutError);
    double took = mono_now() - t0;
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 3.0);
    // Bytes the peer has not taken still count as waiting, which gives flush something to wait for
    // until its shorter 0.2 s limit runs out.
    EXPECT_GT(port->out_waiting(), 0u);
    set_write_timeout(*port, 0.2);
    EXPECT_THROW(port->flush(), PortTimeoutError);
}

TEST(SocketPort, BadUrlsGiveReadableErrors) {
    int closed_port;
    {
        // The peer lives just long enough to obtain a port number; after this block nothing
        // listens there and a connection is refused.
        Peer gone;
        closed_port = gone.port();
    }
    // Each name goes with the pieces of text its error has to contain. A port that is out of range
    // or not a number is quoted back, while a missing host or port, an unclosed bracket or a
    // trailing path brings up the expected form. Names under .invalid are reserved and never
    // resolve.
    const std::vector<test::BadPortName> names = {
        {"socket://127.0.0.1:" + std::to_string(closed_port), {"Connection refused"}},
        {"socket://no-such-host.invalid:7000", {"no-such-host.invalid"}},
        {"socket://127.0.0.1:99999", {"99999", "0 to 65535"}},
        {"socket://127.0.0.1:abc", {"\"abc\""}},
        {"socket://127.0.0.1:", {"socket://<host>:<port>"}},
        {"socket://127.0.0.1", {"socket://<host>:<port>"}},
        {"socket://:7000", {"socket://<host>:<port>"}},
        {"socket://[::1:7000", {"socket://<host>:<port>"}},
        {"socket://127.0.0.1:7000/path", {"socket://<host>:<port>"}},
    };
    test::expect_open_errors(names, 20.0);  // a name lookup takes what the resolver takes
}

}  // namespace
}  // namespace velkor
