/*
 * Builds the third-party notices as one string: the notices file with LF line ends and a closing
 * line giving the web address, or a short pointer to that address. The overload without arguments
 * finds the executable's folder and passes it to the other, which reads, checks and converts. An
 * unreadable file leads to the pointer, while invalid UTF-8 throws.
 */
#include "cli/notices.h"

#include <optional>
#include <system_error>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/platform.h"
#include "core/user_files.h"
#include "firmware/update_site.h"

namespace velkor {

namespace {

const char* const NOTICES_FILE = "THIRD-PARTY-NOTICES.txt";

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    // With an error code passed in, a failed lookup gives false instead of throwing, so a missing
    // file and a directory both end as nullopt.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    try {
        return read_whole_file(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// CR LF and a lone CR each become LF.
std::string unify_line_ends(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            // Steps over the LF of a pair so it is not written twice: "a\r\n\rb" becomes "a\n\nb".
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string no_notices_file() {
    return "This copy of the program has no notices file (run from source?).\n"
           "The third-party software notices are at " +
           notices_url() + "\n";
}

}  // namespace

std::string notices_text(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / NOTICES_FILE;
    std::optional<std::string> data = read_bytes(path);
    // Tests for a failed read, not for empty text.
    if (!data) return no_notices_file();
    if (!is_valid_utf8(*data)) throw AppError(path.string() + " is not valid UTF-8 text");
    return unify_line_ends(*data) + "\nAlso at " + notices_url() + "\n";
}

std::string notices_text() {
    std::optional<std::filesystem::path> exe = executable_path();
    // Without its own path the program cannot tell where it was installed.
    if (!exe) return no_notices_file();
    return notices_text(exe->parent_path());
}

}  // namespace velkor
