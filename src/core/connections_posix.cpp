#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/connections.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/output.h"

namespace velkor {

// Paired Classic Bluetooth devices are named in the Windows registry only.
std::string _windows_bt_name(const std::string&) { return ""; }

namespace {

// Waits until standard input has something (or has ended). On the main thread
// Ctrl+C ends the wait with Interrupted.
void wait_for_stdin() {
    for (;;) {
        const bool main = on_main_thread();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {main ? interrupt_fd() : -1, POLLIN, 0}};
        check_interrupt();
        int r = poll(fds, main ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;  // let the read report what is wrong
        }
        if (main && (fds[1].revents & POLLIN)) check_interrupt();
        if (fds[0].revents) return;
    }
}

}  // namespace

std::string stdin_line(const std::string& prompt) {
    write_stdout(prompt);
    std::string line;
    // One byte at a time, so that nothing after the line end is taken from
    // whoever reads standard input next.
    for (;;) {
        wait_for_stdin();
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            n = 0;  // an input that fails can give no answer: treat it as ended
        }
        if (n == 0) {
            if (line.empty()) throw EndOfInput();
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace velkor
