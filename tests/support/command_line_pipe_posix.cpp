/*
 * Exchanges command and answer lines with a helper process over file descriptors. send_command
 * writes a line, then read_answer_line collects the reply.
 */
#include "support/command_line_pipe_posix.h"

#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "core/clock.h"

namespace velkor::test {

std::string read_answer_line(int from, std::string& buffer, double timeout, const std::string& who) {
    // One deadline covers the whole line, so an answer that trickles in can't extend it.
    const double end = mono_now() + timeout;
    for (;;) {
        // Looked at before reading, as an earlier read may have brought several lines; the rest
        // stays in the buffer.
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        double left = end - mono_now();
        if (left <= 0) throw std::runtime_error("the " + who + " did not answer in time");
        pollfd p{from, POLLIN, 0};
        // Rounded up, so 0.4 ms left waits 1 ms instead of spinning at 0.
        if (::poll(&p, 1, static_cast<int>(std::ceil(left * 1000))) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("the " + who + " ended");
        buffer.append(buf, static_cast<size_t>(n));
    }
}

std::string send_command(int to, int from, std::string& buffer, const std::string& line, double timeout,
                         const std::string& who) {
    std::string text = line + "\n";
    // A partial write counts as a failure too.
    if (::write(to, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the " + who + " does not take commands");
    std::string answer = read_answer_line(from, buffer, timeout, who);
    if (answer.rfind("error: ", 0) == 0) throw std::runtime_error(who + ": " + line + ": " + answer);
    return answer;
}

}  // namespace velkor::test
