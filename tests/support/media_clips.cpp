#include "media_clips.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>
#include <stdexcept>

#include "core/child_process.hpp"
#include "temp_dir.hpp"

namespace zinth::test {

namespace {

void generate(const std::vector<std::string>& args) {
    child::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error"}, child::Stream::Pipe, child::Stream::Pipe};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto result = child::run(command, std::chrono::minutes(2));
    if (!result || !result->status.success()) {
        throw std::runtime_error("ffmpeg could not generate a test clip: " +
                                 (result ? result->err : result.error().what()));
    }
}

const TempDir& clip_dir() {
    static const TempDir dir;
    return dir;
}

}  // namespace

const std::filesystem::path& test_clip() {
    static const std::filesystem::path clip = [] {
        std::filesystem::path path = clip_dir() / "testsrc.mp4";
        generate({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "mpeg4", "-y", path.string()});
        return path;
    }();
    return clip;
}

const std::filesystem::path& two_stream_clip() {
    static const std::filesystem::path clip = [] {
        std::filesystem::path path = clip_dir() / "two-streams.mp4";
        generate({"-f", "lavfi", "-i", "color=red:size=32x16:rate=10", "-f", "lavfi", "-i",
                  "color=blue:size=640x480:rate=10", "-t", "1", "-map", "0", "-map", "1", "-c:v", "mpeg4",
                  "-disposition:v:0", "0", "-disposition:v:1", "default", "-y", path.string()});
        return path;
    }();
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

std::filesystem::path program_path(const std::string& name) {
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/bin/" + name;
}

void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    std::filesystem::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace zinth::test
