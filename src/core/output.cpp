#include "core/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "core/clock.h"

namespace velkor {

void write_stdout(std::string_view bytes) {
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

void say(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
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
    const int width = 30;
    // Callers keep 0 <= done <= total; anything else must still draw a bar.
    const double cells = total <= 0 ? width : static_cast<double>(width) * static_cast<double>(done) / total;
    const int filled = static_cast<int>(std::clamp(cells, 0.0, static_cast<double>(width)));
    const double secs = mono_now() - started;
    const double rate = secs > 0 ? static_cast<double>(done) / secs / 1024.0 : 0.0;
    const long long pct = total <= 0 ? 100 : done * 100 / total;
    std::string line = "\r  [" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    char buf[128];
    std::snprintf(buf, sizeof buf, "%3lld%%  %lld of %lld KB  %5.1f KB/s ", pct, done / 1024, total / 1024, rate);
    line += buf;
    write_stdout(line);
}

}  // namespace velkor
