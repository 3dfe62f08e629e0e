// Child programs for the dialogs, and the desktop dialog (the system's common
// file dialogs) on Windows.
#include <windows.h>
#include <commdlg.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "cli/file_picker_impl.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/win32_support.h"

namespace velkor {

namespace {

// How often the child is looked at while it runs.
constexpr DWORD CHILD_TICK_MS = 100;

// Reads what is waiting in the pipe; false once it has ended.
bool drain(OwnedHandle& pipe, std::string& into) {
    if (!pipe.h) return false;
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(pipe.h, nullptr, 0, nullptr, &avail, nullptr)) {
            pipe.reset();
            return false;
        }
        if (avail == 0) return true;
        std::string buf(avail, '\0');
        DWORD n = 0;
        if (!ReadFile(pipe.h, buf.data(), avail, &n, nullptr)) {
            pipe.reset();
            return false;
        }
        into.append(buf.data(), n);
    }
}

// "*.txt *.bas" -> "*.txt;*.bas"; "*" -> "*.*".
std::wstring filter_patterns(const std::string& patterns) {
    std::wstring out;
    size_t i = 0;
    while (i < patterns.size()) {
        while (i < patterns.size() && std::isspace(static_cast<unsigned char>(patterns[i]))) ++i;
        size_t j = i;
        while (j < patterns.size() && !std::isspace(static_cast<unsigned char>(patterns[j]))) ++j;
        if (j > i) {
            std::string one = patterns.substr(i, j - i);
            if (!out.empty()) out += L';';
            out += widen(one == "*" ? "*.*" : one);
        }
        i = j;
    }
    return out;
}

// The dialog's file-type choices: "Label (patterns)" NUL "patterns" NUL ... NUL.
std::wstring filter_list(const std::vector<PatternPair>& pairs) {
    std::wstring out;
    for (const auto& [label, patterns] : pairs) {
        out += widen(label + " (" + patterns + ")");
        out += L'\0';
        out += filter_patterns(patterns);
        out += L'\0';
    }
    out += L'\0';
    return out;
}

// Shows one common dialog over a hidden owner window that stays on top, so
// that the dialog opens in front of the console. The path; "" when the user
// cancelled; nothing when no dialog could be shown.
std::optional<std::string> run_dialog(bool saving, const std::string& title, const std::wstring& filters,
                                      const std::optional<std::string>& start_dir, const std::string& default_name) {
    HWND owner = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!owner) return std::nullopt;
    std::wstring wtitle = widen(title);
    std::wstring dir = start_dir && !start_dir->empty() ? widen(*start_dir) : L"";
    std::wstring file(32768, L'\0');
    std::wstring name = widen(default_name);
    std::copy(name.begin(), name.begin() + std::min(name.size(), file.size() - 1), file.begin());

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filters.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
    ofn.lpstrTitle = wtitle.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
    if (saving) {
        ofn.Flags |= OFN_OVERWRITEPROMPT;
        ofn.lpstrDefExt = L"txt";
    } else {
        ofn.Flags |= OFN_FILEMUSTEXIST;
    }
    BOOL chosen = saving ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    DWORD why = chosen ? 0 : CommDlgExtendedError();
    DestroyWindow(owner);
    if (chosen) return narrow(std::wstring_view(file.c_str()));
    // No error code: the user cancelled. Any other: the dialog could not show.
    if (why == 0) return std::string();
    return std::nullopt;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& args, double timeout) {
    ChildRun result;
    if (args.empty()) return result;
    std::wstring cmdline;
    for (const auto& a : args) cmdline += (cmdline.empty() ? L"" : L" ") + quoted_argument(widen(a));

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    OwnedHandle out_rd, out_wr, err_rd, err_wr, in;
    if (!CreatePipe(&out_rd.h, &out_wr.h, &sa, 0) || !CreatePipe(&err_rd.h, &err_wr.h, &sa, 0))
        throw win32_error(GetLastError(), "CreatePipe");
    SetHandleInformation(out_rd.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_rd.h, HANDLE_FLAG_INHERIT, 0);
    // Standard input is handed on as it is.
    HANDLE own_in = GetStdHandle(STD_INPUT_HANDLE);
    if (own_in && own_in != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), own_in, GetCurrentProcess(), &in.h, 0, TRUE, DUPLICATE_SAME_ACCESS);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.h;
    si.hStdOutput = out_wr.h;
    si.hStdError = err_wr.h;
    PROCESS_INFORMATION pi{};
    // No application name: the first word is looked up as a program on PATH.
    if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return result;  // missing or not startable
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    out_wr.reset();
    err_wr.reset();
    in.reset();
    result.started = true;

    const bool main = on_main_thread();
    const double end = timeout > 0 ? mono_now() + timeout : 0.0;
    for (;;) {
        drain(out_rd, result.out);
        drain(err_rd, result.err);
        DWORD tick = CHILD_TICK_MS;
        if (timeout > 0) {
            double left = end - mono_now();
            if (left <= 0) {
                TerminateProcess(process.h, 1);
                WaitForSingleObject(process.h, INFINITE);
                result.timed_out = true;
                return result;
            }
            tick = std::min<DWORD>(tick, static_cast<DWORD>(std::ceil(left * 1000.0)));
        }
        HANDLE waits[2] = {process.h, main ? static_cast<HANDLE>(interrupt_event()) : nullptr};
        DWORD r = WaitForMultipleObjects(main ? 2 : 1, waits, FALSE, tick);
        if (r == WAIT_OBJECT_0) break;
        if (main && r == WAIT_OBJECT_0 + 1) {
            TerminateProcess(process.h, 1);
            WaitForSingleObject(process.h, INFINITE);
            check_interrupt();
        }
    }
    // What is still in the pipes; a grandchild holding them open does not
    // keep us here.
    drain(out_rd, result.out);
    drain(err_rd, result.err);
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    result.status = static_cast<int>(code);
    return result;
}

std::optional<std::string> _desktop_open_dialog(const std::string& title, const std::vector<PatternPair>& patterns,
                                                const std::optional<std::string>& start_dir) {
    return run_dialog(false, title, filter_list(patterns), start_dir, "");
}

std::optional<std::string> _desktop_save_dialog(const std::string& title, const std::string& default_name,
                                                const std::optional<std::string>& start_dir) {
    return run_dialog(true, title, filter_list({{"Text", "*.txt"}, {"All files", "*"}}), start_dir, default_name);
}

}  // namespace velkor
