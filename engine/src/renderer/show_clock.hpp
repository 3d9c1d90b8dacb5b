#pragma once

// The show clock: show time and the position inside the beat, at the tempo of the frame.

#include "zinth/protocol/control_state.hpp"

#include <cstdint>

namespace zinth::engine::renderer {

// The detected tempo when the clock follows the audio and is confident enough, else `bpm`.
float frame_tempo(protocol::ClockSource source, float bpm, float detected_bpm, float beat_confidence);

struct ShowClock {
    float clock_time = 0.0f;
    float beat_phase = 0.0f;
    std::uint64_t last_beat_count = 0;

    void advance(bool playing, float speed, protocol::ClockSource source, float tempo, std::uint64_t beat_count,
                 float dt);
};

}  // namespace zinth::engine::renderer
