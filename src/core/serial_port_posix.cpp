// Serial devices (ttys) on POSIX systems, pseudo-terminals included.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/fd_port_posix.h"
#include "core/output.h"
#include "core/posix_support.h"
#include "core/serial_platform.h"
#include "core/serial_port.h"

namespace velkor {

namespace {

// Errors with which a tty says that it has no modem lines (a pseudo-terminal,
// some USB bridges): the port is then used without DTR.
bool no_such_line(int e) {
    return e == ENOTTY || e == EINVAL
#ifdef ENOTSUP
           || e == ENOTSUP
#endif
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
           || e == EOPNOTSUPP
#endif
        ;
}

class TtyPort : public FdPort {
public:
    using FdPort::FdPort;

protected:
    std::string eof_text() const override { return "the device disconnected"; }

    void drop_input(int fd) override {
        if (::tcflush(fd, TCIFLUSH) != 0) throw PortError(std::string("reading failed: ") + std::strerror(errno));
    }

    long unsent(int fd) override {
#ifdef TIOCOUTQ
        int n = 0;
        if (::ioctl(fd, TIOCOUTQ, &n) == 0) return n;
        if (!no_such_line(errno)) throw PortError(std::string("writing failed: ") + std::strerror(errno));
#else
        (void)fd;
#endif
        return -1;
    }

    void drained(int fd) override {
        while (::tcdrain(fd) != 0) {
            if (errno == EINTR) continue;
            if (no_such_line(errno)) return;
            throw PortError(std::string("writing failed: ") + std::strerror(errno));
        }
    }

    void set_dtr_line(int fd, bool on) override {
        int bits = TIOCM_DTR;
        if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return;
        int e = errno;
        if (no_such_line(e)) return;
        throw PortError(std::string("setting DTR failed: ") + std::strerror(e));
    }
};

// Raw bytes at 115200 baud, 8 data bits, no parity, one stop bit, no flow
// control; modem lines ignored so that an open never waits for carrier.
void make_raw(termios& t) {
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
    t.c_cflag &= ~CRTSCTS;
#endif
    t.c_cflag |= CS8;
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
#ifdef ECHOCTL
    t.c_lflag &= ~ECHOCTL;
#endif
#ifdef ECHOKE
    t.c_lflag &= ~ECHOKE;
#endif
    t.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    t.c_iflag &= ~(INLCR | IGNCR | ICRNL | IGNBRK | BRKINT | PARMRK | ISTRIP | INPCK | IXON | IXOFF | IXANY);
#ifdef IUCLC
    t.c_iflag &= ~IUCLC;
#endif
    // One byte wanted per read: with O_NONBLOCK an empty tty then says EAGAIN,
    // and a read of 0 bytes can only mean that the device went away.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
}

}  // namespace

PortPtr open_device_port(const std::string& name, double timeout, double write_timeout) {
    int opened;
    do {
        opened = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) throw PortError("could not open port " + visible(name) + ": " + std::strerror(errno));
    OwnedFd fd(opened);

    auto configure_failed = [&name](int e) {
        if (e == ENOTTY) return PortError("could not open port " + visible(name) + ": not a serial port");
        return PortError("could not configure port " + visible(name) + ": " + std::strerror(e));
    };
    // Reading the settings changes nothing; a device that is no terminal is
    // refused as such, without locking what other programs may lock.
    termios t{};
    if (::tcgetattr(fd.get(), &t) != 0) throw configure_failed(errno);

    // One program per adapter: a second one would read the first one's
    // answers. Taken before the device is changed, so that a program turned
    // away changes nothing (line settings, waiting input) for the one that
    // has it. The lock goes with the descriptor: at close, and when the
    // process ends however it ends. Any other failure (a system with no lock
    // to give) leaves the device unlocked rather than unusable.
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK)
        throw PortError("could not open port " + visible(name) + ": " + std::string(PORT_IN_USE));

    make_raw(t);
    if (::tcsetattr(fd.get(), TCSANOW, &t) != 0) throw configure_failed(errno);
    // Whatever arrived before this program opened the port is not its business.
    ::tcflush(fd.get(), TCIFLUSH);

    auto port = std::make_shared<TtyPort>(fd.release(), name, timeout, write_timeout);
    try {
        port->set_dtr(true);
    } catch (const PortError&) {
        // A port that refuses DTR is used without it.
    }
    return port;
}

}  // namespace velkor
