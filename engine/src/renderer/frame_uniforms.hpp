#pragma once

// The per-frame shader constants, written from the frame's second copy of the live state, its
// conditioned audio and its show clock.

#include "renderer/audio_conditioner.hpp"
#include "renderer/layer_visibility.hpp"
#include "renderer/shader_contract.hpp"
#include "renderer/show_clock.hpp"
#include "zinth/protocol/control_state.hpp"

#include <array>
#include <cstdint>

namespace zinth::engine::renderer {

struct UniformInputs {
    const protocol::ControlState& controls;  // the frame's second snapshot
    float crossfader = 0.0f;                 // the effective crossfader
    const Bands& audio;                      // conditioned levels
    float beat_pulse = 0.0f;                 // raw, from the audio metrics
    const ShowClock& clock;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::array<LayerMediaInfo, protocol::LAYER_COUNT>& media;
};

FrameUniforms fill_frame_uniforms(const UniformInputs& in);

}  // namespace zinth::engine::renderer
