#include "core/atomic_write.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "core/win32_support.h"

namespace velkor {

namespace {

std::atomic<unsigned> g_counter{0};

// A new, empty file beside the target that no other writer can be using.
std::pair<HANDLE, std::wstring> create_temporary(const std::wstring& target) {
    std::wstring folder, name = target;
    if (auto cut = target.find_last_of(L"\\/"); cut != std::wstring::npos) {
        folder = target.substr(0, cut + 1);
        name = target.substr(cut + 1);
    }
    for (int attempt = 0;; ++attempt) {
        std::wstring tmp = folder + L"." + name + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                           std::to_wstring(g_counter.fetch_add(1)) + L".tmp";
        HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) return {h, tmp};
        DWORD err = GetLastError();
        if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt > 100)
            throw win32_error(err, "cannot create a temporary file beside " + narrow(target));
    }
}

// The layout that FSCTL_GET_REPARSE_POINT fills in for a symbolic link or a
// junction (the system's REPARSE_DATA_BUFFER, which windows.h leaves out).
struct ReparseData {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
    // A symbolic link has a flags field here; a junction's names start here.
};
constexpr ULONG TAG_SYMLINK = 0xA000000C;
constexpr ULONG TAG_JUNCTION = 0xA0000003;
constexpr ULONG SYMLINK_RELATIVE = 1;

// Where one symbolic link (or junction) at `path` leads; nothing for any
// other file or when it cannot be read.
std::optional<std::wstring> link_target(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    OwnedHandle owned(h);
    alignas(ULONG) char buf[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr);
    if (!ok || got < sizeof(ReparseData)) return std::nullopt;
    const auto* r = reinterpret_cast<const ReparseData*>(buf);
    if (r->tag != TAG_SYMLINK && r->tag != TAG_JUNCTION) return std::nullopt;
    size_t names = sizeof(ReparseData) + (r->tag == TAG_SYMLINK ? sizeof(ULONG) : 0);
    ULONG flags = 0;
    if (r->tag == TAG_SYMLINK) std::memcpy(&flags, buf + sizeof(ReparseData), sizeof flags);
    auto name = [&](USHORT offset, USHORT length) -> std::wstring {
        if (names + offset + length > got) return {};
        std::wstring out(length / sizeof(wchar_t), L'\0');
        std::memcpy(out.data(), buf + names + offset, length);
        return out;
    };
    std::wstring to = name(r->print_offset, r->print_length);
    if (to.empty()) to = name(r->substitute_offset, r->substitute_length);
    if (to.rfind(L"\\??\\", 0) == 0) to = to.substr(4);
    if (to.empty()) return std::nullopt;
    if (flags & SYMLINK_RELATIVE) {
        auto cut = path.find_last_of(L"\\/");
        to = (cut == std::wstring::npos ? L"" : path.substr(0, cut + 1)) + to;
    }
    return to;
}

// The file that `path` finally leads to, following links one at a time (a
// link to a file that does not exist yet leads there all the same).
std::wstring follow_links(std::wstring path) {
    for (int hop = 0; hop < 32; ++hop) {
        DWORD attrs = GetFileAttributesW(path.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) break;
        auto next = link_target(path);
        if (!next) {
            if (auto final = final_path_of(path)) return *final;
            break;
        }
        path = *next;
    }
    return path;
}

void write_all(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD done = 0;
        if (!WriteFile(h, data.data(), chunk, &done, nullptr)) throw win32_error(GetLastError(), "WriteFile");
        data.remove_prefix(done);
    }
    if (!FlushFileBuffers(h)) throw win32_error(GetLastError(), "FlushFileBuffers");
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    // A link is written where it leads, and stays a link.
    const std::wstring target = follow_links(path.wstring());
    const DWORD attrs = GetFileAttributesW(target.c_str());
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        throw win32_error(ERROR_ACCESS_DENIED, narrow(target) + " is a folder");
    // A rename would replace a read-only file on some file systems; the user
    // made it read-only to keep it as it is.
    if (exists && (attrs & FILE_ATTRIBUTE_READONLY))
        throw win32_error(ERROR_ACCESS_DENIED, narrow(target) + " is read-only");

    auto [h, tmp] = create_temporary(target);
    try {
        OwnedHandle file(h);  // closed before the file is replaced, or deleted
        write_all(h, data);
    } catch (...) {
        DeleteFileW(tmp.c_str());
        throw;
    }

    // ReplaceFileW keeps the old file's attributes and access rights; a
    // missing target (or a file system without it) takes the plain rename.
    bool done = exists && ReplaceFileW(target.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                       nullptr, nullptr);
    DWORD err = ERROR_SUCCESS;
    if (!done) {
        done = MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!done) err = GetLastError();
    }
    if (!done) {
        DeleteFileW(tmp.c_str());
        throw win32_error(err, "cannot replace " + narrow(target));
    }
}

}  // namespace velkor
