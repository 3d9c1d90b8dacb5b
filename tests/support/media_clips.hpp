#pragma once

#include <filesystem>
#include <string>

namespace zinth::test {

// A one-second 64x48 MPEG-4 clip at 10 fps made by ffmpeg's test source, generated once per
// test program into a private directory.
const std::filesystem::path& test_clip();

// A one-second clip whose first video stream is 32x16 red and whose default stream, the one
// ffmpeg picks when asked for none, is 640x480 blue.
const std::filesystem::path& two_stream_clip();

// A live HLS playlist, as a text file named like a clip would hold it: a tool that followed it
// would reload it for ever, waiting for its segment.
inline constexpr const char* LIVE_PLAYLIST =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:20\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:20,\nmissing.ts\n";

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

// A program's path on the real search path, for stand-in tools that run with PATH overridden.
std::filesystem::path program_path(const std::string& name);

// Writes an executable shell script named `name` into `dir`.
void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

}  // namespace zinth::test
