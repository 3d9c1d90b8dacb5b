#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "server/limits.hpp"
#include "state/shared_state.hpp"

namespace zinth::engine::server {

using state::SharedState;

// The control server: the thread "zinth-control-server", which serves HTTP and the control
// sessions on 127.0.0.1 with the control surface from a directory. If it cannot listen, or stops
// serving, it logs "control server stopped" and ends; nothing restarts it. Dropping the handle
// stops it.
class ControlServer {
public:
    // Starts the thread and returns at once, without waiting for the listener. Fails only when
    // the thread cannot be started. Port 0 lets the system choose. The limits hold for this
    // server alone.
    static Result<ControlServer> spawn(SharedState state, std::filesystem::path ui_dir, std::uint16_t port,
                                       ServerLimits limits = {});

    ControlServer(ControlServer&&) noexcept;
    ControlServer& operator=(ControlServer&&) noexcept;
    ~ControlServer();

    // The port it listens on; none when it could not listen or has stopped. Waits until the
    // listener is bound or has failed.
    std::optional<std::uint16_t> port() const;

    // Ends serving: open connections and sessions are dropped and every thread of the server is
    // joined. Does nothing once stopped.
    void stop();

    struct Service;

private:
    explicit ControlServer(std::unique_ptr<Service> service);

    std::unique_ptr<Service> service_;
};

}  // namespace zinth::engine::server
