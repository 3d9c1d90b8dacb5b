#pragma once

#include <string>
#include <string_view>

#include "core/broadcast.hpp"
#include "core/error.hpp"
#include "server/server.hpp"
#include "zinth/protocol/messages.hpp"

// The control session's side of the protocol, kept apart from the socket code.
namespace zinth::engine::server {

using protocol::ClientMessage;
using protocol::ServerMessage;

// The message, or an error whose text is the reader's.
Result<ClientMessage> read_client_message(std::string_view text);

bool is_snapshot_request(const ClientMessage& message);

// Applies the message's command with persistence; the state's broadcast carries the result.
void apply_client_command(const SharedState& state, ClientMessage message);

// {"type":"error","message":"invalid message: {reader_error}"}
broadcast::Message<ServerMessage> invalid_message(std::string_view reader_error);

// The shared "snapshot" message of SharedState::snapshot().
broadcast::Message<ServerMessage> snapshot_message(ServerMessage::Snapshot snapshot);

// Compact JSON.
std::string write_server_message(const ServerMessage& message);

}  // namespace zinth::engine::server
