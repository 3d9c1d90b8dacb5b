#pragma once

#include <stop_token>
#include <thread>

#include "core/error.hpp"
#include "state/shared_state.hpp"

// The engine's one audio input: the system's default input device in its default configuration,
// analysed in the capture callback. A missing or failing input never stops the engine; the
// control surfaces learn why from the audio metrics' device text.
namespace zinth::engine::audio {

// The thread "zinth-audio-input", which opens the input stream and keeps it running until it is
// stopped. Dropping the handle stops it.
class AudioInput {
public:
    // Fails only when the thread cannot be created (the caller adds "spawn audio-input thread").
    static Result<AudioInput> spawn(state::SharedState shared);

    AudioInput(AudioInput&&) noexcept = default;
    AudioInput& operator=(AudioInput&&) = delete;
    ~AudioInput();

    // Stops and closes the stream, after which no capture or error callback runs, and joins the
    // thread.
    void stop();

private:
    explicit AudioInput(std::jthread thread);

    std::jthread thread_;
};

// Opens and starts the input stream and keeps it running until `stop` is requested. Comes back
// with the failure that kept the stream from running, or success once stopped.
Result<void> run(const state::SharedState& shared, std::stop_token stop);

}  // namespace zinth::engine::audio
