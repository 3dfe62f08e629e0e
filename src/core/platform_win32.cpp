/*
 * Wraps the Win32 calls for text, errors, paths and the console, so that callers deal in UTF-8
 * strings, standard paths and std::system_error. widen and narrow carry text across the border
 * between UTF-8 and UTF-16. An error made by win32_error finds its wording through the category,
 * which asks system_error_text. executable_path grows its buffer until the name fits and then has
 * final_path_of resolve links.
 */
#include "core/platform.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/win32_support.h"

namespace velkor {

// --- text -----------------------------------------------------------------

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call only measures and the second fills. The length is passed explicitly, so n
    // counts no terminating null and the string needs no trimming.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Quotes one argument so that the usual Windows command-line parsing gives it back unchanged.
// Backslashes are special there only before a quote, so they are counted and written once the next
// character is known. For a\"b the single backslash becomes three, followed by the quote; in a\b c
// it stays single.
std::wstring quoted_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes now stand before the closing quote and must be doubled, or the last
    // would escape it.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

namespace {

class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override { return system_error_text(code); }
};

}  // namespace

const std::error_category& win32_category() {
    // Error categories compare by address, so all codes must share this one instance.
    static const Win32Category category;
    return category;
}

std::system_error win32_error(unsigned long code, const std::string& what) {
    return std::system_error(static_cast<int>(code), win32_category(), what);
}

std::string system_error_text(int code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer, hence the cast of &buf and the LocalFree below. Inserts are
    // ignored because no arguments are supplied for placeholders such as %1.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                             nullptr);
    std::string text;
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    // The system's texts end with a line end (and at times a blank).
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    // Unsigned, so a code with the top bit set reads as usual: -2147467259 prints as 2147500037.
    if (text.empty()) text = "Windows error " + std::to_string(static_cast<unsigned long>(code));
    return text;
}

// --- handles --------------------------------------------------------------

void OwnedHandle::reset() {
    // Null and INVALID_HANDLE_VALUE both count as holding nothing; clearing h makes a repeated
    // reset harmless.
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

// --- folders and paths -----------------------------------------------------------

std::filesystem::path home_folder() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf.data(), static_cast<DWORD>(buf.size()));
    // On success n leaves out the terminating null; a value too long for the buffer returns the
    // size needed instead, which the second test rejects.
    if (n > 0 && n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    PWSTR profile = nullptr;
    std::filesystem::path out = L".";
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile)) && profile)
        out = std::filesystem::path(std::wstring(profile));
    if (profile) CoTaskMemFree(profile);
    return out;
}

std::optional<std::wstring> final_path_of(const std::wstring& path) {
    // No access rights are requested, as only the name is wanted; the backup flag lets folders be
    // opened too.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    OwnedHandle owned(h);
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // When the buffer is too small, n is the required size, so one retry normally suffices.
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    // "\\?\C:\..." -> "C:\...", "\\?\UNC\server\share" -> "\\server\share".
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + buf.substr(8);
    // Tested after the UNC form, which begins with the same four characters.
    if (buf.rfind(L"\\\\?\\", 0) == 0) return buf.substr(4);
    return buf;
}

std::optional<std::filesystem::path> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A truncated name fills the buffer and returns its full size, so only a smaller n proves
        // that the name is complete. Sizes double from 260 and the search gives up after 33280.
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() > 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    if (auto resolved = final_path_of(buf)) return std::filesystem::path(*resolved);
    return std::filesystem::path(buf);
}

// --- the console ------------------------------------------------------------------

bool stdin_is_terminal() {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// A launcher accounts for one more process on the console: a count of 2 passes with it and fails
// without it. Zero, the failure value, is refused either way.
bool own_console_decision(unsigned long count, bool launcher_present) {
    const unsigned long own = launcher_present ? 2 : 1;
    return count > 0 && count <= own;
}

bool own_console_window() {
    try {
        DWORD ids[CONSOLE_LIST_ROOM] = {};
        // Only the count matters: it may exceed the room given, and is 0 on failure.
        DWORD count = GetConsoleProcessList(ids, CONSOLE_LIST_ROOM);
        bool launcher = GetEnvironmentVariableW(widen(LAUNCHER_ENV).c_str(), nullptr, 0) > 0;
        return own_console_decision(count, launcher);
    } catch (...) {
        return false;
    }
}

void prepare_console() {
    // Running the command interpreter once leaves the console interpreting
    // escape sequences, which the adapter's output relies on.
    [[maybe_unused]] int ignored = std::system("");
}

void exit_now(int status) {
    // At once: no static destructors, no DLL detach under threads that may
    // still be inside a port call.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Reached only if TerminateProcess returns; the function must not return to its caller.
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace velkor
