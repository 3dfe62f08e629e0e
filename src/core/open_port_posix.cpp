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
#include <map>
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

// One process from its folder in /proc; nothing when it has ended meanwhile
// (no stat left).
std::optional<ProcessRecord> read_process(const fs::path& folder, std::uint32_t pid) {
    ProcessRecord p;
    p.pid = pid;
    if (!read_stat(folder / "stat", p.exe, p.parent)) return std::nullopt;
    // The short name in stat is cut at 15 characters; the executable's own
    // name is whole, where the system shows it to us.
    std::error_code ec;
    const fs::path exe = fs::read_symlink(folder / "exe", ec);
    if (!ec && !exe.filename().empty()) p.exe = exe.filename().string();
    return p;
}

// Whether any descriptor that a process's "fdinfo" folder lists holds a
// whole-file lock on that file. Only procfs is read: the descriptors' own
// files are never looked at, so one on a hung network or FUSE file system
// cannot stall the hint. A folder we may not read (another user's process)
// tells nothing.
bool holds_flock_in(const fs::path& fdinfo, unsigned dev_major, unsigned dev_minor, unsigned long long inode) {
    std::error_code ec;
    fs::directory_iterator it(fdinfo, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A descriptor closed meanwhile reads as nothing.
        std::ifstream in(it->path());
        std::ostringstream text;
        text << in.rdbuf();
        if (_holds_flock(text.str(), dev_major, dev_minor, inode)) return true;
    }
    return false;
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
        // A process that ended meanwhile is no copy.
        if (std::optional<ProcessRecord> p = read_process(it->path(), *pid)) snap.processes.push_back(std::move(*p));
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

bool _holds_flock(const std::string& fdinfo, unsigned dev_major, unsigned dev_minor, unsigned long long inode) {
    constexpr std::string_view label = "lock:";
    std::istringstream lines(fdinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // "lock:\t1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF", the file
        // system's device numbers in hex. A waiter's line has "->" where the
        // kind is; other kinds of lock are not the one a serial program takes.
        if (!line.starts_with(label)) continue;
        std::istringstream words(line.substr(label.size()));
        std::string number, kind, mode, access, pid_text, id;
        if (!(words >> number >> kind >> mode >> access >> pid_text >> id) || kind != "FLOCK") continue;
        // The taker's number is only checked for its form: the taker may have
        // ended, or live where this process cannot see it (shown as 0).
        if (!process_number(pid_text)) continue;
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
            return true;
    }
    return false;
}

PortHolders _port_holders_in(const std::string& proc, std::uint32_t self, const std::string& name,
                             const std::string& mine) {
    struct stat device {};
    if (::stat(name.c_str(), &device) != 0) return {};
    const unsigned dev_major = major(device.st_dev);
    const unsigned dev_minor = minor(device.st_dev);
    const auto inode = static_cast<unsigned long long>(device.st_ino);

    // The kernel lists a lock in the fdinfo of every process that shares the
    // locked open file, the one that took it or a child that inherited it,
    // and in no other: whoever merely has the device open is left out. The
    // lock table (/proc/locks) is no help here: it names only the taker, and
    // to a program in a PID namespace of its own (a container) it does not
    // show a lock whose taker has ended.
    std::error_code ec;
    fs::directory_iterator it(proc, ec);
    if (ec) return {};
    std::map<std::uint32_t, fs::path> holders;  // in the order of the process ids
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::optional<std::uint32_t> pid = process_number(it->path().filename().string());
        if (!pid || *pid == self) continue;
        if (holds_flock_in(it->path() / "fdinfo", dev_major, dev_minor, inode)) holders.emplace(*pid, it->path());
    }

    PortHolders found;
    for (const auto& [pid, folder] : holders) {
        // A holder that has ended since holds nothing any more.
        const std::optional<ProcessRecord> p = read_process(folder, pid);
        if (!p) continue;
        (_is_copy(p->exe, mine) ? found.copies : found.others).push_back({p->pid, p->exe});
    }
    return found;
}

// Where there is no /proc of Linux's form (macOS), nobody is found and the
// hint says only that another program holds the port.
PortHolders port_holders(const std::string& name) {
    return _port_holders_in("/proc", static_cast<std::uint32_t>(::getpid()), name, own_exe_name());
}

}  // namespace velkor
