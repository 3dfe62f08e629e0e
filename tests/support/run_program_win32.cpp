/*
 * Starts a program with its standard streams on pipes and gathers its output and exit code. A
 * writer thread feeds the input while the calling thread peeks at both output pipes in turn, so
 * neither direction can block the other. Once the program has ended, by itself or at the time
 * limit, its output gets a short grace period before the result is put together.
 */
#include "support/run_program_win32.h"

#include <windows.h>

#include <cwctype>
#include <string>
#include <stdexcept>
#include <thread>

#include "core/platform.h"
#include "core/win32_support.h"

namespace velkor::test {

namespace {

bool same_name(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// The inherited environment with the options' changes (names compared
// without regard to letter case, as Windows does).
std::wstring environment_block(const RunOptions& o) {
    std::vector<std::pair<std::wstring, std::wstring>> changes;
    for (const auto& [name, value] : o.env) changes.push_back({widen(name), value ? widen(*value) : L""});
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    // The block is a row of zero-terminated strings closed by an empty one, as in "A=1\0B=2\0\0",
    // so each step skips one string and its zero.
    for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        // Entries such as "=C:=C:\..." keep the per-drive folders.
        size_t eq = entry.find(L'=', 1);
        // The search started at 1, so "=C:=C:\dir" gives the name "=C:", and "PATH=x" gives
        // "PATH".
        std::wstring name = entry.substr(0, eq);
        bool changed = false;
        for (const auto& c : changes) changed = changed || same_name(c.first, name);
        // Changed variables are left out here and the ones with a value are added below, so a new
        // value never stands beside the old one.
        if (!changed) block += entry + L'\0';
    }
    if (env) FreeEnvironmentStringsW(env);
    for (const auto& [name, value] : o.env)
        if (value) block += widen(name) + L"=" + widen(*value) + L'\0';
    // Every entry has brought its own zero; this extra one ends the block.
    block += L'\0';
    return block;
}

// A pipe whose `child` end is inherited and whose `ours` end is not.
void make_pipe(OwnedHandle& ours, OwnedHandle& child, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0))
        throw std::runtime_error("CreatePipe: " + system_error_text(static_cast<int>(GetLastError())));
    ours.h = child_reads ? w : r;
    child.h = child_reads ? r : w;
    // CreatePipe made both ends inheritable. If the program inherited the write end of its own
    // input, that input would never end.
    SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

std::string this_program() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return narrow(std::wstring_view(buf, n));
}

RunResult run_program(const std::string& program, const RunOptions& o) { return run_program_with_flags(program, o, 0); }

RunResult run_program_with_flags(const std::string& program, const RunOptions& o, unsigned long flags) {
    // A console program has no way to be sent Ctrl+C from outside its console.
    if (o.interrupt_when) throw std::runtime_error("run_program: interrupt_when is not available on Windows");

    std::wstring app = widen(program);
    // `app` picks the file to run, while the first word here is only what the program sees as
    // argv[0], so the two may differ.
    std::wstring cmdline = quoted_argument(widen(o.argv0.value_or(program)));
    for (const auto& a : o.args) cmdline += L" " + quoted_argument(widen(a));
    std::wstring env = environment_block(o);
    std::wstring cwd = o.cwd ? widen(*o.cwd) : L"";

    OwnedHandle in_ours, in_child, out_ours, out_child, err_ours, err_child;
    make_pipe(in_ours, in_child, true);
    make_pipe(out_ours, out_child, false);
    make_pipe(err_ours, err_child, false);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_child.h;
    si.hStdOutput = out_child.h;
    si.hStdError = err_child.h;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. The flag
    // says that the environment block is in wide characters.
    if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | flags, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
        throw std::runtime_error("cannot start " + program + ": " + system_error_text(static_cast<int>(GetLastError())));
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    // While this process held the child's ends, the peeks below would never report the end of the
    // output.
    in_child.reset();
    out_child.reset();
    err_child.reset();

    RunResult result;
    const std::string input = o.input.value_or("");
    // WriteFile blocks when the pipe is full, hence the thread. Resetting the handle at its end is
    // what gives the program the end of its input, at once when there is none.
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < input.size()) {
            DWORD n = 0;
            if (!WriteFile(in_ours.h, input.data() + sent, static_cast<DWORD>(input.size() - sent), &n, nullptr))
                break;
            sent += n;
        }
        in_ours.reset();
    });
    // Both streams are read as they come, so neither pipe fills up and stalls
    // the program. A program that left a child behind holding its streams is
    // done with a moment after it ended.
    struct Stream {
        HANDLE h;
        std::string* into;
        bool open = true;
    } streams[2] = {{out_ours.h, &result.out}, {err_ours.h, &result.err}};
    const ULONGLONG start = GetTickCount64();
    // 30.0 becomes 30000 ms; zero or less means no limit.
    const ULONGLONG limit = o.timeout > 0 ? static_cast<ULONGLONG>(o.timeout * 1000) : ~0ull;
    ULONGLONG ended_at = 0;
    while (streams[0].open || streams[1].open) {
        bool got = false;
        for (auto& st : streams) {
            if (!st.open) continue;
            DWORD avail = 0;
            // Fails once every write end is closed and the pipe is empty, which is the normal end
            // of a stream.
            if (!PeekNamedPipe(st.h, nullptr, 0, nullptr, &avail, nullptr)) {
                st.open = false;
                continue;
            }
            if (avail == 0) continue;
            // Asks for no more than the peek saw, so the read does not wait.
            std::string buf(avail, '\0');
            DWORD n = 0;
            if (ReadFile(st.h, buf.data(), avail, &n, nullptr)) st.into->append(buf.data(), n);
            got = true;
        }
        if (got) continue;
        const ULONGLONG now = GetTickCount64();
        if (!ended_at && WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) ended_at = now;
        // ended_at is 0 while the program runs. Once it is set, a stream held open by a leftover
        // child is given up after 2 seconds without waiting for its end.
        if (ended_at && now - ended_at > 2000) break;
        if (!ended_at && now - start > limit) {
            result.timed_out = true;
            TerminateProcess(process.h, 1);
            WaitForSingleObject(process.h, INFINITE);
            // Setting this keeps the time limit from striking twice and starts the same 2 seconds
            // for output still in the pipes.
            ended_at = GetTickCount64();
        }
        Sleep(2);
    }
    WaitForSingleObject(process.h, INFINITE);
    // Joined only after the program has ended: a write stuck on a full pipe fails once the last
    // read end is gone.
    writer.join();

    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    // Windows reports no signals, so a crash shows in the code: 0xC0000005 comes out as
    // -1073741819. The 1 given to TerminateProcess is replaced by -1.
    result.status = result.timed_out ? -1 : static_cast<int>(code);
    return result;
}

}  // namespace velkor::test
