#include "media/probe.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/child_process.hpp"
#include "core/unicode.hpp"
#include "media/thumbnail.hpp"
#include "zinth/protocol/json.hpp"

namespace zinth::engine::media {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::string_view rest = text.substr(i);
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
        equals_ignoring_case(rest, "nan")) {
        return true;
    }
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
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

namespace json = protocol::json;

// The members of one record, read from an object (unknown members ignored, a repeated one an
// error) or from its array form (exactly one element per member, in order).
Result<std::vector<const json::Value*>> record_members(const json::Value& value,
                                                        std::string_view record,
                                                        std::initializer_list<std::string_view> names) {
    std::vector<const json::Value*> found(names.size(), nullptr);
    if (value.kind() == json::Value::Kind::Array) {
        const auto& elements = value.elements();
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
        if (value->as_unsigned() <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(value->as_unsigned());
        return fail("invalid value: " + value->describe() + ", expected u32");
    }
    if (value->kind() == json::Value::Kind::Signed) {
        return fail("invalid value: " + value->describe() + ", expected u32");
    }
    return fail("invalid type: " + value->describe() + ", expected u32");
}

Result<ProbeStream> read_stream(const json::Value& value) {
    ZINTH_TRY_ASSIGN(const auto members,
                     record_members(value, "ProbeStream", {"codec_name", "width", "height", "avg_frame_rate", "duration"}));
    ProbeStream stream;
    ZINTH_TRY_ASSIGN(stream.codec_name, optional_text(members[0]));
    ZINTH_TRY_ASSIGN(stream.width, optional_u32(members[1]));
    ZINTH_TRY_ASSIGN(stream.height, optional_u32(members[2]));
    ZINTH_TRY_ASSIGN(stream.avg_frame_rate, optional_text(members[3]));
    ZINTH_TRY_ASSIGN(stream.duration, optional_text(members[4]));
    return stream;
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
    if (streams == nullptr) return fail("missing field `streams`");
    if (streams->kind() != json::Value::Kind::Array) {
        return fail("invalid type: " + streams->describe() + ", expected a sequence");
    }
    ProbeOutput output;
    for (const json::Value& element : streams->elements()) {
        ZINTH_TRY_ASSIGN(ProbeStream stream, read_stream(element));
        output.streams.push_back(std::move(stream));
    }
    if (const json::Value* format = members[1]; !absent(format)) {
        ZINTH_TRY_ASSIGN(const auto format_members, record_members(*format, "ProbeFormat", {"duration"}));
        ZINTH_TRY_ASSIGN(auto duration, optional_text(format_members[0]));
        output.format = ProbeFormat{std::move(duration)};
    }
    return output;
}

std::optional<float> parse_f32(std::string_view text) {
    if (!is_decimal_float(text)) return std::nullopt;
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
    if (!(*denominator > 0.0f)) return std::nullopt;
    return *numerator / *denominator;
}

Result<void> validate_dimensions(std::uint32_t width, std::uint32_t height) {
    if (width >= 1 && width <= 8192 && height >= 1 && height <= 8192) return ok();
    return fail("unsupported video dimensions " + std::to_string(width) + "x" +
                std::to_string(height));
}

Result<protocol::MediaClip> clip_from_probe_json(std::string_view json,
                                                 const std::filesystem::path& path,
                                                 const std::string& id, const std::string& name) {
    ZINTH_TRY_ASSIGN_CONTEXT(const ProbeOutput output, read_probe_output(json), "parse ffprobe JSON");
    if (output.streams.empty()) return fail("media has no video stream");
    const ProbeStream& stream = output.streams.front();
    if (!stream.width) return fail("video width missing");
    if (!stream.height) return fail("video height missing");
    ZINTH_TRY(validate_dimensions(*stream.width, *stream.height));

    // A stream duration that is present wins even when unreadable; the container's is the
    // fall-back only for a stream without one.
    const std::optional<std::string>* duration_text = &stream.duration;
    if (!stream.duration && output.format) duration_text = &output.format->duration;
    double duration = 0.0;
    if (*duration_text) {
        auto value = parse_f64(**duration_text);
        if (value && std::isfinite(*value) && !(*value < 0.0)) duration = *value;
    }

    float fps = 0.0f;
    if (stream.avg_frame_rate) {
        auto rate = parse_rate(*stream.avg_frame_rate);
        if (rate && *rate > 0.0f && *rate <= 1000.0f) fps = *rate;
    }

    protocol::MediaClip clip;
    clip.id = id;
    clip.name = name;
    clip.path = path_text(path);
    clip.width = *stream.width;
    clip.height = *stream.height;
    clip.duration_seconds = duration;
    clip.fps = fps;
    clip.codec = stream.codec_name.value_or("unknown");
    clip.thumbnail_url = thumbnail_url(id);
    return clip;
}

Result<ProbeAnswer> ask_ffprobe(const std::filesystem::path& path, const std::string& name,
                                std::chrono::milliseconds deadline) {
    const std::string input = child::path_argument(path);
    child::Command command{"ffprobe", {"-v", "error"}, child::Stream::Pipe, child::Stream::Pipe};
    const std::vector<std::string> restrictions = input_restrictions();
    command.args.insert(command.args.end(), restrictions.begin(), restrictions.end());
    command.args.insert(command.args.end(),
                        {"-select_streams", "v:0", "-show_entries",
                         "stream=codec_name,width,height,avg_frame_rate,duration:format=duration", "-of", "json", input});
    ZINTH_TRY_ASSIGN_CONTEXT(child::Output output, child::run(command, deadline), "run ffprobe for " + path_text(path));
    const child::ExitStatus& status = output.status;
    if (status.timed_out) {
        return fail("ffprobe rejected " + name + ": " + no_answer_within(deadline));
    }
    if (status.success()) return ProbeAnswer{true, std::move(output.out)};
    std::string reason = first_error_line(output.err, input);
    if (reason.empty())
        reason = status.exited ? "exit status " + std::to_string(status.code) : "ended by signal " + std::to_string(status.signal);
    return ProbeAnswer{false, "ffprobe rejected " + name + ": " + unicode::lossy_utf8(reason)};
}

Result<protocol::MediaClip> clip_from_answer(const ProbeAnswer& answer, const std::filesystem::path& path,
                                             const std::string& id, const std::string& name) {
    if (!answer.accepted) return fail(answer.text);
    return clip_from_probe_json(answer.text, path, id, name);
}

Result<protocol::MediaClip> probe(const std::filesystem::path& path, const std::string& id,
                                  const std::string& name, std::chrono::milliseconds deadline) {
    ZINTH_TRY_ASSIGN(const ProbeAnswer answer, ask_ffprobe(path, name, deadline));
    return clip_from_answer(answer, path, id, name);
}

}  // namespace zinth::engine::media
