#include "core/open_port_detail.h"

#include <sys/stat.h>
#include <sys/types.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace velkor {

namespace {

namespace fs = std::filesystem;

// The whole of `text` as a number in `base`.
template <class Number>
bool whole_number(std::string_view text, int base, Number& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// A process number as /proc writes it (a folder's name, a parent in "stat",
// a lock's taker): decimal digits only, no sign, no more than fits.
std::optional<std::uint32_t> process_number(std::string_view text) {
    std::uint32_t pid = 0;
    if (!whole_number(text, 10, pid)) return std::nullopt;
    return pid;
}

// "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so
// it runs to the last ")".
bool read_stat(const fs::path& file, std::string& name, std::uint32_t& parent) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return false;
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid_text;
    if (!(rest >> state >> ppid_text)) return false;
    const std::optional<std::uint32_t> ppid = process_number(ppid_text);
    if (!ppid) return false;
    parent = *ppid;
    return true;
}

// Whether the open file behind /proc/PID/fd/N is the file `device`: the same
// inode on the same file system, however the process named it.
bool same_file(const fs::path& link, const struct stat& device) {
    struct stat st {};
    return ::stat(link.c_str(), &st) == 0 && st.st_dev == device.st_dev && st.st_ino == device.st_ino;
}

}  // namespace

std::optional<ProcessSnapshot> _process_snapshot_in(const std::string& proc, std::uint32_t self) {
    std::error_code ec;
    fs::directory_iterator it(proc, ec);
    if (ec) return std::nullopt;
    ProcessSnapshot snap;
    snap.self = self;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::optional<std::uint32_t> pid = process_number(it->path().filename().string());
        if (!pid) continue;
        ProcessRecord p;
        p.pid = *pid;
        // A process that ended meanwhile has no stat left: it is no copy.
        if (!read_stat(it->path() / "stat", p.exe, p.parent)) continue;
        // The short name in stat is cut at 15 characters; the executable's
        // own name is whole, where the system shows it to us.
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
        if (!link_ec && !exe.filename().empty()) p.exe = exe.filename().string();
        snap.processes.push_back(std::move(p));
    }
    if (snap.processes.empty()) return std::nullopt;
    std::sort(snap.processes.begin(), snap.processes.end(),
              [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid < b.pid; });
    return snap;
}

// Nothing where there is no /proc of Linux's form (macOS).
std::optional<ProcessSnapshot> _process_snapshot() {
    return _process_snapshot_in("/proc", static_cast<std::uint32_t>(::getpid()));
}

std::vector<std::uint32_t> _flock_holders(const std::string& locks, unsigned dev_major, unsigned dev_minor,
                                          unsigned long long inode) {
    std::vector<std::uint32_t> found;
    std::istringstream lines(locks);
    std::string line;
    while (std::getline(lines, line)) {
        // "1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF", the file
        // system's device numbers in hex. A waiter's line has "->" where the
        // kind is; other kinds of lock are not the one a serial program takes.
        std::istringstream words(line);
        std::string number, kind, mode, access, pid_text, id;
        if (!(words >> number >> kind >> mode >> access >> pid_text >> id) || kind != "FLOCK") continue;
        // A holder the system does not show us (another PID namespace) is 0.
        const std::optional<std::uint32_t> pid = process_number(pid_text);
        if (!pid || *pid == 0) continue;
        const size_t first = id.find(':');
        const size_t second = first == std::string::npos ? first : id.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view whole(id);
        unsigned maj = 0;
        unsigned min = 0;
        unsigned long long ino = 0;
        if (whole_number(whole.substr(0, first), 16, maj) &&
            whole_number(whole.substr(first + 1, second - first - 1), 16, min) &&
            whole_number(whole.substr(second + 1), 10, ino) && maj == dev_major && min == dev_minor && ino == inode)
            found.push_back(*pid);
    }
    return found;
}

PortHolders _port_holders_in(const std::string& proc, std::uint32_t self, const std::string& name,
                             const std::string& mine) {
    struct stat device {};
    if (::stat(name.c_str(), &device) != 0) return {};
    const std::optional<ProcessSnapshot> snapshot = _process_snapshot_in(proc, self);
    if (!snapshot) return {};

    // Who has that very file open. Another user's descriptors are not ours to
    // see: such a process may have it open too.
    std::set<std::uint32_t> open;
    std::set<std::uint32_t> unseen;
    for (const ProcessRecord& p : snapshot->processes) {
        if (p.pid == self) continue;
        std::error_code ec;
        fs::directory_iterator it(fs::path(proc) / std::to_string(p.pid) / "fd", ec);
        if (ec) {
            unseen.insert(p.pid);
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (same_file(it->path(), device)) {
                open.insert(p.pid);
                break;
            }
        }
    }

    // The process that took the lock holds it, unless it has ended (a child
    // it started may hold the lock on) or its number now belongs to a process
    // without the device: then whoever has the device open is the best guess.
    std::ifstream in(fs::path(proc) / "locks");
    std::ostringstream locks;
    locks << in.rdbuf();
    std::set<std::uint32_t> holders;
    for (std::uint32_t pid : _flock_holders(locks.str(), major(device.st_dev), minor(device.st_dev),
                                            static_cast<unsigned long long>(device.st_ino))) {
        if (pid != self && (open.count(pid) || unseen.count(pid))) holders.insert(pid);
    }
    if (holders.empty()) holders = open;

    PortHolders found;
    for (const ProcessRecord& p : snapshot->processes) {
        if (!holders.count(p.pid)) continue;
        (_is_copy(p.exe, mine) ? found.copies : found.others).push_back({p.pid, p.exe});
    }
    return found;
}

// Where there is no /proc of Linux's form (macOS), nobody is found and the
// hint says only that another program holds the port.
PortHolders port_holders(const std::string& name) {
    return _port_holders_in("/proc", static_cast<std::uint32_t>(::getpid()), name, own_exe_name());
}

}  // namespace velkor
