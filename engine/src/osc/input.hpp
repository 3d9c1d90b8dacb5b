#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "osc/packet.hpp"
#include "state/shared_state.hpp"
#include "zinth/protocol/metrics.hpp"

// OSC input: one UDP socket whose messages to twelve "/zinth/..." addresses become control
// commands, applied with persistence like a control surface's. Nothing is ever sent back.
namespace zinth::engine::osc {

inline constexpr std::string_view DEFAULT_BIND = "127.0.0.1:9000";
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 1536;

// Starts the detached thread "zinth-osc-input" running run(). Fails only when the thread cannot
// be created; the caller reports that as "spawn OSC input thread".
Result<void> spawn(state::SharedState shared);

// ZINTH_OSC_BIND, or "127.0.0.1:9000" when it is unset or not valid UTF-8.
std::string configured_bind();

// The thread's body: listen(shared, configured_bind()).
void run(state::SharedState shared);

// Binds a UDP socket to `bind` and applies every datagram it receives, forever. Returns only when
// the socket cannot be bound, after logging it and publishing the OSC input as unavailable.
void listen(const state::SharedState& shared, const std::string& bind);

// Applies one decoded packet: every message counts in `metrics`; each message of a known address
// with usable arguments is applied with persistence and followed by a publication of `metrics`.
void apply_packet(const state::SharedState& shared, const Packet& packet, protocol::OscMetrics& metrics);

}  // namespace zinth::engine::osc
