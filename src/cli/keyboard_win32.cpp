#include "cli/keyboard.h"

#include <conio.h>

#include "cli/win_keys.h"
#include "core/connections.h"
#include "core/clock.h"
#include "core/interrupt.h"
#include "core/win32_support.h"

namespace velkor {

const std::array<WinKey, 19> WIN_KEYS = {{
    {L'H', "\x1b[A", ""},   // Up
    {L'P', "\x1b[B", ""},   // Down
    {L'M', "\x1b[C", ""},   // Right
    {L'K', "\x1b[D", ""},   // Left
    {L'G', "\x1b[1~", ""},  // Home
    {L'O', "\x1b[4~", ""},  // End
    {L'S', "\x1b[3~", ""},  // Delete
    {L'R', "\x1b[2~", ""},  // Insert
    {L'I', "\x1b[5~", ""},  // Page Up
    {L'Q', "\x1b[6~", ""},  // Page Down
    {L';', "", "F1"},
    {L'<', "", "F2"},
    {L'=', "", "F3"},
    {L'?', "", "F5"},
    {L'@', "", "F6"},
    {L'A', "", "F7"},
    {L'B', "", "F8"},
    {L'C', "", "F9"},
    {L'D', "", "F10"},
}};

namespace {

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

KeyEvent win_key_event(wchar_t ch, const std::function<wchar_t()>& next) {
    if (ch == 0x0000 || ch == 0x00E0) {
        // A special key: its second code is already waiting.
        wchar_t code = next();
        for (const auto& k : WIN_KEYS) {
            if (k.code != code) continue;
            if (!k.fkey.empty()) return FunctionKey{std::string(k.fkey)};
            return Bytes(k.bytes);
        }
        return std::monostate{};  // F4, F11, F12, Ctrl/Alt combinations: dropped
    }
    if (ch == 0x0008) return Bytes("\x7f");  // Backspace goes as DEL
    if (is_high_surrogate(ch)) {
        // A character beyond the first 65536 comes as two halves, one call each.
        const wchar_t pair[2] = {ch, next()};
        if (!is_low_surrogate(pair[1])) return std::monostate{};
        return narrow(std::wstring_view(pair, 2));
    }
    // A half on its own has no UTF-8 form: nothing is sent for it.
    if (is_low_surrogate(ch)) return std::monostate{};
    return narrow(std::wstring_view(&ch, 1));
}

// The console window keeps its own modes: entering and leaving change nothing.
void Keyboard::enter() {}
void Keyboard::leave() {}
// Ctrl+C is the interrupt here at all times.
bool Keyboard::interrupt_on_ctrl_c(bool) { return true; }

KeyEvent Keyboard::get(double timeout) {
    const double end = mono_now() + timeout;
    while (!_kbhit()) {
        if (mono_now() >= end) return std::monostate{};
        // Ctrl+C is no key here: it arrives as the interrupt during this sleep.
        sleep_seconds(0.01);
    }
    wchar_t ch = static_cast<wchar_t>(_getwch());
    return win_key_event(ch, [] { return static_cast<wchar_t>(_getwch()); });
}

// The console's own line input, with its echo and editing.
std::string Keyboard::line(const std::string& prompt) { return stdin_line(prompt); }

}  // namespace velkor
