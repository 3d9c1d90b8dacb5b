/*
 * Generates small test clips with ffmpeg into one temporary directory shared by the whole test
 * program. It also decodes a clip's first frame back into RGBA through ffprobe and ffmpeg, and
 * checks colours at fractional points of that picture. test_clip and two_stream_clip build their
 * file once, behind a function-local static. make_clip, and the clip_shapes catalogue that calls
 * it through ClipShape::file, build on demand and reuse any file already present under that name.
 * PathOverride, program_path and write_script let a test put scripts in place of the real tools on
 * PATH, and every tool run gets a deadline scaled by time_scale.
 */
#include "media_clips.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>
#include <stdexcept>

#include "core/child_process.hpp"
#include "media/tools.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zinth::test {

namespace {

// The engine's code that runs the tools on these clips gets deadlines stretched by the time
// scale, as every wait of the tests is: a loaded machine is not taken for a clip that never
// answers.
[[maybe_unused]] const bool tool_deadlines_stretched = [] {
    engine::media::stretch_tool_deadlines(time_scale());
    return true;
}();

// Prepends quiet-logging options to the caller's arguments and runs ffmpeg with both outputs
// piped. A launch failure or a nonzero exit throws, giving ffmpeg's stderr or the launch error as
// the reason. The two-minute limit is scaled like every other wait of the tests.
void generate(const std::vector<std::string>& args) {
    child::Command command{"ffmpeg", {"-hide_banner", "-loglevel", "error"}, child::Stream::Pipe, child::Stream::Pipe};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto result = child::run(command, scaled(std::chrono::minutes(2)));
    if (!result || !result->status.success()) {
        throw std::runtime_error("ffmpeg could not generate a test clip: " +
                                 (result ? result->err : result.error().what()));
    }
}

// The single directory for every clip, created on first call and alive until static destruction,
// so clips made by one test are found by later ones.
const TempDir& clip_dir() {
    static const TempDir dir;
    return dir;
}

}  // namespace

const std::filesystem::path& test_clip() {
    static const std::filesystem::path clip = [] {
        std::filesystem::path path = clip_dir() / "testsrc.mp4";
        // Makes one second of a 64x48 test pattern at 10 fps, encoded as MPEG-4 part 2. The -y
        // flag keeps ffmpeg from stopping to ask whether to overwrite.
        generate({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "mpeg4", "-y", path.string()});
        return path;
    }();
    return clip;
}

const std::filesystem::path& two_stream_clip() {
    static const std::filesystem::path clip = [] {
        std::filesystem::path path = clip_dir() / "two-streams.mp4";
        // Two lavfi inputs are mapped as two video streams. The disposition options clear the
        // default flag on the first stream and set it on the second, so the 640x480 blue stream is
        // the default.
        generate({"-f", "lavfi", "-i", "color=red:size=32x16:rate=10", "-f", "lavfi", "-i",
                  "color=blue:size=640x480:rate=10", "-t", "1", "-map", "0", "-map", "1", "-c:v", "mpeg4",
                  "-disposition:v:0", "0", "-disposition:v:1", "default", "-y", path.string()});
        return path;
    }();
    return clip;
}

std::filesystem::path make_clip(const std::string& file_name, const std::vector<std::string>& args,
                                const std::vector<std::string>& copy_args) {
    const std::filesystem::path path = clip_dir() / file_name;
    // A file already present is taken as made, so each name is generated once per program. A later
    // call with other args for the same name gets the first clip back.
    if (std::filesystem::exists(path)) return path;
    std::filesystem::path encoded = path;
    // With copy_args the encode goes to "source-<name>", and a second stream-copy pass writes the
    // final name with those options. For example, "rotated-90.mp4" is encoded as
    // "source-rotated-90.mp4" and then remuxed with "-metadata:s:v:0 rotate=90".
    if (!copy_args.empty()) encoded = clip_dir() / ("source-" + file_name);
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-y", encoded.string()});
    generate(all);
    if (!copy_args.empty()) {
        std::vector<std::string> copy = {"-i", encoded.string(), "-map", "0", "-c", "copy"};
        copy.insert(copy.end(), copy_args.begin(), copy_args.end());
        copy.insert(copy.end(), {"-y", path.string()});
        generate(copy);
    }
    return path;
}

Picture read_picture(const std::filesystem::path& file) {
    // With csv p=0 and s=x, ffprobe prints sizes as "WxH". Reading number, char, number from the
    // start of that output turns "64x48" into width 64, separator 'x' and height 48.
    child::Command size{"ffprobe",
                        {"-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x", file.string()},
                        child::Stream::Pipe, child::Stream::Pipe};
    auto probed = child::run(size, scaled(std::chrono::minutes(1)));
    Picture picture;
    char separator = 0;
    if (!probed || !probed->status.success() ||
        !(std::istringstream(probed->out) >> picture.width >> separator >> picture.height)) {
        throw std::runtime_error("ffprobe could not read " + file.string());
    }
    // Decodes only the first video frame to raw RGBA on stdout, with 4 bytes per pixel in row
    // order.
    child::Command decode{"ffmpeg",
                          {"-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba",
                           "pipe:1"},
                          child::Stream::Pipe, child::Stream::Pipe};
    auto decoded = child::run(decode, scaled(std::chrono::minutes(1)));
    // A 64x48 frame must arrive as exactly 64*48*4 = 12288 bytes. std::size_t{width} widens the
    // value before multiplying, so the product is not taken in 32 bits.
    if (!decoded || !decoded->status.success() ||
        decoded->out.size() != std::size_t{picture.width} * picture.height * 4) {
        throw std::runtime_error("ffmpeg could not decode " + file.string());
    }
    picture.rgba.assign(decoded->out.begin(), decoded->out.end());
    return picture;
}

bool shows(const Picture& picture, const Sample& sample, bool with_alpha) {
    // An empty or inconsistently sized picture returns false instead of being indexed.
    if (picture.width == 0 || picture.height == 0 ||
        picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
        return false;
    }
    // Fractions are scaled to pixel coordinates, truncated and clamped to the last column and row,
    // so 1.0 stays inside. On a 64x32 picture the sample (0.75, 0.25) reads pixel (48, 8).
    const auto x = static_cast<std::uint32_t>(sample.x * picture.width);
    const auto y = static_cast<std::uint32_t>(sample.y * picture.height);
    const std::uint8_t* p = picture.at(std::min(x, picture.width - 1), std::min(y, picture.height - 1));
    // Each channel may be up to 64 of 255 away from its ideal value.
    auto near = [](int value, int expected) { return std::abs(value - expected) <= 64; };
    // Red expects (255, 0, 0) and blue expects (0, 0, 255). ClearRed uses red's channels with
    // alpha 0, the others alpha 255, and alpha is only compared when with_alpha is set.
    const bool blue = sample.colour == Sample::Colour::Blue;
    const int alpha = sample.colour == Sample::Colour::ClearRed ? 0 : 255;
    return near(p[0], blue ? 0 : 255) && near(p[1], 0) && near(p[2], blue ? 255 : 0) &&
           (!with_alpha || near(p[3], alpha));
}

namespace {

using Colour = Sample::Colour;

// A lavfi source of 5 frames at 10 fps: the left half red, the right half blue.
std::string halves(std::uint32_t width, std::uint32_t height) {
    // A blue frame with a filled red box over its left width/2 columns, lasting 0.5 s at 10 fps.
    // For an odd width such as 5, integer division makes the red part 2 columns.
    return "color=c=blue:s=" + std::to_string(width) + "x" + std::to_string(height) +
           ":r=10:d=0.5,drawbox=x=0:y=0:w=" + std::to_string(width / 2) + ":h=" + std::to_string(height) +
           ":color=red:t=fill";
}

// The same with the left half transparent, in RGBA.
std::string clear_left(std::uint32_t width, std::uint32_t height) {
    // geq sets each pixel from its column. Where X < width/2 the pixel is r=255, b=0, a=0, and
    // elsewhere r=0, b=255, a=255. For a width of 64, the left 32 columns are transparent red.
    const std::string left = "lt(X," + std::to_string(width / 2) + ")";
    return "color=c=blue:s=" + std::to_string(width) + "x" + std::to_string(height) +
           ":r=10:d=0.5,format=rgba,geq=r='if(" + left + ",255,0)':g=0:b='if(" + left + ",0,255)':a='if(" +
           left + ",0,255)'";
}

// Each set holds four points at the quarter positions, two on each half. The LEFT_ sets split the
// picture by column and the TOP_ sets by row.
const std::vector<Sample> LEFT_RED = {{0.25, 0.25, Colour::Red}, {0.25, 0.75, Colour::Red},
                                      {0.75, 0.25, Colour::Blue}, {0.75, 0.75, Colour::Blue}};
const std::vector<Sample> LEFT_CLEAR = {{0.25, 0.25, Colour::ClearRed}, {0.25, 0.75, Colour::ClearRed},
                                        {0.75, 0.25, Colour::Blue}, {0.75, 0.75, Colour::Blue}};
const std::vector<Sample> TOP_RED = {{0.25, 0.25, Colour::Red}, {0.75, 0.25, Colour::Red},
                                     {0.25, 0.75, Colour::Blue}, {0.75, 0.75, Colour::Blue}};
const std::vector<Sample> TOP_BLUE = {{0.25, 0.25, Colour::Blue}, {0.75, 0.25, Colour::Blue},
                                      {0.25, 0.75, Colour::Red}, {0.75, 0.75, Colour::Red}};
const std::vector<Sample> LEFT_BLUE = {{0.25, 0.25, Colour::Blue}, {0.25, 0.75, Colour::Blue},
                                       {0.75, 0.25, Colour::Red}, {0.75, 0.75, Colour::Red}};

// Encodes a lavfi source with libx264 in yuv420p, and puts `extra` after the codec options and
// before the output that make_clip appends.
std::vector<std::string> h264(std::string source, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", std::move(source), "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

const std::vector<ClipShape>& clip_shapes() {
    // Built once. No file is generated here: each entry's clip is made on its first
    // ClipShape::file call, and width, height and samples describe the displayed picture.
    static const std::vector<ClipShape> shapes = [] {
        const std::vector<std::string> x265 = {"-x265-params", "log-level=error"};
        std::vector<ClipShape> all;
        // Phone clips: stored landscape with a display rotation.
        all.push_back({"rotated-90.mp4", h264(halves(64, 32)), {"-metadata:s:v:0", "rotate=90"}, 32, 64, TOP_BLUE});
        std::vector<std::string> hevc = {"-f", "lavfi", "-i", halves(64, 32), "-c:v", "libx265", "-pix_fmt", "yuv420p"};
        hevc.insert(hevc.end(), x265.begin(), x265.end());
        all.push_back({"rotated-270.mov", hevc, {"-metadata:s:v:0", "rotate=270"}, 32, 64, TOP_RED});
        all.push_back({"rotated-180.mp4", h264(halves(64, 32)), {"-metadata:s:v:0", "rotate=180"}, 64, 32, LEFT_BLUE});
        // Non-square pixels: PAL 16:9 and 4:3, HDV, at a tenth of their size.
        all.push_back({"pal-16x9.mp4", h264(halves(90, 72) + ",setsar=64/45"), {}, 128, 72, LEFT_RED});
        all.push_back({"pal-4x3.mp4", h264(halves(90, 72) + ",setsar=16/15"), {}, 96, 72, LEFT_RED});
        all.push_back({"hdv.mp4", h264(halves(144, 108) + ",setsar=4/3"), {}, 192, 108, LEFT_RED});
        // Several video streams: the default one, else the largest.
        all.push_back({"default-second.mkv",
                       {"-f", "lavfi", "-i", "color=red:s=32x16:r=10:d=0.5", "-f", "lavfi", "-i", halves(96, 64),
                        "-map", "0", "-map", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-disposition:v:0", "0",
                        "-disposition:v:1", "default"},
                       {}, 96, 64, LEFT_RED});
        // Both entries expect the 96x64 second stream. The first marks it default; this one clears
        // the flag on both streams, leaving size as the only difference.
        all.push_back({"largest-second.mkv",
                       {"-f", "lavfi", "-i", "color=red:s=32x16:r=10:d=0.5", "-f", "lavfi", "-i", halves(96, 64),
                        "-map", "0", "-map", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-disposition:v:0", "0",
                        "-disposition:v:1", "0"},
                       {}, 96, 64, LEFT_RED});
        // Alpha: VP9 in WebM, ProRes 4444 and PNG in MOV.
        all.push_back({"alpha-vp9.webm",
                       {"-f", "lavfi", "-i", clear_left(64, 32), "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p"},
                       {}, 64, 32, LEFT_CLEAR});
        all.push_back({"alpha-prores.mov",
                       {"-f", "lavfi", "-i", clear_left(64, 32), "-c:v", "prores_ks", "-profile:v", "4444",
                        "-pix_fmt", "yuva444p10le"},
                       {}, 64, 32, LEFT_CLEAR});
        all.push_back({"alpha-png.mov", {"-f", "lavfi", "-i", clear_left(64, 32), "-c:v", "png", "-pix_fmt", "rgba"},
                       {}, 64, 32, LEFT_CLEAR});
        // Too short to seek into, and starting ten hours in.
        all.push_back({"one-frame.mp4", h264(halves(64, 32), {"-frames:v", "1"}), {}, 64, 32, LEFT_RED});
        // -output_ts_offset 36000 shifts timestamps by 36000 s (ten hours). It is applied in the
        // copy pass.
        all.push_back({"late.mkv", h264(halves(64, 32)), {"-output_ts_offset", "36000"}, 64, 32, LEFT_RED});
        // Shapes that held before: portrait storage, tiny sizes, 10-bit HEVC, MJPEG AVI, variable rate.
        all.push_back({"portrait.mp4", h264(halves(32, 64)), {}, 32, 64, LEFT_RED});
        all.push_back({"tiny-4x4.mp4", h264(halves(4, 4)), {}, 4, 4, LEFT_RED});
        // A 2x2 red frame is scaled to 1x1 in rgb24 and stored as PNG, so the only sample is its
        // centre.
        all.push_back({"tiny-1x1.mov", {"-f", "lavfi", "-i", "color=red:s=2x2:r=10:d=0.5,format=rgb24,scale=1:1", "-c:v", "png"}, {}, 1, 1,
                       {{0.5, 0.5, Colour::Red}}});
        std::vector<std::string> ten_bit = {"-f", "lavfi", "-i", halves(64, 32), "-c:v", "libx265", "-pix_fmt",
                                            "yuv420p10le"};
        ten_bit.insert(ten_bit.end(), x265.begin(), x265.end());
        all.push_back({"hevc-10bit.mp4", ten_bit, {}, 64, 32, LEFT_RED});
        all.push_back({"mjpeg.avi", {"-f", "lavfi", "-i", halves(64, 32), "-c:v", "mjpeg", "-pix_fmt", "yuvj420p"},
                       {}, 64, 32, LEFT_RED});
        // select drops frame number 2, with the comma escaped for the filter graph. -fps_mode vfr
        // then keeps the gap instead of filling it with a duplicate.
        all.push_back({"variable-rate.mkv", h264(halves(64, 32) + ",select='not(eq(n\\,2))'", {"-fps_mode", "vfr"}),
                       {}, 64, 32, LEFT_RED});
        return all;
    }();
    return shapes;
}

const ClipShape& clip_shape(const std::string& file_name) {
    // A linear search by exact file name; an unknown name throws.
    for (const ClipShape& shape : clip_shapes())
        if (shape.file_name == file_name) return shape;
    throw std::runtime_error("no clip shape " + file_name);
}

PathOverride::PathOverride(const std::filesystem::path& dir) {
    // Records whether PATH was set and its value, so that the destructor can restore it or unset
    // it. PATH then becomes `dir` alone.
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
    // Tries the colon-separated entries in order and returns the first executable match. With PATH
    // unset only /usr/bin is searched, and with no match /usr/bin/<name> is returned anyway.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/bin/" + name;
}

void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    std::filesystem::path path = dir / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // its mode is set. owner_all replaces the mode, leaving no access for group or others.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace zinth::test
