/*
 * Adapts the protocol library's messages for the control session. Parsing keeps only the reader's
 * error text, commands are applied to the shared state with saved persistence, and outgoing
 * messages are wrapped as shared broadcast messages or written as JSON.
 */
#include "server/session_messages.hpp"

#include <variant>

namespace zinth::engine::server {

Result<ClientMessage> read_client_message(std::string_view text) {
    auto message = protocol::read_client_message(text);
    if (!message) return fail(message.error().what());
    return std::move(*message);
}

bool is_snapshot_request(const ClientMessage& message) {
    return std::holds_alternative<ClientMessage::RequestSnapshot>(message.as_variant());
}

void apply_client_command(const SharedState& state, ClientMessage message) {
    // Any message other than a command, such as a snapshot request, has no effect here.
    if (auto* command = std::get_if<ClientMessage::Command>(&message))
        state.apply_command_with_persistence(std::move(command->command), state::Persistence::Saved);
}

broadcast::Message<ServerMessage> invalid_message(std::string_view reader_error) {
    std::string text = "invalid message: ";
    text += reader_error;
    return std::make_shared<const ServerMessage>(ServerMessage::ErrorNotice{std::move(text)});
}

broadcast::Message<ServerMessage> snapshot_message(ServerMessage::Snapshot snapshot) {
    return std::make_shared<const ServerMessage>(std::move(snapshot));
}

std::string write_server_message(const ServerMessage& message) { return protocol::to_json(message); }

}  // namespace zinth::engine::server
