// The process snapshot behind the port-in-use hint.
#include <windows.h>
#include <tlhelp32.h>

#include "core/open_port_detail.h"
#include "core/win32_support.h"

namespace velkor {

std::optional<ProcessSnapshot> _process_snapshot() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == nullptr || snap == INVALID_HANDLE_VALUE) return std::nullopt;
    OwnedHandle owned(snap);
    ProcessSnapshot out;
    out.self = GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // A walk that fails part way keeps what it found.
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        entry.szExeFile[MAX_PATH - 1] = L'\0';
        out.processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID, narrow(entry.szExeFile)});
    }
    return out;
}

// Windows does not say which process has a port open.
PortHolders port_holders(const std::string&) { return {other_copies(), {}}; }

}  // namespace velkor
