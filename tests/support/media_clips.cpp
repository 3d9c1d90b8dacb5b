#include "media_clips.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/child_process.hpp"
#include "temp_dir.hpp"

namespace zinth::test {

const std::filesystem::path& test_clip() {
    static std::unique_ptr<TempDir> dir;
    static std::filesystem::path clip;
    if (dir) return clip;
    dir = std::make_unique<TempDir>();
    clip = *dir / "testsrc.mp4";
    child::Command command{"ffmpeg",
                           {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "mpeg4", "-y", clip.string()},
                           child::Stream::Pipe,
                           child::Stream::Pipe};
    auto result = child::run(command);
    if (!result || !result->status.success()) {
        throw std::runtime_error("ffmpeg could not generate the test clip: " +
                                 (result ? result->err : result.error().what()));
    }
    return clip;
}

PathOverride::PathOverride(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("PATH")) {
        saved_ = old;
        had_ = true;
    }
    ::setenv("PATH", dir.c_str(), 1);
}

PathOverride::~PathOverride() {
    if (had_) {
        ::setenv("PATH", saved_.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    std::filesystem::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace zinth::test
