// Writing to the terminal.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

class Clock;

// Every function here hands its text to standard output in one call and
// flushes; a failure of standard output throws std::system_error.

// One line (or several) that reads correctly in raw mode: every LF becomes
// CR LF, CR LF ends it, and it goes out in one write, then stdout is flushed.
void say(std::string_view text = "");

// Redraws the one-line progress display of a transfer in place.
// `started` is a reading of `clock` (mono_now() for the real one).
void progress_bar(long long done, long long total, double started);
void progress_bar(long long done, long long total, double started, const Clock& clock);

// Writes the program's own bytes (a prompt, a line) to standard output in one
// write and flushes, so nothing interleaves mid-line. After an unfinished
// line of the adapter's (see below) they start on a new line.
void write_stdout(std::string_view bytes);

// Writes the adapter's own text as it came, in one write, and flushes. When
// it leaves its line unfinished (its last byte is neither CR nor LF), the
// program's next text starts on a new line: every function here sees to it.
void relay_adapter_output(std::string_view bytes);

// Plain line on standard output ending in LF (one-shot commands, start-up).
void print_line(std::string_view text = "");

// Text after a progress bar starts on a new line: every function above sees
// to it. This ends the bar's line, or the adapter's unfinished one, for text
// that goes elsewhere (standard error); it does nothing when neither is open
// and ignores a failing output.
void end_progress_line();

// Outside text (a device's name, a package's field, what the adapter or the
// update site said) as the program's own lines may show it: control
// characters (C0 but tab, DEL, and C1 as UTF-8: U+0080 to U+009F) and bytes
// that are not UTF-8 become visible escapes (\x1b, \u009b, \xff), so the
// text can neither steer the terminal nor start a line of its own. Every
// other character, the backslash included, stays, so a text shown this way
// comes out the same when it is shown this way again.
std::string visible(std::string_view text);

}  // namespace velkor
