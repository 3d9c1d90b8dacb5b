#pragma once

// The start of a frame, read before anything changes the live state: the frame step, the first
// copy of the live state's clock members, the latest audio figures, the audio conditioning, the
// tempo and the show clock. The window's frame step runs it first and hands what it gives to the
// demo director and then to the renderer, so both see the same step, audio and tempo.

#include "renderer/audio_conditioner.hpp"
#include "renderer/show_clock.hpp"
#include "state/shared_state.hpp"

#include <chrono>

namespace zinth::engine::renderer {

using Clock = std::chrono::steady_clock;

// Seconds since `last` (0 when the clock went backwards), at most 0.1; `last` becomes `now`.
float frame_step(Clock::time_point now, Clock::time_point& last);

// The members of the live state that the start of a frame reads.
struct ClockControls {
    bool playing = true;
    float bpm = 0.0f;
    float audio_gate = 0.0f;
    protocol::ClockSource clock_source = protocol::ClockSource::Internal;
    bool demo_mode = false;
    float speed = 0.0f;
};

struct FrameStart {
    Clock::time_point now;  // read once; it also times the render metrics
    float dt = 0.0f;        // the frame step, capped at 0.1 s
    ClockControls controls;
    // The latest analysed buffer's figures, not the metrics' copy, which is up to 40 ms older.
    state::AudioFigures audio;
    Bands levels{};  // the conditioned audio of this frame
    float tempo = 0.0f;
    ShowClock clock;  // after this frame's step
};

class FrameClock {
public:
    FrameClock(state::SharedState shared, Clock::time_point start);

    // Frame step, the first copy of the live state, the audio feed, audio conditioning, tempo
    // and clock.
    FrameStart advance(Clock::time_point now);

    const ShowClock& clock() const { return clock_; }
    const AudioConditioner& audio() const { return audio_; }

private:
    state::SharedState shared_;
    Clock::time_point last_frame_;
    ShowClock clock_;
    AudioConditioner audio_;
};

}  // namespace zinth::engine::renderer
