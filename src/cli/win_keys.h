// The Windows keyboard's special keys and how a key read from the console
// becomes a key event. Only *_win32 files include it.
#pragma once

#ifndef _WIN32
#error "cli/win_keys.h is for the Windows build only"
#endif

#include <array>
#include <functional>
#include <string_view>

#include "cli/keyboard.h"

namespace velkor {

// The second code of a special key (read after U+0000 or U+00E0) and what it
// stands for: bytes to send, or a function-key name.
struct WinKey {
    wchar_t code;
    std::string_view bytes;  // empty for a function key
    std::string_view fkey;   // empty for bytes
};

extern const std::array<WinKey, 19> WIN_KEYS;

// The key event for the code unit `ch` that _getwch gave; `next` reads the
// following code unit (the second code of a special key, or the second half
// of a character outside the Basic Multilingual Plane).
KeyEvent win_key_event(wchar_t ch, const std::function<wchar_t()>& next);

}  // namespace velkor
