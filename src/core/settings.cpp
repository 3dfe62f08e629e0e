#include "core/settings.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/atomic_write.h"
#include "core/bytes.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/user_files.h"

namespace velkor {

namespace {

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;

// What the settings hold for a piece of the file that JSON values cannot
// carry unchanged: its text, written back as it was read. A value becomes a
// binary value (never made by reading JSON) of one of these subtypes; a key
// becomes its text after RAW_KEY, a byte that UTF-8 text never holds.
constexpr std::uint64_t RAW_NUMBER = 1;  // beyond 64 bits, or with a fraction or exponent
constexpr std::uint64_t RAW_STRING = 2;  // a string with a lone surrogate escape
constexpr char RAW_KEY = '\xFF';

// Objects and arrays nested deeper than this make the file count as broken
// rather than run the reader out of stack.
constexpr int MAX_DEPTH = 512;

struct Broken {};

// A strict JSON reader for the settings file. Unlike nlohmann's it keeps what
// has no exact JSON value: a number that a double would round and a string
// escape of half a surrogate pair (which the settings' own writer puts back).
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    Settings document() {
        space();
        Settings v = value(0);
        space();
        if (i_ != t_.size()) throw Broken{};
        return v;
    }

private:
    std::string_view t_;
    size_t i_ = 0;

    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
    void expect(char c) {
        if (peek() != c) throw Broken{};
        ++i_;
    }
    void word(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) throw Broken{};
        i_ += w.size();
    }

    Settings value(int depth) {
        if (depth > MAX_DEPTH) throw Broken{};
        switch (peek()) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': {
            bool exact = true;
            const size_t start = i_;
            std::string text = string(exact);
            if (exact) return Settings(std::move(text));
            const std::string_view raw = t_.substr(start, i_ - start);
            return Settings::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()), RAW_STRING);
        }
        case 't': word("true"); return Settings(true);
        case 'f': word("false"); return Settings(false);
        case 'n': word("null"); return Settings(nullptr);
        default: return number();
        }
    }

    Settings object(int depth) {
        expect('{');
        Settings obj = Settings::object();
        space();
        if (peek() == '}') {
            ++i_;
            return obj;
        }
        for (;;) {
            space();
            bool exact = true;
            const size_t start = i_;
            std::string key = string(exact);
            if (!exact) key = RAW_KEY + std::string(t_.substr(start, i_ - start));
            space();
            expect(':');
            space();
            // A repeated key keeps its first place and takes the last value.
            obj[key] = value(depth + 1);
            space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect('}');
            return obj;
        }
    }

    Settings array(int depth) {
        expect('[');
        Settings arr = Settings::array();
        space();
        if (peek() == ']') {
            ++i_;
            return arr;
        }
        for (;;) {
            space();
            arr.push_back(value(depth + 1));
            space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect(']');
            return arr;
        }
    }

    unsigned hex4() {
        if (i_ + 4 > t_.size()) throw Broken{};
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                throw Broken{};
        }
        return v;
    }

    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The string's text; `exact` turns false when an escape names half of a
    // surrogate pair without its other half (the text then holds U+FFFD there).
    std::string string(bool& exact) {
        expect('"');
        std::string out;
        for (;;) {
            if (i_ >= t_.size()) throw Broken{};
            const char c = t_[i_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) throw Broken{};
            if (c != '\\') {
                out.push_back(c);  // the file is known to be UTF-8
                continue;
            }
            if (i_ >= t_.size()) throw Broken{};
            const char e = t_[i_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF && t_.substr(i_, 2) == "\\u") {
                    const size_t back = i_;
                    i_ += 2;
                    const unsigned low = hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        put_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                        break;
                    }
                    i_ = back;  // the next escape stands by itself
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    exact = false;
                    cp = 0xFFFD;
                }
                put_utf8(out, cp);
                break;
            }
            default: throw Broken{};
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    Settings number() {
        const size_t start = i_;
        if (peek() == '-') ++i_;
        if (peek() == '0') {
            ++i_;
        } else if (digit(peek())) {
            while (digit(peek())) ++i_;
        } else {
            throw Broken{};
        }
        bool whole = true;
        if (peek() == '.') {
            whole = false;
            ++i_;
            if (!digit(peek())) throw Broken{};
            while (digit(peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            whole = false;
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit(peek())) throw Broken{};
            while (digit(peek())) ++i_;
        }
        const std::string_view token = t_.substr(start, i_ - start);
        // A whole number that 64 bits hold is written back with the same digits
        // ("-0" excepted, which would come back as "0").
        if (whole && token != "-0") {
            const std::string text(token);
            errno = 0;
            char* end = nullptr;
            if (token[0] == '-') {
                const long long v = std::strtoll(text.c_str(), &end, 10);
                if (errno == 0 && *end == '\0') return Settings(static_cast<std::int64_t>(v));
            } else {
                const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
                if (errno == 0 && *end == '\0') return Settings(static_cast<std::uint64_t>(v));
            }
        }
        return Settings::binary(std::vector<std::uint8_t>(token.begin(), token.end()), RAW_NUMBER);
    }
};

// The settings with every piece kept as text replaced by a string that stands
// in for it: `mark` followed by its number in `pieces`.
Settings with_stand_ins(const Settings& v, const std::string& mark, std::vector<std::string>& pieces) {
    auto stand_in = [&](std::string text) {
        pieces.push_back(std::move(text));
        return mark + std::to_string(pieces.size() - 1) + "\x01";
    };
    if (v.is_binary()) {
        const auto& b = v.get_binary();
        return Settings(stand_in(std::string(b.begin(), b.end())));
    }
    if (v.is_object()) {
        Settings out = Settings::object();
        for (const auto& [key, member] : v.items()) {
            std::string k = !key.empty() && key[0] == RAW_KEY ? stand_in(key.substr(1)) : key;
            // A key of the user's own that equals a stand-in: another mark is needed.
            if (out.contains(k)) throw std::range_error("stand-in taken");
            out[k] = with_stand_ins(member, mark, pieces);
        }
        return out;
    }
    if (v.is_array()) {
        Settings out = Settings::array();
        for (const auto& member : v) out.push_back(with_stand_ins(member, mark, pieces));
        return out;
    }
    return v;
}

// A piece of the file kept as its text, fit for the settings' pure-ASCII
// form: every character beyond ASCII becomes its \u escape (a pair of them
// past U+FFFF), as the writer spells them. The escapes already in the text,
// half surrogate pairs among them, stay as they were written. Bytes that are
// not UTF-8 (load_config never passes such a file on; parse_settings takes
// any text) become U+FFFD, as the writer has them.
std::string ascii_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned unit) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
        out += buf;
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (i + len > text.size() || !is_valid_utf8(text.substr(i, len))) {
            escape(0xFFFD);
            ++i;
            continue;
        }
        unsigned cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (cp >= 0x10000) {
            escape(0xD800 + ((cp - 0x10000) >> 10));
            escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            escape(cp);
        }
        i += len;
    }
    return out;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

Settings parse_settings(std::string_view text) {
    // A leading byte-order mark is passed over, as it always has been: a file
    // saved by an editor that adds one keeps its keys.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    try {
        return Reader(text).document();
    } catch (const Broken&) {
        throw std::invalid_argument("not JSON");
    }
}

std::string settings_text(const Settings& cfg) {
    // Text that is not UTF-8 (a device name straight from the system) is
    // stored with replacement characters rather than losing every key.
    constexpr auto replace = Settings::error_handler_t::replace;
    for (unsigned nonce = 0;; ++nonce) {
        // The stand-ins are dumped as "\u0001N<nonce>:<index>\u0001"; a
        // string of the user's own that looks the same takes another nonce.
        const std::string mark = "\x01N" + std::to_string(nonce) + ":";
        std::vector<std::string> pieces;
        Settings plain;
        try {
            plain = with_stand_ins(cfg, mark, pieces);
        } catch (const std::range_error&) {
            continue;
        }
        std::string text = plain.dump(2, ' ', true, replace);
        if (pieces.empty()) return text;
        const std::string dumped_mark = "\"\\u0001N" + std::to_string(nonce) + ":";
        if (count_of(text, dumped_mark) != pieces.size()) continue;
        std::string out;
        size_t from = 0;
        for (size_t at = text.find(dumped_mark); at != std::string::npos; at = text.find(dumped_mark, from)) {
            const size_t number_at = at + dumped_mark.size();
            const size_t end = text.find("\\u0001\"", number_at);
            const size_t index = std::stoul(text.substr(number_at, end - number_at));
            out.append(text, from, at - from);
            out += ascii_only(pieces.at(index));
            from = end + 7;  // past \u0001"
        }
        out.append(text, from, std::string::npos);
        return out;
    }
}

const std::filesystem::path& config_path() {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    // The home folder is looked up once; later changes to it do not move the file.
    if (!g_path) g_path = home_folder() / ".velkor-console.json";
    return *g_path;
}

void set_config_path(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_path = path;
}

namespace {

// What the settings file holds, as a load or a save finds it.
enum class FileState {
    none,        // no file, nothing but white space, or not a plain file
    settings,    // settings the program can read
    broken,      // text that is not settings (not UTF-8, not JSON, not an object)
    unreadable,  // a file the system would not let the program read
};

struct FileContent {
    FileState state = FileState::none;
    Settings cfg = Settings::object();
    Bytes text;
};

bool only_white_space(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

FileContent read_settings_file(const std::filesystem::path& path) {
    FileContent got;
    // Only a plain file (or a link to one) is read: a pipe or a device in
    // its place would hold the program up or feed it without end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return got;
    try {
        got.text = read_whole_file(path);
    } catch (const std::exception&) {
        got.state = FileState::unreadable;
        return got;
    }
    // An empty file (a save cut short long ago) holds nothing to lose.
    if (only_white_space(got.text)) return got;
    try {
        if (is_valid_utf8(got.text)) {
            Settings cfg = parse_settings(got.text);
            if (cfg.is_object()) {
                got.state = FileState::settings;
                got.cfg = std::move(cfg);
                return got;
            }
        }
    } catch (const std::exception&) {
    }
    got.state = FileState::broken;
    return got;
}

std::atomic<NoticePrinter> g_printer{print_line};
std::atomic<bool> g_told{false};

// Keeps the bytes of a settings file that could not be read beside it, in
// place of any older copy, where the user can mend it. Throws when it cannot.
std::filesystem::path keep_broken(const std::filesystem::path& path, const Bytes& text) {
    std::filesystem::path kept = path;
    kept += ".broken";
    write_file_atomically(kept, text);
    // The copy is no more open to others than the file was.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::perms perms = fs::status(path, ec).permissions();
    if (!ec) fs::permissions(kept, (perms & fs::perms::all) | fs::perms::owner_read | fs::perms::owner_write, ec);
    return kept;
}

}  // namespace

Settings load_config() {
    try {
        // A file that cannot be read or is not settings counts as no settings.
        return read_settings_file(config_path()).cfg;
    } catch (const std::exception&) {
        return Settings::object();
    }
}

void save_config(const Settings& cfg) {
    try {
        const std::filesystem::path path = config_path();
        // A file the user may have edited by hand and got wrong is not simply
        // lost: its bytes are kept beside it before it is overwritten, and a
        // file whose bytes cannot be kept is not overwritten at all.
        const FileContent now = read_settings_file(path);
        if (now.state == FileState::unreadable) return;
        std::optional<std::filesystem::path> kept;
        if (now.state == FileState::broken) kept = keep_broken(path, now.text);
        write_file_atomically(path, settings_text(cfg));
        if (kept && !g_told.exchange(true)) {
            g_printer.load()("Your settings file " + path_text(path) + " could not be read; it was kept as " +
                             path_text(*kept));
        }
    } catch (const std::exception&) {
        // Remembering is a convenience: a settings file that cannot be written
        // leaves the program working as before.
    }
}

SettingsPrinterScope::SettingsPrinterScope(NoticePrinter print) : before_(g_printer.exchange(print)) {}

SettingsPrinterScope::~SettingsPrinterScope() { g_printer.store(before_); }

void reset_settings_notice_for_tests() { g_told = false; }

std::optional<std::string> setting_text(const Settings& cfg, const std::string& key) {
    if (!cfg.is_object()) return std::nullopt;
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace velkor
