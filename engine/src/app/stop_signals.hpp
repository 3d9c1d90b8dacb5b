#pragma once

#include <stop_token>
#include <thread>

#include "core/error.hpp"

// SIGINT, SIGTERM and SIGHUP (the terminal the engine runs in was closed) end the engine the way
// closing its window does. The handler only wakes the thread "zinth-stop-signals", which requests
// stop on one stop source: every stage of start-up (the media scan and its tools, the renderer's
// build) and the event loop take its token, so that a stop ends whichever of them is under way.
namespace zinth::engine::app {

class StopSignals {
public:
    // Installs the handlers, except for a signal that the parent left ignored, and starts the
    // thread. Those of SIGINT and SIGTERM reset themselves, so a second one ends the process at
    // once. Errors: "create stop-signal descriptor", "spawn stop-signals thread".
    static Result<StopSignals> install();

    // Stopped once one of the signals has arrived.
    std::stop_token token() const { return source_.get_token(); }

private:
    StopSignals() = default;

    std::stop_source source_;
    std::jthread thread_;
};

}  // namespace zinth::engine::app
