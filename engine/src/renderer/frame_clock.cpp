/*
 * Starts each frame. frame_step turns the time since the last frame into a capped step.
 * FrameClock::advance then reads the live controls and the audio feed, conditions the audio, picks
 * the tempo and steps the show clock, all with that one step. The conditioner and the show clock
 * live inside FrameClock and carry over between frames, so advance runs once per frame.
 */
#include "renderer/frame_clock.hpp"

#include <algorithm>

namespace zinth::engine::renderer {

float frame_step(Clock::time_point now, Clock::time_point& last) {
    float dt = 0.0f;
    if (now >= last) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
        // Whole seconds and the remainder are converted apart, so the fraction survives a large
        // count; e.g. 16'666'667 ns gives 0 + 0.016666667.
        dt = static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
        dt = std::min(dt, 0.1f);
    }
    // `last` moves to `now` even when the clock went backwards, so the next step counts from the
    // new time.
    last = now;
    return dt;
}

FrameClock::FrameClock(state::SharedState shared, Clock::time_point start)
    : shared_(std::move(shared)), last_frame_(start) {}

FrameStart FrameClock::advance(Clock::time_point now) {
    FrameStart start;
    start.now = now;
    start.dt = frame_step(now, last_frame_);
    start.controls = shared_.controls->read([](const protocol::ControlState& c) {
        return ClockControls{c.playing, c.bpm, c.audio_gate, c.clock_source, c.demo_mode, c.speed};
    });
    start.audio = shared_.audio_feed->load();
    const ClockControls& c = start.controls;
    const state::AudioFigures& audio = start.audio;

    audio_.update({audio.low, audio.mid, audio.high, audio.rms}, c.audio_gate, start.dt);
    start.levels = audio_.level;
    start.tempo = frame_tempo(c.clock_source, c.bpm, audio.detected_bpm, audio.beat_confidence);
    clock_.advance(c.playing, c.speed, c.clock_source, start.tempo, audio.beat_count, start.dt);
    start.clock = clock_;
    return start;
}

}  // namespace zinth::engine::renderer
