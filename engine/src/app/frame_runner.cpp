/*
 * Runs one frame of the output window: the frame clock is advanced first to give this frame's
 * start, then the demo director acts on the live state through commands, then the renderer draws,
 * given the director's crossfader only in demo mode.
 */
#include "app/frame_runner.hpp"

#include "demo/shared_state_commands.hpp"
#include "renderer/renderer.hpp"

namespace zinth::engine::app {

namespace {

// Copies only what the director reads from the start: the step, tempo, levels, three controls and
// the audio figures.
demo::DemoFrame demo_frame(const renderer::FrameStart& start) {
    return {.dt = start.dt,
            .tempo = start.tempo,
            .levels = start.levels,
            .demo_mode = start.controls.demo_mode,
            .playing = start.controls.playing,
            .audio_gate = start.controls.audio_gate,
            .audio_available = start.audio.available,
            .rms = start.audio.rms,
            .low = start.audio.low,
            .mid = start.audio.mid};
}

}  // namespace

// clock_ is built from shared_ after the move, so shared_ must stay declared before clock_.
FrameRunner::FrameRunner(state::SharedState shared, renderer::Clock::time_point start)
    : shared_(std::move(shared)), clock_(shared_, start) {}

renderer::FrameOutcome FrameRunner::run(renderer::Renderer& renderer) {
    // The step runs from the previous call, or from the construction time on the first.
    const renderer::FrameStart start = clock_.advance(renderer::Clock::now());
    demo::SharedStateCommands commands(shared_);
    const float crossfader = director_.update(commands, demo_frame(start));
    // In demo mode (as the frame's first copy says) the director's crossfader mixes the frame.
    return renderer.render(start, start.controls.demo_mode ? std::optional(crossfader) : std::nullopt);
}

}  // namespace zinth::engine::app
