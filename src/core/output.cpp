#include "core/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "core/clock.h"

namespace velkor {

namespace {

// A progress bar is the last thing on standard output and its line has no
// end yet: whatever comes next starts on a new line.
std::atomic<bool> g_progress_open{false};

void write_through(std::string_view bytes) {
    // Through stdio, whose lock keeps one call's bytes together when the
    // console's worker and the main thread both write, and which orders them
    // with every other write to standard output.
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    if (std::fflush(stdout) != 0 || !written) {
        const int code = errno ? errno : EIO;
        // Leave the stream usable for whoever writes next.
        std::clearerr(stdout);
        throw std::system_error(code, std::generic_category(), "writing to standard output");
    }
}

bool starts_line(std::string_view bytes) { return !bytes.empty() && (bytes[0] == '\n' || bytes[0] == '\r'); }

}  // namespace

void write_stdout(std::string_view bytes) {
    if (bytes.empty()) return write_through(bytes);
    if (g_progress_open.exchange(false) && !starts_line(bytes)) {
        std::string out = "\n";
        out += bytes;
        return write_through(out);
    }
    write_through(bytes);
}

void end_progress_line() {
    if (!g_progress_open.exchange(false)) return;
    try {
        write_through("\n");
    } catch (const std::exception&) {
    }
}

void say(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    // After a progress bar the text starts on a line of its own (an empty
    // text is the caller ending the bar's line itself).
    if (g_progress_open.load() && !text.empty() && text[0] != '\n') out += "\r\n";
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    out += "\r\n";
    write_stdout(out);
}

void print_line(std::string_view text) {
    std::string out(text);
    out.push_back('\n');
    write_stdout(out);
}

void progress_bar(long long done, long long total, double started) {
    progress_bar(done, total, started, steady_clock_source());
}

void progress_bar(long long done, long long total, double started, const Clock& clock) {
    const int width = 30;
    // Callers keep 0 <= done <= total; anything else must still draw a bar.
    const double cells = total <= 0 ? width : static_cast<double>(width) * static_cast<double>(done) / total;
    const int filled = static_cast<int>(std::clamp(cells, 0.0, static_cast<double>(width)));
    const double secs = clock.now() - started;
    const double rate = secs > 0 ? static_cast<double>(done) / secs / 1024.0 : 0.0;
    const long long pct = total <= 0 ? 100 : done * 100 / total;
    std::string line = "\r  [" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    char buf[128];
    std::snprintf(buf, sizeof buf, "%3lld%%  %lld of %lld KB  %5.1f KB/s ", pct, done / 1024, total / 1024, rate);
    line += buf;
    write_stdout(line);
    g_progress_open = true;
}

}  // namespace velkor
