// The adapter's macro commands: list ("M"), delete all ("M -* now") and
// define ("M!key" CR text SUB).
//
// The stored macros live in the state's settings as "macro:KEY" = text, so a
// test can seed them (--set macro:F1=hello) and read them back through the
// control channel. Settings read here:
//   macros_no_listing      any value: "M" is not understood (firmware before 0.8.0)
//   macros_old_firmware    any value: "M -* now" is not understood (before 0.9.3)
//   macros_no_answer_at    N: the Nth define since start gets no answer at all
//   macros_half_answer_at  N: the Nth define gets only the start of its answer
//   macros_garbage_at      N: the Nth define gets bytes that are no answer
//   macros_drop_link_at    N: the link goes away at the Nth define
//   macros_split_answer    seconds: every answer comes in two pieces this far apart
//   macros_left_out        text X: a saved define is followed by "[{X} left out]"
//   macros_end_note        text X: a saved define is followed by "[End now plays X]"
//                          (sent before the left-out note)
//   macros_define_count    kept by this part: how many defines came so far
#include <optional>
#include <string>
#include <vector>

#include "sim_parts.h"
#include "sim_time.h"

namespace sim {

namespace {

constexpr char SUB = 0x1A;
constexpr size_t MAX_KEYS = 255;
const std::string STORE = "macro:";

// The keys that take a macro, in the order the listing shows them.
std::vector<std::string> macro_keys() {
    std::vector<std::string> keys;
    for (int i = 1; i <= 12; ++i) keys.push_back("F" + std::to_string(i));
    for (int i = 1; i <= 12; ++i) keys.push_back("Shift+F" + std::to_string(i));
    return keys;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The key's own spelling, or empty when it takes no macro.
std::string known_key(const std::string& name) {
    for (const auto& key : macro_keys())
        if (lower(key) == lower(name)) return key;
    return "";
}

void put(SimState& state, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.settings[key] = value;
}

void erase(SimState& state, const std::string& key) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.settings.erase(key);
}

bool has(const SimState& state, const std::string& key) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.settings.count(key) != 0;
}

long number(const SimState& state, const std::string& key) {
    try {
        return std::stol(state.get(key, "0"));
    } catch (...) {
        return 0;
    }
}

void list_macros(SimIo& io, SimState& state) {
    if (!state.get("macros_no_listing").empty()) {
        io.send("?\r\n");
        return;
    }
    std::string out = "Keyboard macros (M!key to change, M -* now to delete all):\r\n";
    size_t count = 0, used = 0;
    for (const auto& key : macro_keys()) {
        if (!has(state, STORE + key)) continue;
        std::string text = state.get(STORE + key);
        out += key + " = " + text + "\r\n";
        ++count;
        used += text.size();
    }
    out += "[macros: " + std::to_string(count) + " defined, " + std::to_string(used) + " keys]\r\n";
    out += "[end of macros]\r\n";
    io.send(out);
}

void delete_all(SimIo& io, SimState& state) {
    if (!state.get("macros_old_firmware").empty()) {
        io.send("?\r\n");
        return;
    }
    for (const auto& key : macro_keys()) erase(state, STORE + key);
    io.send("[all macros deleted]\r\n");
}

// The text of a define: every byte up to SUB. Empty optional when it never ends.
std::optional<std::string> read_define_text(SimIo& io, std::string& pending) {
    for (;;) {
        size_t sub = pending.find(SUB);
        if (sub != std::string::npos) {
            std::string text = pending.substr(0, sub);
            pending.erase(0, sub + 1);
            return text;
        }
        std::string got = io.recv(30.0);
        if (got.empty()) return std::nullopt;
        pending += got;
    }
}

void answer(SimIo& io, SimState& state, const std::string& text) {
    double split = 0;
    try {
        split = std::stod(state.get("macros_split_answer", "0"));
    } catch (...) {
    }
    if (split <= 0) {
        io.send(text);
        return;
    }
    size_t half = text.size() / 2;
    io.send(text.substr(0, half));
    pause(split);
    io.send(text.substr(half));
}

void define_macro(SimIo& io, SimState& state, const std::string& name) {
    std::string pending;
    auto text = read_define_text(io, pending);
    if (!text) return;
    // Bytes after SUB belong to whatever the program sends next; a define is
    // sent alone, so there are none to hand back.

    const long nth = number(state, "macros_define_count") + 1;
    put(state, "macros_define_count", std::to_string(nth));
    if (number(state, "macros_drop_link_at") == nth) {
        if (state.restart) state.restart(-1);
        throw LinkDown{};
    }
    if (number(state, "macros_no_answer_at") == nth) return;
    if (number(state, "macros_half_answer_at") == nth) {
        io.send("[" + name + ": macro of");
        return;
    }
    if (number(state, "macros_garbage_at") == nth) {
        io.send("\xfe\xff~~[" + name + " macro sav\x80\r\n");
        return;
    }

    if (name.empty()) {
        answer(io, state, "[nothing typed: give a key after M!]\r\n");
        return;
    }
    const std::string key = known_key(name);
    if (key.empty()) {
        answer(io, state, "[not a macro key: " + name + "]\r\n");
        return;
    }
    if (text->empty()) {
        erase(state, STORE + key);
        answer(io, state, "[" + key + ": macro deleted]\r\n");
        return;
    }
    if (text->size() > MAX_KEYS) {
        answer(io, state,
               "[" + key + ": could NOT save: longer than " + std::to_string(MAX_KEYS) + " keys]\r\n");
        return;
    }
    put(state, STORE + key, *text);
    std::string out = "[" + key + ": macro of " + std::to_string(text->size()) +
                      (text->size() == 1 ? " key" : " keys") + " saved]\r\n";
    if (auto end = state.get("macros_end_note"); !end.empty()) out += "[End now plays " + end + "]\r\n";
    if (auto left = state.get("macros_left_out"); !left.empty()) out += "[{" + left + "} left out]\r\n";
    answer(io, state, out);
}

}  // namespace

void handle_macro_command(SimIo& io, SimState& state, const std::string& line) {
    if (line == "M") {
        list_macros(io, state);
    } else if (line == "M -* now") {
        delete_all(io, state);
    } else if (line.rfind("M!", 0) == 0) {
        define_macro(io, state, line.substr(2));
    } else {
        io.send("[M lists the macros, M!key defines one, M -* now deletes all]\r\n");
    }
}

}  // namespace sim
