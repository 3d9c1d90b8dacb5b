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
// stopped. An open that fails or a stream that is lost (the sound server went away) is tried
// again after a back-off. Dropping the handle stops it.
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

}  // namespace zinth::engine::audio
