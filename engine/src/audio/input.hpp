#pragma once

#include "core/error.hpp"
#include "state/shared_state.hpp"

// The engine's one audio input: the system's default input device in its default configuration,
// analysed in the capture callback. A missing or failing input never stops the engine; the
// control surfaces learn why from the audio metrics' device text.
namespace zinth::engine::audio {

// Starts the detached thread "zinth-audio-input" running `run` with its own copy of the shared
// state. Fails only when the thread cannot be created (the caller adds "spawn audio-input
// thread").
Result<void> spawn(state::SharedState shared);

// Opens and starts the input stream, then keeps the calling thread asleep for good so that the
// stream lives. Comes back only with the failure that kept the stream from running.
Error run(const state::SharedState& shared);

}  // namespace zinth::engine::audio
