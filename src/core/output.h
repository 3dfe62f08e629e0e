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

// Writes the bytes to standard output in one write and flushes; the adapter's
// own text and everything else goes this way so nothing interleaves mid-line.
void write_stdout(std::string_view bytes);

// Plain line on standard output ending in LF (one-shot commands, start-up).
void print_line(std::string_view text = "");

// Text after a progress bar starts on a new line: every function above sees
// to it. This ends the bar's line for text that goes elsewhere (standard
// error); it does nothing when no bar is open and ignores a failing output.
void end_progress_line();

}  // namespace velkor
