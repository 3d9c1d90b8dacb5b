#pragma once

// The control-surface protocol: ClientMessage (control surface to engine) and ServerMessage
// (engine to control surfaces), one JSON object per WebSocket text frame, tagged by "type".

#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "zinth/protocol/commands.hpp"
#include "zinth/protocol/control_state.hpp"
#include "zinth/protocol/json.hpp"
#include "zinth/protocol/metrics.hpp"

namespace zinth::protocol {

namespace message {

// Apply this command to the control state, with persistence.
struct Command {
    static constexpr std::string_view tag = "command";
    static constexpr std::string_view variant_name = "ClientMessage::Command";
    ControlCommand command;

    static constexpr auto fields() { return std::tuple{Field{"command", &Command::command}}; }
    bool operator==(const Command&) const = default;
};

// Send me a "snapshot" message.
struct RequestSnapshot {
    static constexpr std::string_view tag = "request_snapshot";
    static constexpr std::string_view variant_name = "ClientMessage::RequestSnapshot";

    static constexpr auto fields() { return std::tuple{}; }
    bool operator==(const RequestSnapshot&) const = default;
};

struct Snapshot {
    static constexpr std::string_view tag = "snapshot";
    ControlState controls;
    EngineMetrics metrics;
    std::vector<MediaClip> clips;

    static constexpr auto fields() {
        return std::tuple{
            Field{"controls", &Snapshot::controls},
            Field{"metrics", &Snapshot::metrics},
            Field{"clips", &Snapshot::clips},
        };
    }
    bool operator==(const Snapshot&) const = default;
};

struct Controls {
    static constexpr std::string_view tag = "controls";
    ControlState controls;

    static constexpr auto fields() { return std::tuple{Field{"controls", &Controls::controls}}; }
    bool operator==(const Controls&) const = default;
};

struct Metrics {
    static constexpr std::string_view tag = "metrics";
    EngineMetrics metrics;

    static constexpr auto fields() { return std::tuple{Field{"metrics", &Metrics::metrics}}; }
    bool operator==(const Metrics&) const = default;
};

struct Library {
    static constexpr std::string_view tag = "library";
    std::vector<MediaClip> clips;

    static constexpr auto fields() { return std::tuple{Field{"clips", &Library::clips}}; }
    bool operator==(const Library&) const = default;
};

// Tells one session that its text could not be read ("error" on the wire).
struct ErrorNotice {
    static constexpr std::string_view tag = "error";
    std::string message;

    static constexpr auto fields() { return std::tuple{Field{"message", &ErrorNotice::message}}; }
    bool operator==(const ErrorNotice&) const = default;
};

}  // namespace message

using ClientMessageVariant = std::variant<message::Command, message::RequestSnapshot>;

struct ClientMessage : ClientMessageVariant {
    using ClientMessageVariant::ClientMessageVariant;
    using ClientMessageVariant::operator=;
    using Command = message::Command;
    using RequestSnapshot = message::RequestSnapshot;

    const ClientMessageVariant& as_variant() const { return *this; }
};

using ServerMessageVariant = std::variant<message::Snapshot, message::Controls, message::Metrics,
                                          message::Library, message::ErrorNotice>;

struct ServerMessage : ServerMessageVariant {
    using ServerMessageVariant::ServerMessageVariant;
    using ServerMessageVariant::operator=;
    using Snapshot = message::Snapshot;
    using Controls = message::Controls;
    using Metrics = message::Metrics;
    using Library = message::Library;
    using ErrorNotice = message::ErrorNotice;

    const ServerMessageVariant& as_variant() const { return *this; }
};

// Reads the whole text of one WebSocket text frame. The "command" member is read by the
// ControlCommand rules; nothing of a message that fails to read is returned.
json::Result<ClientMessage> read_client_message(std::string_view text);

// A command from a parsed value (tag by name or by variant index, members in any order, or the
// array form [tag, members...]), or from a whole JSON text.
json::Result<ControlCommand> read_control_command(const json::Value& value);
json::Result<ControlCommand> read_control_command(std::string_view text);

// Compact JSON ("type" first, then the variant's members). Writing cannot fail.
std::string to_json(const ServerMessage& message);
std::string to_json(const ControlState& state);
std::string to_json(const EngineMetrics& metrics);
std::string to_json(const MediaClip& clip);

// The same forms into a writer, to embed a record in a larger document.
void write_json(json::Writer& writer, const ServerMessage& message);
void write_json(json::Writer& writer, const ControlState& state);
void write_json(json::Writer& writer, const EngineMetrics& metrics);
void write_json(json::Writer& writer, const MediaClip& clip);

}  // namespace zinth::protocol
