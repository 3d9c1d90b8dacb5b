#pragma once

#include <string>

#include "zinth/protocol/messages.hpp"

namespace zinth::engine::state {

// A server message as the broadcast channel carries it: the message together with its compact
// JSON, written once when the message is made. Every session sends these same bytes, so a
// broadcast costs one serialisation however many sessions are open.
class ServerEvent : public protocol::ServerMessage {
public:
    // Implicit: every broadcast site hands over a plain ServerMessage.
    ServerEvent(protocol::ServerMessage message);

    const std::string& json() const { return json_; }

private:
    std::string json_;
};

}  // namespace zinth::engine::state
