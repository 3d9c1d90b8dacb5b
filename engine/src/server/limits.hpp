#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// What one client may cost the control server: time, descriptors and memory stay bounded.
namespace zinth::engine::server {

// A connection that has not sent a whole request header within this time of its start, or of
// its previous answer when kept alive, is closed: slow clients must not hold descriptors for
// ever.
inline constexpr std::chrono::seconds DEFAULT_HEADER_TIMEOUT{30};

// A request body being read, an answer being written or a session message being sent that
// makes no progress for this long closes the connection. An idle session that sends nothing
// is not timed out: it only has to take what it is sent.
inline constexpr std::chrono::seconds DEFAULT_PROGRESS_TIMEOUT{30};

// Open connections, sessions included, beyond which a new one is answered 503 and closed, so
// that the engine (the autosave among it) always keeps descriptors of its own.
inline constexpr std::size_t MAX_CONNECTIONS = 512;

// The bytes of client messages announced by their frames and not yet read, over all sessions
// of a server together: past this, a frame is refused as too big, so that many large messages
// at once cannot take the engine's memory.
inline constexpr std::uint64_t UNREAD_BYTES_LIMIT = 256u << 20;

// The limits of one server, fixed when it starts; its connections and sessions read them from
// it, so that servers in one process do not change each other's (tests shorten the deadlines).
struct ServerLimits {
    std::chrono::milliseconds header_timeout = DEFAULT_HEADER_TIMEOUT;
    std::chrono::milliseconds progress_timeout = DEFAULT_PROGRESS_TIMEOUT;
    std::size_t max_connections = MAX_CONNECTIONS;
    std::uint64_t unread_bytes = UNREAD_BYTES_LIMIT;
};

}  // namespace zinth::engine::server
