#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "zinth/protocol/metrics.hpp"

// Probing a video file with ffprobe into a MediaClip.
namespace zinth::engine::media {

// The part of ffprobe's JSON answer the engine asks for; other members are ignored.
struct ProbeStream {
    std::optional<std::string> codec_name;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> avg_frame_rate;
    std::optional<std::string> duration;
};

struct ProbeFormat {
    std::optional<std::string> duration;
};

struct ProbeOutput {
    std::vector<ProbeStream> streams;
    std::optional<ProbeFormat> format;
};

// Runs ffprobe on the file and builds its clip; `id` and `name` are taken over unchanged.
// Blocks until ffprobe exits.
Result<protocol::MediaClip> probe(const std::filesystem::path& path, const std::string& id,
                                  const std::string& name);

// Reads ffprobe's JSON answer strictly (duplicate members, wrong types and trailing text are
// errors).
Result<ProbeOutput> read_probe_output(std::string_view json);

// Everything of `probe` after ffprobe has answered successfully with `json`.
Result<protocol::MediaClip> clip_from_probe_json(std::string_view json,
                                                 const std::filesystem::path& path,
                                                 const std::string& id, const std::string& name);

// A frame rate written as "numerator/denominator"; none unless both read as numbers and the
// denominator is above zero.
std::optional<float> parse_rate(std::string_view text);

// Sizes the engine can show: 1 to 8192 pixels each way.
Result<void> validate_dimensions(std::uint32_t width, std::uint32_t height);

// Decimal floating-point text as the engine reads it: optional sign, digits with an optional
// fraction and exponent, or the words inf, infinity and nan in any case; nothing around it.
// Out-of-range values round to infinity or zero.
std::optional<float> parse_f32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

}  // namespace zinth::engine::media
