// Copying keyboard macros between the adapter and a macro file.
#include <boost/regex.hpp>

#include <exception>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/output.h"
#include "core/replies.h"
#include "macros/macro_file.h"
#include "macros/macros.h"

namespace velkor {

namespace {

// The adapter's answer to one define. The first kind is found as soon as its
// words are in, before the closing bracket; only the second kind needs it.
const boost::regex& done_pattern() {
    // Matches "[F1: macro of 1 key saved" without its "]", so a match may carry only the opening
    // bracket. The regex is compiled once, at the first call.
    static const boost::regex re(
        R"(\[([^\]\[]+?): (macro of [0-9]+ keys? saved|macro deleted|could NOT[^\]]*)|\[(not a macro key[^\]]*|nothing typed[^\]]*)\])");
    return re;
}

// The notes that may follow an answer: what the adapter left out of the text,
// and what became of the End key.
const boost::regex& left_out_pattern() {
    static const boost::regex re(R"(\[(\{[^\]]*left out)\])");
    return re;
}

const boost::regex& end_key_pattern() {
    // The lazy run up to "]" and a line end lets the note itself hold a "]", where the [^\]] form
    // in left_out_pattern would stop.
    static const boost::regex re(R"(\[(End (?:now plays|stops)[^\n]*?)\]\r?\n)");
    return re;
}

void find_all(const std::string& text, const boost::regex& re, std::vector<std::string>& out) {
    for (boost::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back((*it)[1].str());
}

std::vector<std::string> notes_of(const std::string& reply) {
    std::vector<std::string> notes;
    find_all(reply, left_out_pattern(), notes);
    find_all(reply, end_key_pattern(), notes);
    return notes;
}

// Takes brackets off both ends only; those inside stay. "[F1: macro deleted" becomes "F1: macro
// deleted", and a string of nothing but brackets becomes empty.
std::string strip_brackets(std::string s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == '[' || s[b] == ']')) ++b;
    while (e > b && (s[e - 1] == '[' || s[e - 1] == ']')) --e;
    return s.substr(b, e - b);
}

std::string plural(size_t n, const std::string& word) { return word + (n == 1 ? "" : "s"); }

// What follows the last LF is a line too, even when empty: "a\nb\n" gives "a", "b" and "".
std::vector<std::string> cut_at_lf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

// Reads until the answer pattern finds something or `seconds` have passed.
// Port errors pass through: a define that loses the link ends the load.
std::optional<std::string> await_answer(Port& ser, Bytes& reply, double seconds) {
    const double deadline = mono_now() + seconds;
    boost::smatch m;
    while (mono_now() < deadline) {
        check_interrupt();
        Bytes data = read_some(ser);
        if (data.empty()) continue;
        // The whole reply is searched again after each read, since an answer may come in several
        // pieces. The caller keeps what was read, even when time runs out.
        reply += data;
        if (boost::regex_search(reply, m, done_pattern())) return m[0].str();
    }
    return std::nullopt;
}

}  // namespace

void save_macros(Port& ser, const std::string& path) {
    to_menu(ser);
    ser.reset_input_buffer();
    ser.write("M\r");
    std::exception_ptr lost;
    const Bytes reply = read_text(ser, 20.0, Bytes(MACROS_END), &lost);
    if (reply.find(MACROS_END) == Bytes::npos) {
        // A listing cut off by a lost link says nothing about the firmware.
        if (lost) std::rethrow_exception(lost);
        throw UserError("The adapter did not list its macros: firmware 0.8.0 or later is needed.");
    }

    std::string text = decode_ascii(reply);
    std::erase(text, '\r');
    std::vector<std::string> kept;
    std::optional<std::string> summary;
    for (auto& line : cut_at_lf(text)) {
        if (MACRO_LINE.match(line))
            kept.push_back(line);
        else if (!summary && line.starts_with("[macros:"))
            summary = line;
    }

    // Reached only once the end mark was seen, so a listing that was cut off leaves an existing
    // file as it was.
    write_macro_file(path, kept);
    std::string done = "Saved " + std::to_string(kept.size()) + " " + plural(kept.size(), "macro") +
                       " to " + path;
    if (summary) done += "  " + visible(*summary);
    say(done);
}

bool load_macros(Port& ser, const std::string& path, bool clear) {
    // Read before the adapter is touched: a file with a bad line throws here, before the clear
    // below deletes anything.
    const std::vector<MacroPair> pairs = read_macro_file(path);
    to_menu(ser);
    ser.reset_input_buffer();

    if (clear) {
        ser.write("M -* now\r");
        std::exception_ptr lost;
        Bytes got = read_text(ser, 5.0, Bytes("deleted]"), &lost);
        if (!lost) got += read_until_quiet(ser, 0.2, 2.0, &lost);
        // A lost link is reported only when the confirmation is missing; if the words came first,
        // the load goes on.
        if (got.find("all macros deleted") == Bytes::npos) {
            if (lost) std::rethrow_exception(lost);
            throw UserError("The adapter did not delete its macros: firmware 0.9.3 or later is needed.");
        }
        say("All macros deleted first.");
    }

    size_t ok = 0;
    bool answered = true;
    for (const auto& [key, text] : pairs) {
        // For key F1 and text HELLO this sends "M!F1", CR, "HELLO" and the byte 0x1A.
        // read_macro_file lets only bytes 32 to 126 into the text, so it cannot hold a CR or 0x1A
        // that would break this framing.
        ser.write("M!" + key + "\r" + text + "\x1a");
        Bytes reply;
        const std::optional<std::string> answer = await_answer(ser, reply, 10.0);
        std::exception_ptr lost;
        // Collects the notes that follow the answer and the rest of its line, so that they are not
        // read as part of the next key's answer.
        reply += read_until_quiet(ser, 0.2, 2.0, &lost);
        if (!answer) {
            if (lost) std::rethrow_exception(lost);
            say("  " + key + ": no answer from the adapter - stopped");
            answered = false;
            break;
        }
        // A deleted macro counts as loaded too. Other answers are shown, and the load goes on with
        // the next macro.
        if (answer->find("saved") != std::string::npos || answer->find("deleted") != std::string::npos)
            ++ok;
        std::string line = "  " + visible(strip_brackets(decode_ascii(*answer)));
        for (const auto& note : notes_of(decode_ascii(reply))) line += "  (" + visible(note) + ")";
        say(line);
        sleep_seconds(0.05);
    }
    say("Loaded " + std::to_string(ok) + " of " + std::to_string(pairs.size()) + " " +
        plural(pairs.size(), "macro") + " from " + path + ".");
    // True means that each macro got an answer, not that each was saved.
    return answered;
}

}  // namespace velkor
