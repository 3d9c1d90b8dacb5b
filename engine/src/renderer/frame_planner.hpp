#pragma once

// The CPU half of a frame: reads the shared state and the audio feed, steps the frame clock
// and the audio conditioning, runs the demo director, and turns the result into the frame's
// uniforms and its plan of passes. Needs no GPU.

#include "demo/director.hpp"
#include "renderer/frame_plan.hpp"
#include "renderer/frame_uniforms.hpp"
#include "state/shared_state.hpp"

namespace zinth::engine::renderer {

// What the frame draws from: the second snapshot of the live state and the values the clock,
// audio and director gave it.
struct FrameState {
    protocol::ControlState controls;
    float crossfader = 0.0f;  // the effective one: the director's in demo mode
    float beat_pulse = 0.0f;
};

class FramePlanner {
public:
    FramePlanner(state::SharedState shared, Clock::time_point start);

    // Frame step, both snapshots, audio conditioning, tempo and clock, and the director's step
    // (which may change the live state before the second snapshot).
    FrameState advance(Clock::time_point now);

    // The uniforms and passes for the media as they stand after this frame's uploads.
    FramePlan plan(const FrameState& frame, const std::array<LayerMediaInfo, protocol::LAYER_COUNT>& media,
                   std::uint32_t width, std::uint32_t height, const PipelineReady& ready = {}) const;

    const ShowClock& clock() const { return clock_; }
    const AudioConditioner& audio() const { return audio_; }

private:
    state::SharedState shared_;
    Clock::time_point last_frame_;
    ShowClock clock_;
    AudioConditioner audio_;
    demo::DemoDirector demo_;
};

}  // namespace zinth::engine::renderer
