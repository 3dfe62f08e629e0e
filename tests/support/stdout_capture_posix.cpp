/*
 * Swaps the process's standard output for a pipe that a reader thread drains into text_. mutex_
 * guards text_ while the reader runs, and cv_ wakes waiters after each chunk. text() and count()
 * call sync() first so that earlier output has arrived, while wait_for() just waits for the
 * reader. The destructor puts the old output back, which lets the reader end.
 */
#include "support/stdout_capture_posix.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace velkor::test {

StdoutCapture::StdoutCapture() {
    // What stdio still buffers was printed before the capture and belongs to the old output.
    std::fflush(stdout);
    int p[2];
    if (::pipe(p) != 0) std::abort();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    rd_ = p[0];
    reader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(rd_, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    });
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // Restoring standard output closed this process's last write end, so the reader meets end of
    // file and the join can return.
    reader_.join();
    ::close(rd_);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- output ---\n%s\n---\n", text_.c_str());
}

std::string StdoutCapture::text() {
    sync();
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

bool StdoutCapture::wait_for(const std::string& needle, double timeout, int times) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout),
                        [&] { return count_locked(needle) >= times; });
}

int StdoutCapture::count(const std::string& needle) {
    sync();
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(needle);
}

void StdoutCapture::sync() {
    // The number keeps a marker that arrives late, after its sync() gave up, from satisfying a
    // later one.
    const std::string marker = "\x01sync" + std::to_string(++syncs_) + "\x01";
    std::fwrite(marker.data(), 1, marker.size(), stdout);
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return text_.find(marker) != std::string::npos; });
    auto at = text_.find(marker);
    if (at != std::string::npos) text_.erase(at, marker.size());
}

int StdoutCapture::count_locked(const std::string& needle) const {
    int n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace velkor::test
