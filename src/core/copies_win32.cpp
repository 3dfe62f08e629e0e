// Other running copies of this program, from the system's process snapshot.
#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <string>

#include "core/platform.h"
#include "core/win32_support.h"

namespace velkor {

namespace {

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

}  // namespace

std::vector<CopyEntry> pick_copies(const std::vector<ProcessRecord>& processes, unsigned long self,
                                   unsigned long parent, const std::wstring& mine) {
    const std::wstring mine_low = lower(mine);
    std::vector<CopyEntry> found;
    for (const auto& p : processes) {
        // This program, its parent, its children and its siblings are never
        // "another copy": a launcher and the programs it starts share a window.
        if (p.pid == self || p.pid == parent || p.parent == self || p.parent == parent) continue;
        std::wstring low = lower(p.exe);
        if (low.rfind(L"velkor-console", 0) == 0 || (!mine_low.empty() && low == mine_low))
            found.push_back({p.pid, narrow(p.exe)});
    }
    return found;
}

std::vector<CopyEntry> snapshot_copies() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == nullptr || snap == INVALID_HANDLE_VALUE) return {};

    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    std::vector<ProcessRecord> all;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        entry.szExeFile[MAX_PATH - 1] = L'\0';
        all.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snap);

    std::wstring mine;
    if (auto exe = executable_path()) mine = exe->filename().wstring();
    return pick_copies(all, self, parent, mine);
}

}  // namespace velkor
