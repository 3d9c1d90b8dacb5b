#include "renderer/frame_planner.hpp"

#include "demo/shared_state_commands.hpp"

namespace zinth::engine::renderer {

namespace {

struct FirstSnapshot {
    bool playing;
    float bpm;
    float audio_gate;
    protocol::ClockSource clock_source;
    bool demo_mode;
    float speed;
};

}  // namespace

FramePlanner::FramePlanner(state::SharedState shared, Clock::time_point start)
    : shared_(std::move(shared)), last_frame_(start) {}

FrameState FramePlanner::advance(Clock::time_point now) {
    const float dt = frame_step(now, last_frame_);
    const FirstSnapshot first = shared_.controls->read([](const protocol::ControlState& c) {
        return FirstSnapshot{c.playing, c.bpm, c.audio_gate, c.clock_source, c.demo_mode, c.speed};
    });
    // The latest analysed buffer's figures, not the metrics' copy, which is up to 40 ms older.
    const state::AudioFigures audio = shared_.audio_feed->load();

    audio_.update({audio.low, audio.mid, audio.high, audio.rms}, first.audio_gate, dt);
    const float tempo = frame_tempo(first.clock_source, first.bpm, audio.detected_bpm, audio.beat_confidence);
    clock_.advance(first.playing, first.speed, first.clock_source, tempo, audio.beat_count, dt);

    // The director changes the live state with persistence off; the second snapshot sees it.
    demo::SharedStateCommands commands(shared_);
    const float demo_crossfader =
        demo_.update(commands, {.dt = dt,
                                .tempo = tempo,
                                .levels = audio_.level,
                                .demo_mode = first.demo_mode,
                                .playing = first.playing,
                                .audio_gate = first.audio_gate,
                                .audio_available = audio.available,
                                .rms = audio.rms,
                                .low = audio.low,
                                .mid = audio.mid});

    FrameState frame{shared_.controls->copy(), 0.0f, audio.beat_pulse};
    frame.crossfader = first.demo_mode ? demo_crossfader : frame.controls.crossfader;
    return frame;
}

FramePlan FramePlanner::plan(const FrameState& frame, const std::array<LayerMediaInfo, protocol::LAYER_COUNT>& media,
                             std::uint32_t width, std::uint32_t height, const PipelineReady& ready) const {
    const FrameUniforms uniforms = fill_frame_uniforms(
        {frame.controls, frame.crossfader, audio_.level, frame.beat_pulse, clock_, width, height, media});
    return plan_frame(frame.controls, media, uniforms, ready);
}

}  // namespace zinth::engine::renderer
