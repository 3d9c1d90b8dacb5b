#pragma once

// SIGINT, SIGTERM and SIGHUP (the terminal the engine runs in was closed) end the engine the way
// closing its window does: the event loop sees the request between two frames, flushes the
// project and ends.
namespace zinth::engine::app {

// Installs the handlers, except for a signal that the parent left ignored. Those of SIGINT and
// SIGTERM reset themselves, so a second one ends the process at once.
void install_stop_signals();

// True once one of them has arrived.
bool stop_signal_received();

}  // namespace zinth::engine::app
