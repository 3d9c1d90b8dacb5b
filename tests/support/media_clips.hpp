#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zinth::test {

// A one-second 64x48 MPEG-4 clip at 10 fps made by ffmpeg's test source, generated once per
// test program into a private directory.
const std::filesystem::path& test_clip();

// A one-second clip whose first video stream is 32x16 red and whose default stream, the one
// ffmpeg picks when asked for none, is 640x480 blue.
const std::filesystem::path& two_stream_clip();

// A clip that ffmpeg makes from `args` (its inputs and options, without the output) into
// `file_name` in the private directory, once per test program. With `copy_args`, a second run
// copies that clip's streams into the file with these options (a display rotation is kept only
// so).
std::filesystem::path make_clip(const std::string& file_name, const std::vector<std::string>& args,
                                const std::vector<std::string>& copy_args = {});

// A picture file decoded by ffmpeg into RGBA.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgba[(std::size_t{y} * width + x) * 4]; }
};
Picture read_picture(const std::filesystem::path& file);

// What a player shows at a point of the picture, given as fractions of its width and height.
struct Sample {
    enum class Colour { Red, Blue, ClearRed };  // ClearRed: red with alpha 0
    double x = 0.5;
    double y = 0.5;
    Colour colour = Colour::Red;
};

// Whether the picture shows the sample (within what a lossy codec and scaling change); alpha is
// only checked with `with_alpha`.
bool shows(const Picture& picture, const Sample& sample, bool with_alpha);

// A kind of clip performers bring, small and short, and how a player shows it: its displayed
// size (upright, square pixels) and colours at a few points.
struct ClipShape {
    std::string file_name;
    std::vector<std::string> args;
    std::vector<std::string> copy_args;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Sample> samples;

    std::filesystem::path file() const { return make_clip(file_name, args, copy_args); }
};
const std::vector<ClipShape>& clip_shapes();
const ClipShape& clip_shape(const std::string& file_name);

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
