// The macro file's pieces that the macro commands share with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace velkor {

// A macro line taken apart: the key and the text, both without the white
// space around them.
struct MacroLineParts {
    std::string key;
    std::string text;
};

// The macro-line form "KEY = text": optional white space, a key of letters,
// digits, "+" and "-", optional white space, "=", and the text, which is the
// rest of the line without white space at either end. White space is the
// Unicode white-space set (see is_macro_space), never a regex engine's idea of
// it, so the file reads the same on every system.
//
// A line is valid UTF-8 holding no LF (a macro-file line, or a line of the
// adapter's listing after ASCII decoding).
struct MacroLinePattern {
    std::optional<MacroLineParts> match(std::string_view line) const;
};
inline constexpr MacroLinePattern MACRO_LINE{};

// The white-space set of macro files: 0x09-0x0D, 0x1C-0x20, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_macro_space(char32_t c);

// The line separators of macro files: LF, CR (and CR LF as one), VT, FF, FS,
// GS, RS, U+0085, U+2028, U+2029.
bool is_macro_line_separator(char32_t c);

// Cuts valid UTF-8 text into lines at the separators above; a separator at the
// very end starts no further line.
std::vector<std::string_view> split_macro_lines(std::string_view text);

// The saved file's content: three comment lines (the first with `saved_at`,
// "YYYY-MM-DD HH:MM") and the lines, each ending with LF.
std::string macro_file_text(const std::vector<std::string>& lines, const std::string& saved_at);

// Writes the macro file, replacing a file of that name only with a complete
// one. Throws UserError "Can't write PATH: REASON".
void write_macro_file(const std::string& path, const std::vector<std::string>& lines);

}  // namespace velkor
