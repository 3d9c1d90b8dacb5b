#pragma once

// The CPU half of a frame after its start (FrameClock): the second copy of the live state, taken
// once the demo director has run, and from it the frame's uniforms and its plan of passes. Needs
// no GPU.

#include "renderer/frame_clock.hpp"
#include "renderer/frame_plan.hpp"
#include "state/shared_state.hpp"

#include <optional>

namespace zinth::engine::renderer {

// What the frame draws from: the second copy of the live state and the values its start gave.
struct FrameState {
    protocol::ControlState controls;
    float crossfader = 0.0f;  // the effective one: the director's while it directs the frame
    float beat_pulse = 0.0f;
    Bands levels{};
    ShowClock clock;
};

class FramePlanner {
public:
    explicit FramePlanner(state::SharedState shared);

    // The second copy of the live state, which sees what the director has just set. A directed
    // crossfader (the director's, in demo mode) mixes the frame in place of the state's.
    FrameState take_state(const FrameStart& start, std::optional<float> directed_crossfader) const;

    // The uniforms and passes for the media as they stand after this frame's uploads.
    FramePlan plan(const FrameState& frame, const std::array<LayerMediaInfo, protocol::LAYER_COUNT>& media,
                   std::uint32_t width, std::uint32_t height, const PipelineReady& ready = {}) const;

private:
    state::SharedState shared_;
};

}  // namespace zinth::engine::renderer
