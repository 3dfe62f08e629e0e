// The keyboard on a terminal: raw mode while the console runs, escape
// sequences gathered into function keys.
#include "cli/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <system_error>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/output.h"

namespace velkor {

namespace {

constexpr size_t READ_MAX = 64;
constexpr double GATHER_FIRST = 0.03;  // wait for the rest of an escape sequence
constexpr double GATHER_NEXT = 0.01;   // and for each further piece of it

// Whole sequences only: a key sequence is a function key when it is exactly
// one of these. F4 has none on purpose (neither ESC O S, ESC [ 1 4 ~ nor the
// Linux text console's ESC [ [ D): it goes to the adapter.
const std::map<Bytes, std::string>& posix_fkeys() {
    static const std::map<Bytes, std::string> table = {
        {"\x1bOP", "F1"},    {"\x1b[11~", "F1"}, {"\x1bOQ", "F2"},    {"\x1b[12~", "F2"},
        {"\x1bOR", "F3"},    {"\x1b[13~", "F3"}, {"\x1b[15~", "F5"},  {"\x1b[17~", "F6"},
        {"\x1b[18~", "F7"},  {"\x1b[19~", "F8"}, {"\x1b[20~", "F9"},  {"\x1b[21~", "F10"},
        // The Linux text console's F1 to F5.
        {"\x1b[[A", "F1"},   {"\x1b[[B", "F2"},  {"\x1b[[C", "F3"},   {"\x1b[[E", "F5"},
    };
    return table;
}

constexpr char ESC = '\x1b';
constexpr char CTRL_RIGHT_BRACKET = '\x1d';  // a key of its own: it stops a file being typed

struct KeyExtent {
    size_t length;  // bytes of the first key
    bool complete;  // false: the bytes end inside an escape sequence
};

// How far an escape sequence at `at` reaches: ESC O and one byte; the Linux
// text console's ESC [ [ and one byte; ESC [, parameter and intermediate
// bytes, and a final byte; ESC and one other byte (a key with Alt).
KeyExtent sequence_at(const Bytes& data, size_t at) {
    const size_t size = data.size() - at;
    if (size < 2) return {size, false};
    const char kind = data[at + 1];
    if (kind == 'O') return size < 3 ? KeyExtent{size, false} : KeyExtent{3, true};
    if (kind != '[') return {2, true};
    if (size < 3) return {size, false};
    if (data[at + 2] == '[') return size < 4 ? KeyExtent{size, false} : KeyExtent{4, true};
    size_t i = at + 2;
    while (i < data.size() && data[i] >= 0x30 && data[i] <= 0x3f) ++i;
    while (i < data.size() && data[i] >= 0x20 && data[i] <= 0x2f) ++i;
    if (i == data.size()) return {size, false};
    // A byte that cannot end the sequence ends it before itself.
    if (data[i] >= 0x40 && data[i] <= 0x7e) return {i + 1 - at, true};
    return {i - at, true};
}

// The first key of `data`: one escape sequence (or a lone Esc), Ctrl+], or
// the run of other bytes up to the next Esc or Ctrl+]. Terminal multiplexers
// and remote sessions hand over several keys in one read; each of them is
// taken on its own so that function keys among them are still recognised.
KeyExtent first_key(const Bytes& data) {
    if (data[0] == CTRL_RIGHT_BRACKET) return {1, true};
    if (data[0] != ESC) {
        const size_t end = data.find_first_of(Bytes{ESC, CTRL_RIGHT_BRACKET});
        return {end == Bytes::npos ? data.size() : end, true};
    }
    if (data.size() >= 2 && data[1] == ESC) {
        // Esc before a whole sequence is that key with Alt, one key; before
        // anything else it is the Esc key alone.
        const KeyExtent rest = sequence_at(data, 1);
        if (!rest.complete) return {data.size(), false};
        if (data[2] == '[' || data[2] == 'O') return {rest.length + 1, true};
        return {1, true};
    }
    return sequence_at(data, 0);
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// `ctrl_c`: Ctrl+C stays the interrupt. `drop_typed`: what was typed before
// is not meant for the adapter.
void set_raw(int fd, const struct termios& base, bool ctrl_c = false, bool drop_typed = true) {
    struct termios t = base;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                        IGNCR | ICRNL | IXON | IXANY | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSIZE);
    t.c_cflag |= CS8;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | IEXTEN | ISIG |
                                        NOFLSH | TOSTOP);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ctrl_c) {
        t.c_lflag |= ISIG;
        t.c_cc[VINTR] = 0x03;
        t.c_cc[VQUIT] = _POSIX_VDISABLE;
        t.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
        t.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
    }
    // Never TCSAFLUSH or TCSADRAIN: they wait for the output to drain, which a
    // terminal that stopped reading never lets happen.
    if (drop_typed) tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &t) != 0) throw_errno("tcsetattr");
}

// Waits until `fd` is readable or `timeout` seconds passed (negative: no
// limit). On the main thread Ctrl+C ends the wait with Interrupted.
bool wait_readable(int fd, double timeout) {
    const bool main = on_main_thread();
    const double end = timeout < 0 ? 0.0 : mono_now() + timeout;
    for (;;) {
        // The wake pipe is read only when the flag or poll says it holds something.
        if (main && interrupt_pending()) check_interrupt();
        int ms = -1;
        if (timeout >= 0) {
            double left = end - mono_now();
            ms = left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000.0));
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {main ? interrupt_fd() : -1, POLLIN, 0}};
        int r = poll(p, 2, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (p[0].revents != 0) return true;
        if (p[1].revents != 0) {
            // Drains the pipe even when someone else took the flag meanwhile.
            if (take_interrupt()) throw Interrupted();
            continue;
        }
        if (r == 0) return false;
    }
}

}  // namespace

void Keyboard::enter() {
    if (entered_ || reader_) return;
    int fd = in_fd_;
    struct termios saved {};
    if (tcgetattr(fd, &saved) != 0) throw_errno("tcgetattr");
    remember_terminal_modes(fd, saved);
    try {
        set_raw(fd, saved);
    } catch (...) {
        forget_terminal_modes();
        throw;
    }
    fd_ = fd;
    saved_ = saved;
    entered_ = true;
}

bool Keyboard::interrupt_on_ctrl_c(bool on) {
    const bool was = ctrl_c_interrupts_;
    if (was == on) return was;
    // What was typed meanwhile stays for whoever reads next.
    if (entered_) set_raw(fd_, saved_, on, false);
    ctrl_c_interrupts_ = on;
    return was;
}

void Keyboard::leave() {
    if (!entered_) return;
    entered_ = false;
    // Keys typed and not read stay queued for whatever reads the terminal next.
    // At once: output still on its way needs none of the modes, and a
    // terminal that stopped reading would never let a drain end.
    tcsetattr(fd_, TCSANOW, &saved_);
    forget_terminal_modes();
}

Bytes Keyboard::_read(double timeout) {
    const int fd = entered_ ? fd_ : in_fd_;
    const double end = mono_now() + timeout;
    if (!wait_readable(fd, timeout)) return {};
    char buf[READ_MAX];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        throw_errno("read");
    }
    if (n == 0) {
        // The end of input reads as a time-out; waiting it out keeps the
        // key loop from spinning on a terminal that keeps saying so.
        double left = end - mono_now();
        if (left > 0) sleep_seconds(left);
        return {};
    }
    return Bytes(buf, static_cast<size_t>(n));
}

KeyEvent Keyboard::get(double timeout) {
    // Keys left over from the last read come first, without waiting.
    Bytes data;
    bool gathered = false;
    if (!rest_.empty()) {
        data.swap(rest_);
        gathered = rest_gathered_;
    } else {
        data = piece(timeout);
        if (data.empty()) return std::monostate{};
    }
    if (data[0] == ESC && !gathered) {
        // The rest of a sequence comes within GATHER_FIRST of its Esc, and
        // each further piece within GATHER_NEXT of the one before.
        double until = clock_->now() + GATHER_FIRST;
        for (;;) {
            const double left = until - clock_->now();
            if (left <= 0) break;
            Bytes more = piece(left);
            if (more.empty()) break;
            data += more;
            until = clock_->now() + GATHER_NEXT;
        }
        gathered = true;
    }
    // An escape sequence still open at the end of what was gathered has had
    // its time: it goes out as it is.
    const KeyExtent key = first_key(data);
    rest_ = data.substr(key.length);
    rest_gathered_ = gathered;
    data.resize(key.length);
    const auto& table = posix_fkeys();
    if (auto it = table.find(data); it != table.end()) return FunctionKey{it->second};
    return data;
}

std::string Keyboard::line(const std::string& prompt) {
    const int fd = entered_ ? fd_ : in_fd_;
    if (entered_ && tcsetattr(fd, TCSANOW, &saved_) != 0) throw_errno("tcsetattr");
    std::string got;
    try {
        write_stdout(prompt);
        char buf[256];
        bool ended = false;
        for (;;) {
            wait_readable(fd, -1);
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                throw_errno("read");
            }
            if (n == 0) {
                ended = true;
                break;
            }
            Bytes piece(buf, static_cast<size_t>(n));
            auto nl = piece.find('\n');
            if (nl != Bytes::npos) {
                got += piece.substr(0, nl);
                break;
            }
            got += piece;
        }
        // Ctrl+D on an empty line is the end of input; after some text it
        // hands over what was typed.
        if (ended && got.empty()) throw EndOfInput();
        if (!got.empty() && got.back() == '\r') got.pop_back();
    } catch (...) {
        if (entered_) {
            try {
                set_raw(fd, saved_, ctrl_c_interrupts_);
            } catch (...) {
            }
        }
        throw;
    }
    if (entered_) set_raw(fd, saved_, ctrl_c_interrupts_);
    return got;
}

}  // namespace velkor
