#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "media/tools.hpp"
#include "zinth/protocol/metrics.hpp"

// Probing a video file with ffprobe into a MediaClip.
namespace zinth::engine::media {

// The part of ffprobe's JSON answer the engine asks for; other members are ignored.
struct ProbeDisposition {
    std::optional<std::uint32_t> default_stream;  // "default": 1 for the stream a player starts with
    std::optional<std::uint32_t> attached_pic;    // 1 for cover art, a picture and no video
};

struct ProbeTags {
    std::optional<std::string> alpha_mode;  // "1" for VP8/VP9 in WebM or Matroska with an alpha plane
};

struct ProbeSideData {
    std::optional<double> rotation;  // of the display matrix, in degrees
};

struct ProbeStream {
    std::optional<std::string> codec_name;
    std::optional<std::uint32_t> width;   // as stored
    std::optional<std::uint32_t> height;  // as stored
    std::optional<std::string> avg_frame_rate;
    std::optional<std::string> duration;
    std::optional<std::string> sample_aspect_ratio;  // "64:45"; "0:1" when unknown
    std::optional<ProbeDisposition> disposition;
    std::optional<ProbeTags> tags;
    std::vector<ProbeSideData> side_data_list;
};

struct ProbeFormat {
    std::optional<std::string> duration;
};

struct ProbeOutput {
    std::vector<ProbeStream> streams;
    std::optional<ProbeFormat> format;
};

// What ffprobe said about a file: its JSON answer, or why it rejected the file. Either depends
// on the file's content alone, so the scan may keep it for a file that has not changed.
struct ProbeAnswer {
    bool accepted = false;
    std::string text;  // the JSON answer; for a rejection the error's text
};

// The video stream a player shows and the shape it shows it in.
struct VideoStream {
    std::size_t position = 0;  // among the file's video streams, as ffmpeg's "-map 0:v:{position}" counts
    std::uint32_t width = 0;   // displayed: rotation applied and pixels made square
    std::uint32_t height = 0;
    // The ffmpeg decoder to ask for before "-i", or empty for ffmpeg's own choice: ffmpeg's
    // built-in VP8 and VP9 decoders drop the alpha plane that libvpx decodes.
    std::string decoder;
};

// Of the answer's video streams, the one a player picks: cover art is no video; of the rest the
// largest of those marked default, or the largest of all when none is (the first of equals).
// Errors: "media has no video stream", "video width missing", "video height missing",
// "unsupported video dimensions {w}x{h}" (stored or displayed size out of range).
Result<VideoStream> choose_video_stream(const ProbeOutput& output);

// The position of the stream chosen from an answer, which the clip's thumbnail is taken from; 0
// for an answer that gives no clip.
std::size_t chosen_stream(const ProbeAnswer& answer);

// The ffprobe command line of `ask_ffprobe`; both outputs are piped.
child::Command ffprobe_command(const std::filesystem::path& path);

// Runs ffprobe on the video streams of the file, which it may open only as a local file
// of an accepted container. A rejection reads "ffprobe rejected {name}: {reason}", the reason
// being the tool's first line of standard error. Errors: "run ffprobe for {path}" when ffprobe
// cannot be started, "ffprobe rejected {name}: no answer within {n} s" when the deadline
// passes (the tool is killed), "ffprobe stopped for {name}" when a stop is requested on `stop`
// (the tool is killed at once). Only an answer is the file's own: an error is never kept.
Result<ProbeAnswer> ask_ffprobe(const std::filesystem::path& path, const std::string& name,
                                std::chrono::milliseconds deadline = probe_deadline(),
                                const std::stop_token& stop = {});

// The clip of an answer, or the rejection as an error.
Result<protocol::MediaClip> clip_from_answer(const ProbeAnswer& answer, const std::filesystem::path& path,
                                             const std::string& id, const std::string& name);

// ask_ffprobe and clip_from_answer: the file's clip; `id` and `name` are taken over unchanged.
Result<protocol::MediaClip> probe(const std::filesystem::path& path, const std::string& id,
                                  const std::string& name, std::chrono::milliseconds deadline = probe_deadline());

// Reads ffprobe's JSON answer strictly (duplicate members, wrong types and trailing text are
// errors).
Result<ProbeOutput> read_probe_output(std::string_view json);

// Everything of `probe` after ffprobe has answered successfully with `json`.
Result<protocol::MediaClip> clip_from_probe_json(std::string_view json,
                                                 const std::filesystem::path& path,
                                                 const std::string& id, const std::string& name);

// A frame rate written as "numerator/denominator"; none unless both read as numbers and the
// denominator is above zero. None and the parses below are optionals, not Results: an unreadable
// figure is no fault of the clip, and the caller takes 0 instead.
std::optional<float> parse_rate(std::string_view text);

// Sizes the engine can show: 1 to 8192 pixels each way.
Result<void> validate_dimensions(std::uint32_t width, std::uint32_t height);

// Decimal floating-point text as the engine reads it: optional sign, digits with an optional
// fraction and exponent, or the words inf, infinity and nan in any case; nothing around it.
// Out-of-range values round to infinity or zero.
std::optional<float> parse_f32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

}  // namespace zinth::engine::media
