#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "zinth/protocol/commands.hpp"

// Decoded OSC 1.0 packets and the mapping of their messages onto control commands.
namespace zinth::engine::osc {

// Strings, blobs, time tags, characters, colours, MIDI messages, nil, infinitum and array marks:
// nothing the engine can read a value from.
struct OtherArgument {
    bool operator==(const OtherArgument&) const = default;
};

using Argument = std::variant<std::int32_t, float, std::int64_t, double, bool, OtherArgument>;

struct Message {
    std::string address;
    std::vector<Argument> arguments;
};

struct Packet;

struct Bundle {
    std::uint64_t time_tag = 0;
    std::vector<Packet> elements;
};

struct Packet {
    std::variant<Message, Bundle> content;
};

// Decodes one datagram as an OSC 1.0 packet, nested bundles included (at most 32 levels deep; a
// deeper one is malformed). The whole packet is checked before anything of it is used, so a
// packet that is malformed anywhere yields only the decoder's error.
Result<Packet> decode(std::span<const char> bytes);

// The first argument as a finite f32: 32- and 64-bit integers to the nearest f32, floats and
// doubles rounded to f32; an infinity, a NaN or a double beyond the f32 range gives none.
std::optional<float> number_arg(std::span<const Argument> arguments);

// The first argument as a bool: an OSC boolean as it is, a number (as above) true when above 0.
std::optional<bool> bool_arg(std::span<const Argument> arguments);

// The first three arguments as numbers (as above), unclamped.
std::optional<std::array<float, 3>> color_arg(std::span<const Argument> arguments);

// The command for a message of one of the twelve addresses with usable arguments. Addresses match
// exactly, byte for byte: there is no pattern matching. None here and above is no error: such a
// message is only counted and logged at debug level.
std::optional<protocol::ControlCommand> command_for(const Message& message);

}  // namespace zinth::engine::osc
