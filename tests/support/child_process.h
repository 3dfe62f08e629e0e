// Running a piece of a test in a child process of its own (POSIX only): for
// limits and identities that must not touch the test program itself.
#pragma once

#include <filesystem>
#include <functional>

namespace velkor::test {

// Runs `body` in a forked child and returns what it returned (its exit
// status), or -1 when the child ended abnormally. `body` reports its own
// failures on standard error; gtest assertions in it do not reach the parent.
int run_in_child(const std::function<int()>& body);

// The same, with the child running as an ordinary user: tests run as root
// would otherwise pass every permission check.
int run_unprivileged(const std::function<int()>& body);

// Makes `path` belong to the user run_unprivileged runs as.
void give_to_unprivileged(const std::filesystem::path& path);

}  // namespace velkor::test
