#include "core/open_port_detail.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/bytes.h"

namespace velkor {

namespace {

namespace fs = std::filesystem;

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
    std::string state;
    long long ppid = -1;
    if (!(rest >> state >> ppid) || ppid < 0) return false;
    parent = static_cast<std::uint32_t>(ppid);
    return true;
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
        const std::string id = it->path().filename().string();
        if (id.empty() || id.size() > 9 || !all_digits(id)) continue;
        ProcessRecord p;
        p.pid = static_cast<std::uint32_t>(std::stoul(id));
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

// Where there is no /proc of Linux's form (macOS), no copy is found and the
// hint says only that another program holds the port.
std::optional<ProcessSnapshot> _process_snapshot() {
    return _process_snapshot_in("/proc", static_cast<std::uint32_t>(::getpid()));
}

}  // namespace velkor
