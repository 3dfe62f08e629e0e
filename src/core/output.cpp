#include "core/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/interrupt.h"

namespace velkor {

namespace {

// One writer at a time: what a write decides from the state below and the
// write itself belong together, when the console's worker relays the
// adapter's text while the main thread says something.
std::mutex g_write;

// A progress bar is the last thing on standard output and its line has no
// end yet: whatever comes next starts on a new line.
std::atomic<bool> g_progress_open{false};

// The adapter's text is the last thing on standard output and its last byte
// ended no line. Guarded by g_write.
bool g_adapter_line_open = false;

void write_through(std::string_view bytes) {
    // Through stdio, which orders these bytes with every other write to
    // standard output.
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

// A lone CR would draw over the adapter's unfinished line.
bool opens_line(std::string_view bytes) { return bytes.starts_with('\n') || bytes.starts_with("\r\n"); }

// With g_write held.
void write_after_bar(std::string_view bytes) {
    if (g_progress_open.exchange(false) && !starts_line(bytes)) {
        std::string out = "\n";
        out += bytes;
        return write_through(out);
    }
    write_through(bytes);
}

void append_hex(std::string& out, const char* prefix, unsigned char value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += prefix;
    out.push_back(DIGITS[value >> 4]);
    out.push_back(DIGITS[value & 15]);
}

}  // namespace

void write_stdout(std::string_view bytes) {
    // Marked before the lock: a worker held in its own write keeps it.
    TerminalWrite writing;
    std::lock_guard<std::mutex> lock(g_write);
    if (bytes.empty()) return write_through(bytes);
    const bool after_adapter = std::exchange(g_adapter_line_open, false);
    if (after_adapter && !opens_line(bytes)) {
        std::string out = "\r\n";
        out += bytes;
        g_progress_open = false;
        return write_through(out);
    }
    write_after_bar(bytes);
}

void relay_adapter_output(std::string_view bytes) {
    if (bytes.empty()) return;
    TerminalWrite writing;
    std::lock_guard<std::mutex> lock(g_write);
    write_after_bar(bytes);
    g_adapter_line_open = bytes.back() != '\n' && bytes.back() != '\r';
}

void end_progress_line() {
    TerminalWrite writing;
    std::lock_guard<std::mutex> lock(g_write);
    const bool bar = g_progress_open.exchange(false);
    const bool adapter = std::exchange(g_adapter_line_open, false);
    if (!bar && !adapter) return;
    try {
        write_through(adapter ? "\r\n" : "\n");
    } catch (const std::exception&) {
    }
}

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                append_hex(out, "\\x", c);
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const size_t n = utf8_char_length(text, i);
        if (n == 0) {
            // A byte that begins no UTF-8 character shows its value: a
            // terminal that reads single bytes could take 0x80 to 0x9F for
            // controls, and the value says more than a replacement character.
            append_hex(out, "\\x", c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            append_hex(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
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
