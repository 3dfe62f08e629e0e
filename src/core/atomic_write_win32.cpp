#include "core/atomic_write.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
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
    std::wstring target = path.wstring();
    DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        // A link is written where it leads, and stays a link.
        if (auto final = final_path_of(target)) {
            target = *final;
            attrs = GetFileAttributesW(target.c_str());
        }
    }
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        throw win32_error(ERROR_ACCESS_DENIED, narrow(target) + " is a folder");
    // A rename would replace a read-only file on some file systems; the user
    // made it read-only to keep it as it is.
    if (exists && (attrs & FILE_ATTRIBUTE_READONLY))
        throw win32_error(ERROR_ACCESS_DENIED, narrow(target) + " is read-only");

    auto [h, tmp] = create_temporary(target);
    try {
        write_all(h, data);
    } catch (...) {
        CloseHandle(h);
        DeleteFileW(tmp.c_str());
        throw;
    }
    CloseHandle(h);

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
