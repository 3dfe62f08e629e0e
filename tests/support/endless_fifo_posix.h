// A named pipe whose writer never closes it: it writes zero bytes for as long
// as someone reads, as a file that never ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace velkor::test {

class EndlessFifo {
public:
    // Makes the pipe at `path` and starts its writer, which waits for a reader.
    explicit EndlessFifo(std::filesystem::path path);
    // Stops the writer (also one still waiting for a reader) and removes the pipe.
    ~EndlessFifo();
    EndlessFifo(const EndlessFifo&) = delete;
    EndlessFifo& operator=(const EndlessFifo&) = delete;

    std::string path() const { return path_.string(); }
    // Bytes the writer has handed to the pipe so far.
    unsigned long long written() const { return written_.load(); }

private:
    std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> written_{0};
    std::thread writer_;
};

// A named pipe that nobody writes to (no `first`), or whose writer writes
// `first` once a reader has come and then stays silent, keeping the pipe open.
class QuietFifo {
public:
    explicit QuietFifo(std::filesystem::path path, std::optional<std::string> first = std::nullopt);
    // Lets the writer go (also one still waiting for a reader) and removes the pipe.
    ~QuietFifo();
    QuietFifo(const QuietFifo&) = delete;
    QuietFifo& operator=(const QuietFifo&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// Whether the process `pid` has the file `path` open, by the names in its
// /proc/PID/fd (Linux).
bool has_open(int pid, const std::string& path);

}  // namespace velkor::test
