#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "state/shared_state.hpp"

namespace zinth::engine::server {

using state::SharedState;

// Starts the detached thread "zinth-control-server", which serves HTTP and the control
// sessions on 127.0.0.1:`port` with the control surface from `ui_dir`, and returns at once
// without waiting for the listener. Fails only when the thread cannot be started.
// If the server cannot listen, or stops serving, the thread logs "control server stopped"
// and ends; nothing restarts it.
Result<void> spawn(SharedState state, std::filesystem::path ui_dir, std::uint16_t port);

}  // namespace zinth::engine::server
