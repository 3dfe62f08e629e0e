// Reading and writing macro files.
#include "macros/macro_file.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/atomic_write.h"
#include "core/errors.h"
#include "core/user_files.h"
#include "macros/macros.h"

namespace velkor {

namespace {

// One code point of valid UTF-8 starting at s[i]; `len` gets its byte count.
char32_t code_point_at(std::string_view s, size_t i, size_t& len) {
    // The following bytes are read without a bounds check, so `s` must be valid UTF-8 and `i` the
    // start of a code point. The cast keeps bytes from 0x80 up from turning negative where char is
    // signed.
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    if (c < 0xE0) {
        len = 2;
        // For 0xC2 0xA0, 0x02 shifted left by 6 is 0x80, and with 0x20 this gives U+00A0.
        return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (c < 0xF0) {
        len = 3;
        return (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
           (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

// Start of the code point that ends just before s[end] (valid UTF-8, end > 0).
size_t code_point_before(std::string_view s, size_t end) {
    // Bytes of the form 10xxxxxx continue a code point, so step back over them to its first byte.
    size_t i = end - 1;
    while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Returns the start of the first code point that is not white space, or s.size() when there is
// none, so callers must check the index before reading there.
size_t skip_space(std::string_view s, size_t i) {
    while (i < s.size()) {
        size_t len;
        if (!is_macro_space(code_point_at(s, i, len))) break;
        i += len;
    }
    return i;
}

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-';
}

bool is_blank_line(std::string_view line) { return skip_space(line, 0) == line.size(); }

bool is_comment_line(std::string_view line) {
    size_t i = skip_space(line, 0);
    return i < line.size() && line[i] == '#';
}

// Tabs and the bytes of non-ASCII letters fail; an empty text passes, so "F1 =" is a valid macro
// line.
bool is_printable_ascii(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<uint8_t>(c);
        if (u < 32 || u > 126) return false;
    }
    return true;
}

std::string bad_lines_message(const std::string& path, const std::vector<size_t>& bad) {
    std::string msg = path + ": line" + (bad.size() > 1 ? "s" : "") + " ";
    for (size_t k = 0; k < bad.size() && k < 10; ++k) {
        if (k) msg += ", ";
        msg += std::to_string(bad[k]);
    }
    return msg + " not understood (expected  KEY = text,  plain ASCII)";
}

std::string local_time_now() {
    // localtime's buffer is shared; nothing else here uses it, the lock keeps it so.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::time_t now = std::time(nullptr);
    char buf[32] = "";
    if (const std::tm* tm = std::localtime(&now)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", tm);
    return buf;
}

}  // namespace

bool is_macro_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Each separator is also in is_macro_space, but not the other way round: tab, 0x1F and space do
// not end a line.
bool is_macro_line_separator(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// The views point into `text`, which must outlive them. Empty lines in between are kept, so that
// positions match line numbers: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> split_macro_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        size_t len;
        char32_t c = code_point_at(text, i, len);
        if (!is_macro_line_separator(c)) {
            i += len;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += len;
        if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Only the first "=" after the key divides the line: "F1 = A=B" gives key "F1" and text "A=B". "F
// 1 = A" fails, as white space cannot stand inside a key.
std::optional<MacroLineParts> MacroLinePattern::match(std::string_view line) const {
    size_t i = skip_space(line, 0);
    const size_t key_start = i;
    while (i < line.size() && is_key_char(line[i])) ++i;
    if (i == key_start) return std::nullopt;
    const size_t key_end = i;
    i = skip_space(line, i);
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    const size_t text_start = skip_space(line, i + 1);
    size_t text_end = line.size();
    // Trims whole code points, since a white-space character can take up to three bytes; cutting
    // single bytes could split one.
    while (text_end > text_start) {
        size_t cp = code_point_before(line, text_end), len;
        if (!is_macro_space(code_point_at(line, cp, len))) break;
        text_end = cp;
    }
    return MacroLineParts{std::string(line.substr(key_start, key_end - key_start)),
                          std::string(line.substr(text_start, text_end - text_start))};
}

std::vector<MacroPair> read_macro_file(const std::string& path) {
    const Bytes data = read_file_for_user(path, MACRO_FILE);
    if (!is_valid_utf8(data)) throw UserError(path + " is not a text file");
    std::string_view text = data;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    std::vector<MacroPair> pairs;
    std::vector<size_t> bad;
    size_t number = 0;
    for (std::string_view line : split_macro_lines(text)) {
        // Counts blank and comment lines too, so the numbers reported are those in the file.
        ++number;
        if (is_blank_line(line) || is_comment_line(line)) continue;
        auto parts = MACRO_LINE.match(line);
        if (!parts || !is_printable_ascii(parts->text)) {
            bad.push_back(number);
            continue;
        }
        pairs.emplace_back(std::move(parts->key), std::move(parts->text));
    }
    // All or nothing: the whole file is checked first so that one message can cover several bad
    // lines, and a single bad line means no pairs are returned. Repeated keys are all kept, in
    // file order.
    if (!bad.empty()) throw UserError(bad_lines_message(path, bad));
    return pairs;
}

// The heading lines start with "#", so read_macro_file skips them when the file is loaded again.
std::string macro_file_text(const std::vector<std::string>& lines, const std::string& saved_at) {
    std::string out = "# Velkor Adapter macros, saved " + saved_at + "\n";
    out += "# One per line:  KEY = what it types.  Load it with F7 in\n";
    out += "# Velkor Console (it asks whether to delete the others first).\n";
    for (const auto& line : lines) out += line + "\n";
    return out;
}

void write_macro_file(const std::string& path, const std::vector<std::string>& lines) {
    try {
        write_file_atomically(native_path(path), macro_file_text(lines, local_time_now()));
    } catch (const std::system_error& e) {
        throw UserError("Can't write " + path + ": " + e.code().message());
    }
}

}  // namespace velkor
