#include "core/output.h"

#include <cstdio>
#include <string>

#include "core/clock.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velkor {

void write_stdout(std::string_view bytes) {
    // Through stdio, so it orders with every other stdout write, as one call.
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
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
    int filled = total == 0 ? width : static_cast<int>(static_cast<double>(width) * done / total);
    double secs = mono_now() - started;
    double rate = secs > 0 ? done / secs / 1024.0 : 0.0;
    long long pct = total == 0 ? 100 : done * 100 / total;
    std::string line = "\r  [" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%3lld%%  %lld of %lld KB  %5.1f KB/s ", pct, done / 1024,
                  total / 1024, rate);
    line += buf;
    write_stdout(line);
}

}  // namespace velkor
