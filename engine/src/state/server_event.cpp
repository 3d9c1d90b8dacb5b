/*
 * Serialises each ServerEvent once; the base class is initialised before json_, so the message is
 * ready.
 */
#include "state/server_event.hpp"

#include <utility>

namespace zinth::engine::state {

ServerEvent::ServerEvent(protocol::ServerMessage message)
    : protocol::ServerMessage(std::move(message)), json_(protocol::to_json(*this)) {}

}  // namespace zinth::engine::state
