// A small file system of a test's own (POSIX only), to meet a full disk for real.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace velkor::test {

// Runs `body` in a forked child that has a mount namespace of its own with a
// tmpfs of `bytes` mounted on a fresh folder (given to `body`); the mount goes
// with the child. Returns what `body` returned, -1 when the child ended
// abnormally, or SMALL_FS_UNAVAILABLE (with the reason in `why`) where the
// system lets no test mount one (not Linux, or not allowed).
constexpr int SMALL_FS_UNAVAILABLE = 77;
int run_on_small_file_system(size_t bytes, const std::function<int(const std::filesystem::path& root)>& body,
                             std::string& why);

// Fills the file system that holds `folder` with a file of its own until no
// byte more fits. False when something other than a full disk stopped it.
bool fill_file_system(const std::filesystem::path& folder);

}  // namespace velkor::test
