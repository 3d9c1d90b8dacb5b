/*
 * Chooses each frame's tempo and, while playing, advances show time and the wrapped beat phase.
 */
#include "renderer/show_clock.hpp"

#include <cmath>

namespace zinth::engine::renderer {

float frame_tempo(protocol::ClockSource source, float bpm, float detected_bpm, float beat_confidence) {
    if (source == protocol::ClockSource::Audio && detected_bpm > 0.0f && beat_confidence >= 0.18f) return detected_bpm;
    return bpm;
}

void ShowClock::advance(bool playing, float speed, protocol::ClockSource source, float tempo,
                        std::uint64_t beat_count, float dt) {
    if (playing) {
        clock_time += speed * dt;
        if (source == protocol::ClockSource::Audio && beat_count != last_beat_count) {
            beat_phase = 0.0f;
        } else {
            // At 120 bpm, 0.25 s adds 0.5 beat: phase 0.8 becomes 1.3, which wraps to 0.3.
            const float y = beat_phase + dt * tempo / 60.0f;
            beat_phase = y - std::trunc(y);
        }
    }
    // Updated while paused too, so beats counted during a pause don't reset the phase when play
    // resumes.
    last_beat_count = beat_count;
}

}  // namespace zinth::engine::renderer
