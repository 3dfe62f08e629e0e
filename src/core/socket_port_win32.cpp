// "socket://host:port" on Windows: a serial link carried over TCP.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cmath>
#include <memory>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/overlapped_port_win32.h"
#include "core/platform.h"
#include "core/serial_platform.h"

namespace velkor {

namespace {

// The static runs WSAStartup once, at the first call, and keeps its result: after a failure each
// later call throws the same error without trying again.
void start_winsock() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) throw PortError("could not start Windows Sockets: " + system_error_text(started));
}

// Connects one address by `deadline`; the socket, or INVALID_SOCKET with `err` set.
SOCKET connect_one(const addrinfo* ai, double deadline, int& err) {
    // Overlapped I/O is the default for sockets that socket() makes.
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        err = WSAGetLastError();
        return INVALID_SOCKET;
    }
    // The error code comes in as an argument, so it has been fetched before closesocket can
    // overwrite the thread's last error.
    auto give_up = [&](int e) {
        err = e;
        closesocket(s);
        return INVALID_SOCKET;
    };
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    // Non-blocking for the connect only, so that it returns at once with WSAEWOULDBLOCK and the
    // loop below can watch the deadline.
    ioctlsocket(s, FIONBIO, &on);
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) return give_up(e);
        // Waited in short slices so that Ctrl+C is noticed on the main thread.
        for (;;) {
            // The socket is a bare handle here, so it is closed by hand before the exception goes
            // on.
            try {
                check_interrupt();
            } catch (...) {
                closesocket(s);
                throw;
            }
            double left = deadline - mono_now();
            if (left <= 0) return give_up(WSAETIMEDOUT);
            double slice = std::min(left, 0.05);
            // A slice is at most 0.05 s, or 50000 microseconds, so the seconds field can stay 0.
            timeval tv{0, static_cast<long>(std::ceil(slice * 1e6))};
            fd_set writable, failed;
            // select leaves only the ready sockets in the sets, so they are filled anew for each
            // pass.
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            int r = select(0, nullptr, &writable, &failed, &tv);
            if (r == SOCKET_ERROR) return give_up(WSAGetLastError());
            // Windows reports a failed connect through the third set, not as writable. Should
            // SO_ERROR give 0, WSAECONNREFUSED stands in, so the caller never gets a failure with
            // no error code.
            if (FD_ISSET(s, &failed)) {
                int so = 0;
                int len = sizeof so;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len);
                return give_up(so != 0 ? so : WSAECONNREFUSED);
            }
            if (FD_ISSET(s, &writable)) break;
        }
    }
    // Back to blocking mode once connected; the non-blocking mode served only the timed wait.
    u_long off = 0;
    ioctlsocket(s, FIONBIO, &off);
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

}  // namespace

PortPtr open_socket_port(const std::string& url, const std::string& host, int port, double timeout,
                         double write_timeout) {
    const std::string prefix = "could not open port " + url + ": ";
    // Has to come before getaddrinfo, which fails until Windows Sockets has been started.
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw PortError(prefix + "host \"" + host + "\": " + system_error_text(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);

    // Shared by all the addresses tried: if the first uses up the whole time, the loop stops there
    // instead of starting the wait over for the next.
    const double deadline = mono_now() + SOCKET_CONNECT_TIMEOUT;
    int err = WSAECONNREFUSED;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        SOCKET s = connect_one(ai, deadline, err);
        if (s != INVALID_SOCKET) return make_socket_port(static_cast<std::uintptr_t>(s), url, timeout, write_timeout);
        if (err == WSAETIMEDOUT) break;
    }
    throw PortError(prefix + system_error_text(err));
}

}  // namespace velkor
