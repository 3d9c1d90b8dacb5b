/*
 * Builds the part of a frame that needs no GPU after FrameStart. take_state takes the second copy
 * of the live state and joins it with the beat pulse, levels and clock that the start gave. plan
 * then fills the uniforms from that copy and plans the passes, so take_state comes first.
 */
#include "renderer/frame_planner.hpp"

#include "renderer/frame_uniforms.hpp"

namespace zinth::engine::renderer {

FramePlanner::FramePlanner(state::SharedState shared) : shared_(std::move(shared)) {}

FrameState FramePlanner::take_state(const FrameStart& start, std::optional<float> directed_crossfader) const {
    FrameState frame{shared_.controls->copy(), 0.0f, start.audio.beat_pulse, start.levels, start.clock};
    // The director's crossfader, when given, replaces the state's own; the 0 above holds only
    // until this line.
    frame.crossfader = directed_crossfader.value_or(frame.controls.crossfader);
    return frame;
}

FramePlan FramePlanner::plan(const FrameState& frame, const std::array<LayerMediaInfo, protocol::LAYER_COUNT>& media,
                             std::uint32_t width, std::uint32_t height, const PipelineReady& ready) const {
    const FrameUniforms uniforms = fill_frame_uniforms(
        {frame.controls, frame.crossfader, frame.levels, frame.beat_pulse, frame.clock, width, height, media});
    return plan_frame(frame.controls, media, uniforms, ready);
}

}  // namespace zinth::engine::renderer
