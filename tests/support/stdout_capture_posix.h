// Standard output of this process caught in a pipe, for tests of code that
// prints (the console's notes, the adapter's text).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velkor::test {

// Standard output goes to a pipe while this lives; what came is shown on
// standard error afterwards when the test failed.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything printed so far, once it has all come through the pipe.
    std::string text();
    // Waits until `needle` has been printed `times` times.
    bool wait_for(const std::string& needle, double timeout, int times = 1);
    // How often `needle` has been printed.
    int count(const std::string& needle);

private:
    // Writes a marker and waits for it, so what was printed before has been read.
    void sync();
    int count_locked(const std::string& needle) const;

    int saved_ = -1;
    int rd_ = -1;
    std::atomic<int> syncs_{0};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
};

}  // namespace velkor::test
