/*
 * Turns ffprobe's JSON answer for a file into a MediaClip. read_probe_output checks the JSON
 * strictly into the Probe structs, through record_members and the optional readers.
 * choose_video_stream then picks the stream a player would show and works out its displayed size.
 * clip_from_probe_json fills the clip; an unreadable duration or frame rate becomes 0 rather than
 * an error. ask_ffprobe runs the tool and sorts its end into an answer (accepted JSON or a
 * rejection) or an error, which clip_from_answer and probe chain into a clip.
 */
#include "media/probe.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>
#include <cmath>
#include <cstdlib>

#include "core/child_process.hpp"
#include "core/unicode.hpp"
#include "media/thumbnail.hpp"
#include "zinth/protocol/json.hpp"

namespace zinth::engine::media {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so `b` must be given in lower case: "INF" matches "inf", but
// nothing matches "Inf".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// The accepted syntax; strtof/strtod then do the correctly rounded conversion (including
// overflow to infinity and underflow to zero), which std::from_chars refuses to do.
bool is_decimal_float(std::string_view text) {
    std::size_t i = 0;
    // The sign is skipped first, so "-inf" and "+nan" pass the word check below.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::string_view rest = text.substr(i);
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
        equals_ignoring_case(rest, "nan")) {
        return true;
    }
    // Digits are counted on both sides of the point: ".5" and "5." pass, a lone "." does not.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        // An exponent needs a digit: "1e" and "1e+" are refused.
        if (exponent_digits == 0) return false;
    }
    // Anything left over refuses the whole text, e.g. "1.5s", or "0x10", which stops at the x.
    return i == text.size();
}

namespace json = protocol::json;

// The members of one record, read from an object (unknown members ignored, a repeated one an
// error) or from its array form (exactly one element per member, in order).
Result<std::vector<const json::Value*>> record_members(const json::Value& value,
                                                        std::string_view record,
                                                        std::initializer_list<std::string_view> names) {
    // A slot left null means the member is missing; absent() treats that the same as a JSON null.
    std::vector<const json::Value*> found(names.size(), nullptr);
    if (value.kind() == json::Value::Kind::Array) {
        const auto& elements = value.elements();
        // The array form is positional, so its length must match the member list exactly.
        if (elements.size() != names.size()) {
            return fail("invalid length " + std::to_string(elements.size()) + ", expected struct " +
                        std::string(record) + " with " + std::to_string(names.size()) + " elements");
        }
        for (std::size_t i = 0; i < elements.size(); ++i) found[i] = &elements[i];
        return found;
    }
    if (value.kind() != json::Value::Kind::Object) {
        return fail("invalid type: " + value.describe() + ", expected struct " + std::string(record));
    }
    std::size_t i = 0;
    for (std::string_view name : names) {
        // Each name is checked for repeats before it is looked up, so a second "width" fails even
        // when both values are valid.
        if (value.count(name) > 1) return fail("duplicate field `" + std::string(name) + "`");
        found[i++] = value.find(name);
    }
    return found;
}

bool absent(const json::Value* value) { return value == nullptr || value->is_null(); }

Result<std::optional<std::string>> optional_text(const json::Value* value) {
    if (absent(value)) return std::nullopt;
    if (value->kind() != json::Value::Kind::String) {
        return fail("invalid type: " + value->describe() + ", expected a string");
    }
    return value->as_string();
}

Result<std::optional<std::uint32_t>> optional_u32(const json::Value* value) {
    if (absent(value)) return std::nullopt;
    if (value->kind() == json::Value::Kind::Unsigned) {
        // Values above the u32 range fail, e.g. 4294967296 gives "invalid value".
        if (value->as_unsigned() <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(value->as_unsigned());
        return fail("invalid value: " + value->describe() + ", expected u32");
    }
    // A signed number is reported as a bad value, while floats, strings and other kinds are
    // reported as a bad type.
    if (value->kind() == json::Value::Kind::Signed) {
        return fail("invalid value: " + value->describe() + ", expected u32");
    }
    return fail("invalid type: " + value->describe() + ", expected u32");
}

Result<std::optional<double>> optional_number(const json::Value* value) {
    if (absent(value)) return std::nullopt;
    using Kind = json::Value::Kind;
    if (value->kind() != Kind::Unsigned && value->kind() != Kind::Signed && value->kind() != Kind::Float) {
        return fail("invalid type: " + value->describe() + ", expected f64");
    }
    // Any of the three numeric kinds is taken, with integers widened to double.
    return value->as_f64();
}

Result<std::optional<ProbeDisposition>> read_disposition(const json::Value* value) {
    if (absent(value)) return std::nullopt;
    ZINTH_TRY_ASSIGN(const auto members, record_members(*value, "ProbeDisposition", {"default", "attached_pic"}));
    ProbeDisposition disposition;
    ZINTH_TRY_ASSIGN(disposition.default_stream, optional_u32(members[0]));
    ZINTH_TRY_ASSIGN(disposition.attached_pic, optional_u32(members[1]));
    return disposition;
}

Result<std::optional<ProbeTags>> read_tags(const json::Value* value) {
    if (absent(value)) return std::nullopt;
    ZINTH_TRY_ASSIGN(const auto members, record_members(*value, "ProbeTags", {"alpha_mode"}));
    ProbeTags tags;
    ZINTH_TRY_ASSIGN(tags.alpha_mode, optional_text(members[0]));
    return tags;
}

Result<std::vector<ProbeSideData>> read_side_data(const json::Value* value) {
    std::vector<ProbeSideData> list;
    if (absent(value)) return list;
    if (value->kind() != json::Value::Kind::Array) {
        return fail("invalid type: " + value->describe() + ", expected a sequence");
    }
    for (const json::Value& element : value->elements()) {
        ZINTH_TRY_ASSIGN(const auto members, record_members(element, "ProbeSideData", {"rotation"}));
        ZINTH_TRY_ASSIGN(auto rotation, optional_number(members[0]));
        // An element whose rotation is missing or null still yields an entry; turns_sideways skips
        // it.
        list.push_back(ProbeSideData{rotation});
    }
    return list;
}

Result<ProbeStream> read_stream(const json::Value& value) {
    ZINTH_TRY_ASSIGN(const auto members,
                     record_members(value, "ProbeStream",
                                    {"codec_name", "width", "height", "avg_frame_rate", "duration",
                                     "sample_aspect_ratio", "disposition", "tags", "side_data_list"}));
    ProbeStream stream;
    ZINTH_TRY_ASSIGN(stream.codec_name, optional_text(members[0]));
    ZINTH_TRY_ASSIGN(stream.width, optional_u32(members[1]));
    ZINTH_TRY_ASSIGN(stream.height, optional_u32(members[2]));
    ZINTH_TRY_ASSIGN(stream.avg_frame_rate, optional_text(members[3]));
    ZINTH_TRY_ASSIGN(stream.duration, optional_text(members[4]));
    ZINTH_TRY_ASSIGN(stream.sample_aspect_ratio, optional_text(members[5]));
    ZINTH_TRY_ASSIGN(stream.disposition, read_disposition(members[6]));
    ZINTH_TRY_ASSIGN(stream.tags, read_tags(members[7]));
    ZINTH_TRY_ASSIGN(stream.side_data_list, read_side_data(members[8]));
    return stream;
}

bool is_attached_picture(const ProbeStream& stream) {
    // Set when the disposition is present and the value is nonzero; a missing disposition, a
    // missing value or 0 all count as not set.
    return stream.disposition && stream.disposition->attached_pic.value_or(0) != 0;
}

bool is_default(const ProbeStream& stream) {
    return stream.disposition && stream.disposition->default_stream.value_or(0) != 0;
}

std::uint64_t stored_area(const ProbeStream& stream) {
    // Widened before multiplying, since two unvalidated u32 sides can overflow 32 bits; their
    // product always fits in 64.
    return std::uint64_t{stream.width.value_or(0)} * stream.height.value_or(0);
}

// A quarter or three quarters of a turn: ffmpeg turns such frames upright, swapping the sides.
// Other angles keep the frame's size.
bool turns_sideways(const ProbeStream& stream) {
    for (const ProbeSideData& side_data : stream.side_data_list) {
        if (!side_data.rotation) continue;
        // The sign and whole half-turns are dropped: -90 and 270 both give 90, and 180 gives 0.
        const double turn = std::fmod(std::fabs(*side_data.rotation), 180.0);
        // Only the first entry with a rotation decides; later entries are not looked at. Within
        // one degree of 90 counts, so 89.5 turns sideways.
        return std::fabs(turn - 90.0) < 1.0;
    }
    return false;
}

// "{num}:{den}" with both above zero; none for "0:1" (unknown) and anything unreadable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_ratio(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint64_t num = 0, den = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign or space, and both ends are checked to be exact, so "16:9x",
    // "+16:9" and "16:" all give none.
    auto [num_end, num_ec] = std::from_chars(text.data(), text.data() + colon, num);
    auto [den_end, den_ec] = std::from_chars(text.data() + colon + 1, end, den);
    if (num_ec != std::errc() || num_end != text.data() + colon || den_ec != std::errc() || den_end != end ||
        num == 0 || den == 0) {
        return std::nullopt;
    }
    return std::pair{num, den};
}

// The stored width as shown with square pixels: scaled by the sample aspect ratio and rounded
// to an even number, as players do; unchanged for square or unknown pixels.
std::uint32_t square_pixel_width(const ProbeStream& stream) {
    const std::uint32_t width = *stream.width;
    auto ratio = stream.sample_aspect_ratio ? parse_ratio(*stream.sample_aspect_ratio) : std::nullopt;
    if (!ratio || ratio->first == ratio->second) return width;
    // Halving, rounding and doubling gives the nearest even width: 720 at 64:45 gives 720·64/45 =
    // 1024, and 720 at 8:9 gives 640.
    const double shown = 2.0 * std::round(static_cast<double>(width) * static_cast<double>(ratio->first) /
                                          static_cast<double>(ratio->second) / 2.0);
    // The clamp keeps the cast in range; an oversize result is then rejected by the second
    // validate_dimensions.
    return static_cast<std::uint32_t>(std::clamp(shown, 2.0, 4294967294.0));
}

std::string path_text(const std::filesystem::path& path) {
    return unicode::lossy_utf8(path.native());
}

}  // namespace

Result<ProbeOutput> read_probe_output(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return fail(document.error().what());
    ZINTH_TRY_ASSIGN(const auto members, record_members(*document, "ProbeOutput", {"streams", "format"}));
    const json::Value* streams = members[0];
    // A member that is missing fails here; a null one fails the type check next, as a non-array.
    if (streams == nullptr) return fail("missing field `streams`");
    if (streams->kind() != json::Value::Kind::Array) {
        return fail("invalid type: " + streams->describe() + ", expected a sequence");
    }
    ProbeOutput output;
    for (const json::Value& element : streams->elements()) {
        ZINTH_TRY_ASSIGN(ProbeStream stream, read_stream(element));
        output.streams.push_back(std::move(stream));
    }
    // A missing or null format leaves output.format empty, so no container duration is offered.
    if (const json::Value* format = members[1]; !absent(format)) {
        ZINTH_TRY_ASSIGN(const auto format_members, record_members(*format, "ProbeFormat", {"duration"}));
        ZINTH_TRY_ASSIGN(auto duration, optional_text(format_members[0]));
        output.format = ProbeFormat{std::move(duration)};
    }
    return output;
}

std::optional<float> parse_f32(std::string_view text) {
    if (!is_decimal_float(text)) return std::nullopt;
    // Copied to get a terminating NUL, which strtof needs and the view need not have.
    std::string copy(text);
    return std::strtof(copy.c_str(), nullptr);
}

std::optional<double> parse_f64(std::string_view text) {
    if (!is_decimal_float(text)) return std::nullopt;
    std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

std::optional<float> parse_rate(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto numerator = parse_f32(text.substr(0, slash));
    auto denominator = parse_f32(text.substr(slash + 1));
    if (!numerator || !denominator) return std::nullopt;
    // Written as a negation so that a NaN denominator is refused along with zero and negatives;
    // "30000/1001" gives about 29.97.
    if (!(*denominator > 0.0f)) return std::nullopt;
    return *numerator / *denominator;
}

Result<void> validate_dimensions(std::uint32_t width, std::uint32_t height) {
    if (width >= 1 && width <= 8192 && height >= 1 && height <= 8192) return ok();
    return fail("unsupported video dimensions " + std::to_string(width) + "x" +
                std::to_string(height));
}

Result<VideoStream> choose_video_stream(const ProbeOutput& output) {
    std::optional<std::size_t> chosen;
    bool chosen_default = false;
    // Cover art is skipped. A default stream replaces a chosen stream that is not default. Among
    // streams of equal marking, only a strictly larger stored area replaces the choice, so the
    // first of equals stays. With streams [cover, 640x360, 1920x1080 default, 3840x2160], index 2
    // wins.
    for (std::size_t i = 0; i < output.streams.size(); ++i) {
        const ProbeStream& candidate = output.streams[i];
        if (is_attached_picture(candidate)) continue;
        const bool marked = is_default(candidate);
        if (!chosen || (marked && !chosen_default) ||
            (marked == chosen_default && stored_area(candidate) > stored_area(output.streams[*chosen]))) {
            chosen = i;
            chosen_default = marked;
        }
    }
    if (!chosen) return fail("media has no video stream");
    const ProbeStream& stream = output.streams[*chosen];
    if (!stream.width) return fail("video width missing");
    if (!stream.height) return fail("video height missing");
    // The stored size is checked before the display size is derived; the derived one is checked
    // again after scaling and rotation.
    ZINTH_TRY(validate_dimensions(*stream.width, *stream.height));

    VideoStream shown;
    shown.position = *chosen;
    shown.width = square_pixel_width(stream);
    shown.height = *stream.height;
    // A quarter turn swaps the sides, so 1920x1080 turned 90 degrees shows as 1080x1920.
    if (turns_sideways(stream)) std::swap(shown.width, shown.height);
    ZINTH_TRY(validate_dimensions(shown.width, shown.height));
    // A missing alpha_mode compares unequal to "1", so only tagged VP8/VP9 streams get a libvpx
    // decoder.
    if (stream.tags && stream.tags->alpha_mode == "1") {
        if (stream.codec_name == "vp9") shown.decoder = "libvpx-vp9";
        if (stream.codec_name == "vp8") shown.decoder = "libvpx";
    }
    return shown;
}

Result<protocol::MediaClip> clip_from_probe_json(std::string_view json,
                                                 const std::filesystem::path& path,
                                                 const std::string& id, const std::string& name) {
    ZINTH_TRY_ASSIGN_CONTEXT(const ProbeOutput output, read_probe_output(json), "parse ffprobe JSON");
    ZINTH_TRY_ASSIGN(const VideoStream shown, choose_video_stream(output));
    // The position indexes output.streams directly, because the answer holds video streams alone.
    const ProbeStream& stream = output.streams[shown.position];

    // A stream duration that is present wins even when unreadable; the container's is the
    // fall-back only for a stream without one.
    const std::optional<std::string>* duration_text = &stream.duration;
    // The container's duration is used only when the stream has no duration member, not when it
    // has one that cannot be read.
    if (!stream.duration && output.format) duration_text = &output.format->duration;
    double duration = 0.0;
    if (*duration_text) {
        auto value = parse_f64(**duration_text);
        // Unreadable, infinite, NaN and negative values leave 0; "12.5" gives 12.5.
        if (value && std::isfinite(*value) && !(*value < 0.0)) duration = *value;
    }

    float fps = 0.0f;
    if (stream.avg_frame_rate) {
        auto rate = parse_rate(*stream.avg_frame_rate);
        // Rates outside (0, 1000] are taken as unknown and left at 0.
        if (rate && *rate > 0.0f && *rate <= 1000.0f) fps = *rate;
    }

    protocol::MediaClip clip;
    clip.id = id;
    clip.name = name;
    clip.path = path_text(path);
    clip.width = shown.width;
    clip.height = shown.height;
    clip.duration_seconds = duration;
    clip.fps = fps;
    // A stream without a codec name is reported as "unknown".
    clip.codec = stream.codec_name.value_or("unknown");
    clip.thumbnail_url = thumbnail_url(id);
    return clip;
}

child::Command ffprobe_command(const std::filesystem::path& path) {
    // "-v error" keeps standard error to real errors, whose first line becomes a rejection's
    // reason.
    child::Command command{"ffprobe", {"-v", "error"}, child::Stream::Pipe, child::Stream::Pipe};
    const std::vector<std::string> restrictions = input_restrictions();
    // The restrictions go before the stream selection and the path, which stays the last argument.
    command.args.insert(command.args.end(), restrictions.begin(), restrictions.end());
    // Every video stream, so that the one a player picks can be chosen among them.
    command.args.insert(command.args.end(),
                        {"-select_streams", "v", "-show_entries",
                         "stream=codec_name,width,height,avg_frame_rate,duration,sample_aspect_ratio"
                         ":stream_disposition=default,attached_pic:stream_tags=alpha_mode"
                         ":stream_side_data=rotation:format=duration",
                         "-of", "json", child::path_argument(path)});
    return command;
}

Result<ProbeAnswer> ask_ffprobe(const std::filesystem::path& path, const std::string& name,
                                std::chrono::milliseconds deadline, const std::stop_token& stop) {
    // The same argument text the command ends with, given to first_error_line together with
    // standard error.
    const std::string input = child::path_argument(path);
    const child::Command command = ffprobe_command(path);
    ZINTH_TRY_ASSIGN_CONTEXT(child::Output output, child::run(command, deadline, stop),
                             "run ffprobe for " + path_text(path));
    const child::ExitStatus& status = output.status;
    // A stop and a timeout are returned as errors, not as a ProbeAnswer, so they say nothing about
    // the file's content.
    if (status.stopped) return fail("ffprobe stopped for " + name);
    if (status.timed_out) {
        return fail("ffprobe rejected " + name + ": " + no_answer_within(deadline));
    }
    // On success the whole standard output is the answer, not yet checked as JSON;
    // clip_from_probe_json checks it later.
    if (status.success()) return ProbeAnswer{true, std::move(output.out)};
    std::string reason = first_error_line(output.err, input);
    if (reason.empty())
        reason = status.exited ? "exit status " + std::to_string(status.code) : "ended by signal " + std::to_string(status.signal);
    return ProbeAnswer{false, "ffprobe rejected " + name + ": " + unicode::lossy_utf8(reason)};
}

Result<protocol::MediaClip> clip_from_answer(const ProbeAnswer& answer, const std::filesystem::path& path,
                                             const std::string& id, const std::string& name) {
    // A rejection's text already reads "ffprobe rejected {name}: ..." and is passed on unchanged.
    if (!answer.accepted) return fail(answer.text);
    return clip_from_probe_json(answer.text, path, id, name);
}

Result<protocol::MediaClip> probe(const std::filesystem::path& path, const std::string& id,
                                  const std::string& name, std::chrono::milliseconds deadline) {
    ZINTH_TRY_ASSIGN(const ProbeAnswer answer, ask_ffprobe(path, name, deadline));
    return clip_from_answer(answer, path, id, name);
}

std::size_t chosen_stream(const ProbeAnswer& answer) {
    // Gives 0 for a rejection, unreadable JSON or an answer with no usable stream, as well as for
    // a real first stream.
    if (!answer.accepted) return 0;
    auto output = read_probe_output(answer.text);
    if (!output) return 0;
    auto stream = choose_video_stream(*output);
    return stream ? stream->position : 0;
}

}  // namespace zinth::engine::media
