// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velkor::test {

class ScratchFolder {
public:
    ScratchFolder();
    // In the folder `base` instead of the system's temporary folder.
    explicit ScratchFolder(const std::filesystem::path& base);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A file's whole content as bytes ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes the bytes, replacing the file (folders must exist).
void write_file(const std::filesystem::path& path, const std::string& data);
// The names of what a folder holds, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace velkor::test
