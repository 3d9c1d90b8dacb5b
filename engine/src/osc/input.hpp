#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "osc/packet.hpp"
#include "state/shared_state.hpp"
#include "zinth/protocol/metrics.hpp"

// OSC input: one UDP socket whose messages to twelve "/zinth/..." addresses become control
// commands, applied with persistence like a control surface's. Nothing is ever sent back.
namespace zinth::engine::osc {

inline constexpr std::string_view DEFAULT_BIND = "127.0.0.1:9000";
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 1536;

// ZINTH_OSC_BIND, or "127.0.0.1:9000" when it is unset or not valid UTF-8.
std::string configured_bind();

// The thread "zinth-osc-input", listening on one UDP socket until it is stopped or the socket
// cannot be bound. Dropping the handle stops it.
class OscInput {
public:
    // Fails only when the thread cannot be created; the caller reports that as "spawn OSC input
    // thread".
    static Result<OscInput> spawn(state::SharedState shared, std::string bind = configured_bind());

    OscInput(OscInput&& other) noexcept;
    OscInput& operator=(OscInput&&) = delete;
    ~OscInput();

    // The port its socket is bound to, which a bind to port 0 leaves to the system; none when
    // the socket could not be bound or the thread has ended. Waits until the thread has bound
    // the socket or failed to.
    std::optional<std::uint16_t> port() const;

    // Ends the receive loop and joins the thread; datagrams still queued are not read.
    void stop();

    struct Binding;

private:
    OscInput(int stop_fd, std::shared_ptr<Binding> binding, std::jthread thread);

    int stop_fd_ = -1;  // an eventfd: readable once a stop has been requested
    std::shared_ptr<Binding> binding_;
    std::jthread thread_;
};

// Told the bound port once the socket is bound, or none when it cannot be.
using BindReport = std::function<void(std::optional<std::uint16_t>)>;

// Binds a UDP socket to `bind` and applies every datagram it receives until `stop_fd` becomes
// readable (a negative one never does). Returns at once when the socket cannot be bound, after
// logging it and publishing the OSC input as unavailable.
void listen(const state::SharedState& shared, const std::string& bind, int stop_fd = -1,
            const BindReport& bound = {});

// Applies one decoded packet: every message counts in `metrics`; each message of a known address
// with usable arguments is applied with persistence and followed by a publication of `metrics`.
void apply_packet(const state::SharedState& shared, const Packet& packet, protocol::OscMetrics& metrics);

}  // namespace zinth::engine::osc
