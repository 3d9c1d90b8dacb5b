#pragma once

// SIGINT and SIGTERM end the engine the way closing its window does: the event loop sees the
// request between two frames, flushes the project and ends.
namespace zinth::engine::app {

// Installs the handlers, except for a signal that the parent left ignored. Each resets itself,
// so a second signal ends the process at once.
void install_stop_signals();

// True once SIGINT or SIGTERM has arrived.
bool stop_signal_received();

}  // namespace zinth::engine::app
