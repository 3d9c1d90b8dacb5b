#pragma once

#include <chrono>
#include <cstddef>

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

// Tests shorten these; reads and writes started afterwards use the new time.
void set_header_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds header_timeout();
void set_progress_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds progress_timeout();

}  // namespace zinth::engine::server
