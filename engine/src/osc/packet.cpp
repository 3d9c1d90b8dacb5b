/*
 * Decodes an OSC datagram into a Packet and maps a decoded message to a control command. decode
 * enters read_packet, which tells a bundle from a message by its leading tag and recurses through
 * read_bundle for nested bundles up to a fixed depth. read_message reads the address, the type
 * tags and each argument through a Reader that checks every read against the datagram's end.
 * command_for then looks the address up in ROUTES, whose converters read the leading arguments
 * with number_arg, bool_arg or color_arg.
 */
#include "osc/packet.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "core/unicode.hpp"

namespace zinth::engine::osc {

namespace {

using protocol::ControlCommand;

// Reads OSC 1.0 framing with a bounds check on every step. (oscpack's reader was the first
// choice, but it reads past the datagram on some malformed packets.)
class Reader {
public:
    // The Reader does not own the bytes: they, and every string_view and span it returns, must
    // outlive their use.
    explicit Reader(std::span<const char> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }

    // A string ends at its first NUL and is padded with NULs to a multiple of 4, the terminator
    // included: "abc" takes 4 bytes and "abcd" takes 8.
    Result<std::string_view> string() {
        const std::span<const char> rest = bytes_.subspan(pos_);
        const auto nul = std::find(rest.begin(), rest.end(), '\0');
        if (nul == rest.end()) return fail("unterminated OSC string");
        const auto length = static_cast<std::size_t>(nul - rest.begin());
        const std::size_t padded = (length + 4) & ~std::size_t{3};
        // The padding bytes after the NUL are stepped over without checking their value.
        if (padded > rest.size()) return fail("OSC string padding runs past the packet");
        pos_ += padded;
        const std::string_view text(rest.data(), length);
        if (!unicode::is_valid_utf8(text)) return fail("OSC string is not valid UTF-8");
        return text;
    }

    // `what` names the field in the error, such as "blob runs past the packet".
    Result<std::span<const char>> take(std::size_t n, const char* what) {
        if (n > remaining()) return fail(std::string(what) + " runs past the packet");
        const auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    Result<std::uint32_t> u32(const char* what) {
        ZINTH_TRY_ASSIGN(const auto bytes, take(4, what));
        return big_endian<std::uint32_t>(bytes);
    }

    Result<std::uint64_t> u64(const char* what) {
        ZINTH_TRY_ASSIGN(const auto bytes, take(8, what));
        return big_endian<std::uint64_t>(bytes);
    }

private:
    // Assembles the bytes most significant first: 00 00 01 2C gives 300.
    template <class T>
    static T big_endian(std::span<const char> b) {
        T value = 0;
        // Each char is cast to unsigned so that a byte such as 0xFF adds 255 instead of a
        // sign-extended value.
        for (char c : b) value = static_cast<T>((value << 8) | static_cast<unsigned char>(c));
        return value;
    }

    std::span<const char> bytes_;
    std::size_t pos_ = 0;
};

// The explicit length 8 keeps the trailing NUL in the tag; a view built from the literal alone
// would stop before it.
constexpr std::string_view BUNDLE_TAG{"#bundle\0", 8};

// Bundles in bundles recurse; a fixed bound keeps a crafted datagram from exhausting the stack
// (no sender needs more than a few levels).
constexpr int MAX_BUNDLE_DEPTH = 32;

bool is_bundle(std::span<const char> bytes) {
    return bytes.size() >= BUNDLE_TAG.size() && std::string_view(bytes.data(), BUNDLE_TAG.size()) == BUNDLE_TAG;
}

// Skips the payload of one argument of a kind the engine does not read.
Result<void> skip_payload(Reader& reader, char tag) {
    // Payload sizes follow OSC 1.0: 4 bytes for c, r and m, 8 for t, a padded string for s and S,
    // a size then padded data for b, and none for N and I.
    switch (tag) {
        case 'c':
        case 'r':
        case 'm':
            ZINTH_TRY(reader.take(4, "argument"));
            return ok();
        case 't':
            ZINTH_TRY(reader.take(8, "argument"));
            return ok();
        case 's':
        case 'S':
            ZINTH_TRY(reader.string());
            return ok();
        case 'b': {
            ZINTH_TRY_ASSIGN(const std::uint32_t size, reader.u32("blob size"));
            // OSC gives the blob size as a signed 32-bit value, so anything above 0x7fffffff would
            // be negative.
            if (size > 0x7fffffffu) return fail("negative blob size");
            // The data is padded to a multiple of 4: a 5-byte blob takes 8 bytes after its size.
            ZINTH_TRY(reader.take((std::size_t{size} + 3) & ~std::size_t{3}, "blob"));
            return ok();
        }
        case 'N':
        case 'I':
            return ok();
        default:
            return fail(std::string("unknown OSC type tag '") + tag + "'");
    }
}

// The raw bits are reinterpreted, not converted: 0x3F800000 read for 'f' gives 1.0f.
template <class T, class Raw>
Result<Argument> from_bits(Result<Raw> raw) {
    ZINTH_TRY_ASSIGN(const Raw bits, std::move(raw));
    return Argument(std::in_place_type<T>, std::bit_cast<T>(bits));
}

Result<Message> read_message(std::span<const char> bytes) {
    Reader reader(bytes);
    ZINTH_TRY_ASSIGN(const std::string_view address, reader.string());
    Message message;
    message.address = std::string(address);
    // Type tags may be missing in packets from old senders: no arguments then.
    if (reader.at_end()) return message;
    ZINTH_TRY_ASSIGN(const std::string_view tags, reader.string());
    // The leading comma is required; the remaining tags are read one by one.
    if (tags.empty() || tags.front() != ',') return fail("type tags must start with ','");

    // Counts the open '[' so that values inside an array are read for their bytes but dropped.
    int array_depth = 0;
    for (const char tag : tags.substr(1)) {
        // An array, with everything in it, is one argument the engine cannot use.
        if (tag == '[') {
            // Only the outermost '[' adds a placeholder; nested ones just deepen the count.
            if (array_depth++ == 0) message.arguments.emplace_back(OtherArgument{});
            continue;
        }
        if (tag == ']') {
            // The post-decrement compares the depth before it falls, so a ']' with nothing open
            // fails.
            if (array_depth-- == 0) return fail("unbalanced ']' in type tags");
            continue;
        }
        // Starts as a placeholder so that a tag handled by skip_payload, such as "s", still counts
        // as one argument.
        Result<Argument> value = OtherArgument{};
        switch (tag) {
            case 'i': value = from_bits<std::int32_t>(reader.u32("argument")); break;
            case 'f': value = from_bits<float>(reader.u32("argument")); break;
            case 'h': value = from_bits<std::int64_t>(reader.u64("argument")); break;
            case 'd': value = from_bits<double>(reader.u64("argument")); break;
            case 'T': value = Argument(std::in_place_type<bool>, true); break;
            case 'F': value = Argument(std::in_place_type<bool>, false); break;
            default:
                // skip_payload fails for an unknown tag, which fails the whole message.
                ZINTH_TRY(skip_payload(reader, tag));
        }
        ZINTH_TRY_ASSIGN(Argument argument, std::move(value));
        // Arguments inside an array are dropped; the array counts once, through its placeholder.
        if (array_depth == 0) message.arguments.push_back(std::move(argument));
    }
    // An array still open after the last tag fails the message.
    if (array_depth != 0) return fail("unterminated array in type tags");
    // Bytes after the last argument are ignored.
    return message;
}

// Declared ahead so that read_bundle and read_packet can call each other.
Result<Packet> read_packet(std::span<const char> bytes, int depth);

// `depth`: the bundles around this one, itself included.
Result<Bundle> read_bundle(std::span<const char> bytes, int depth) {
    // The depth is checked before any byte is read.
    if (depth > MAX_BUNDLE_DEPTH) return fail("OSC bundles nested deeper than " + std::to_string(MAX_BUNDLE_DEPTH) + " levels");
    Reader reader(bytes);
    // is_bundle has already matched these 8 bytes, so this only steps over them.
    if (!reader.take(BUNDLE_TAG.size(), "bundle tag")) return fail("bundle tag runs past the packet");
    Bundle bundle;
    // The time tag is kept in the Bundle, though apply_packet does not use it.
    ZINTH_TRY_ASSIGN(bundle.time_tag, reader.u64("bundle time tag"));
    while (!reader.at_end()) {
        ZINTH_TRY_ASSIGN(const std::uint32_t size, reader.u32("bundle element size"));
        // Each element is prefixed by its size, which must be a positive multiple of 4 and fit in
        // what remains; the element is then decoded from exactly those bytes.
        if (size == 0 || size % 4 != 0) return fail("bundle element size must be a positive multiple of 4");
        ZINTH_TRY_ASSIGN(const auto element, reader.take(size, "bundle element"));
        // The same depth is passed on, and read_packet adds one only when the element is itself a
        // bundle.
        ZINTH_TRY_ASSIGN(Packet packet, read_packet(element, depth));
        bundle.elements.push_back(std::move(packet));
    }
    return bundle;
}

// `depth`: the bundles around the packet.
Result<Packet> read_packet(std::span<const char> bytes, int depth) {
    // An empty datagram, or an empty bundle element, is rejected.
    if (bytes.empty()) return fail("empty OSC packet");
    if (is_bundle(bytes)) {
        // decode starts at 0, so the outermost bundle is depth 1 and a bundle nested 32 deep is
        // the deepest accepted.
        ZINTH_TRY_ASSIGN(Bundle bundle, read_bundle(bytes, depth + 1));
        return Packet{std::move(bundle)};
    }
    ZINTH_TRY_ASSIGN(Message message, read_message(bytes));
    return Packet{std::move(message)};
}

// Integers, floats and doubles become a float; bools and every other kind give none, as does a NaN
// or infinite result.
std::optional<float> as_number(const Argument& arg) {
    float value = 0.0f;
    if (const auto* i = std::get_if<std::int32_t>(&arg)) value = static_cast<float>(*i);
    else if (const auto* f = std::get_if<float>(&arg)) value = *f;
    else if (const auto* h = std::get_if<std::int64_t>(&arg)) value = static_cast<float>(*h);
    else if (const auto* d = std::get_if<double>(&arg)) {
        // From the midpoint between the largest f32 and 2^128 on, a double rounds to infinity;
        // converting it is undefined, so it is turned away here.
        if (std::fabs(*d) >= 0x1.ffffffp127) return std::nullopt;
        value = static_cast<float>(*d);
    }
    else return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// A command whose one member is what the argument rule reads.
template <class Command, auto rule>
std::optional<ControlCommand> converted(const Message& message) {
    // A converter that finds no usable value gives none, and the message is then only counted.
    if (auto value = rule(message.arguments)) return ControlCommand(Command{*value});
    return std::nullopt;
}

// A true or positive first argument selects the audio clock; false, zero or a negative number the
// internal one.
std::optional<ControlCommand> clock_command(const Message& message) {
    if (auto audio = bool_arg(message.arguments)) {
        return ControlCommand(ControlCommand::SetClockSource{*audio ? protocol::ClockSource::Audio
                                                                    : protocol::ClockSource::Internal});
    }
    return std::nullopt;
}

// Any arguments are ignored, so a bare "/zinth/reset" resets.
std::optional<ControlCommand> reset_command(const Message&) { return ControlCommand(ControlCommand::Reset{}); }

struct Route {
    std::string_view address;
    std::optional<ControlCommand> (*convert)(const Message&);
};

// Addresses match exactly and case-sensitively, and the first match wins.
constexpr std::array<Route, 12> ROUTES = {{
    {"/zinth/bpm", converted<ControlCommand::SetBpm, number_arg>},
    {"/zinth/play", converted<ControlCommand::SetPlaying, bool_arg>},
    {"/zinth/demo", converted<ControlCommand::SetDemoMode, bool_arg>},
    {"/zinth/speed", converted<ControlCommand::SetSpeed, number_arg>},
    {"/zinth/reset", reset_command},
    {"/zinth/color/a", converted<ControlCommand::SetColorA, color_arg>},
    {"/zinth/color/b", converted<ControlCommand::SetColorB, color_arg>},
    {"/zinth/intensity", converted<ControlCommand::SetIntensity, number_arg>},
    {"/zinth/audio/gain", converted<ControlCommand::SetAudioGain, number_arg>},
    {"/zinth/audio/gate", converted<ControlCommand::SetAudioGate, number_arg>},
    {"/zinth/sync/audio", clock_command},
    {"/zinth/crossfader", converted<ControlCommand::SetCrossfader, number_arg>},
}};

}  // namespace

// Depth 0: no bundle surrounds the datagram itself.
Result<Packet> decode(std::span<const char> bytes) { return read_packet(bytes, 0); }

// Only the first argument is read; any further ones are ignored.
std::optional<float> number_arg(std::span<const Argument> arguments) {
    if (arguments.empty()) return std::nullopt;
    return as_number(arguments[0]);
}

// A number counts as true only above zero: 1 and 0.5 give true, 0 and -1 false.
std::optional<bool> bool_arg(std::span<const Argument> arguments) {
    if (arguments.empty()) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&arguments[0])) return *b;
    if (auto value = as_number(arguments[0])) return *value > 0.0f;
    return std::nullopt;
}

// Needs three numeric arguments first: (1, 0.5, 0) gives {1, 0.5, 0}, a string among the first
// three gives none, and a fourth onward is ignored.
std::optional<std::array<float, 3>> color_arg(std::span<const Argument> arguments) {
    if (arguments.size() < 3) return std::nullopt;
    std::array<float, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = as_number(arguments[i]);
        if (!value) return std::nullopt;
        rgb[i] = *value;
    }
    return rgb;
}

// An unknown address gives none, as does a known address whose arguments do not convert.
std::optional<ControlCommand> command_for(const Message& message) {
    for (const Route& route : ROUTES) {
        if (message.address == route.address) return route.convert(message);
    }
    return std::nullopt;
}

}  // namespace zinth::engine::osc
