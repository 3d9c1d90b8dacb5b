#pragma once

#include <filesystem>
#include <string>

namespace zinth::test {

// A one-second 64x48 MPEG-4 clip at 10 fps made by ffmpeg's test source, generated once per
// test program into a private directory.
const std::filesystem::path& test_clip();

// Replaces PATH while it lives, so that programs are looked up in `dir` only (fake or absent
// tools); the previous PATH comes back afterwards.
class PathOverride {
public:
    explicit PathOverride(const std::filesystem::path& dir);
    ~PathOverride();
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

// Writes an executable shell script named `name` into `dir`.
void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

}  // namespace zinth::test
