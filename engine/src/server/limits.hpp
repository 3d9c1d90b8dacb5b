#pragma once

#include <chrono>

namespace zinth::engine::server {

// A connection that has not sent a whole request header within this time of its start, or of
// its previous answer when kept alive, is closed: slow clients must not hold descriptors for
// ever. A WebSocket session, once upgraded, has no deadline.
inline constexpr std::chrono::seconds DEFAULT_HEADER_TIMEOUT{30};

// Tests shorten it; header reads started afterwards use the new time.
void set_header_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds header_timeout();

}  // namespace zinth::engine::server
