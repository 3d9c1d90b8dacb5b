#pragma once

// The per-frame shader constants and the frame state behind them: the frame step, the audio
// conditioning, the show clock with its beat phase, bus weights and visibility.

#include "renderer/shader_contract.hpp"
#include "zinth/protocol/control_state.hpp"
#include "zinth/protocol/metrics.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zinth::engine::renderer {

using Clock = std::chrono::steady_clock;

// Seconds since `last` (0 when the clock went backwards), at most 0.1; `last` becomes `now`.
float frame_step(Clock::time_point now, Clock::time_point& last);

// x moved towards target by 1 - e^(-rate dt).
float smooth_towards(float x, float target, float rate, float dt);

// Bands in the order low, mid, high, rms.
using Bands = std::array<float, 4>;

// Soft noise gate of one band value with threshold t (none when t is tiny).
float soft_gate(float value, float threshold);

// Turns raw band levels into steady drive values in [0, 1] by tracking a floor and a peak.
struct AudioConditioner {
    Bands floor{0, 0, 0, 0};
    Bands peak{0.025f, 0.025f, 0.025f, 0.025f};
    Bands level{0, 0, 0, 0};
    bool primed = false;

    // One frame: gate with `audio_gate`, prime on the first call, track, normalise, smooth.
    void update(const Bands& raw, float audio_gate, float dt);
};

// The detected tempo when the clock follows the audio and is confident enough, else `bpm`.
float frame_tempo(protocol::ClockSource source, float bpm, float detected_bpm, float beat_confidence);

struct ShowClock {
    float clock_time = 0.0f;
    float beat_phase = 0.0f;
    std::uint64_t last_beat_count = 0;

    void advance(bool playing, float speed, protocol::ClockSource source, float tempo, std::uint64_t beat_count,
                 float dt);
};

float bus_weight(protocol::CrossfaderBus bus, float crossfader);

// What the frame needs to know of a layer slot's media texture.
struct LayerMediaInfo {
    bool ready = false;
    std::uint32_t width = 2;
    std::uint32_t height = 2;
};

// A layer has a source (a generator, or media that delivered a frame), is not muted and passes
// the solo rule. Opacity does not enter.
bool layer_visible(const protocol::LayerState& layer, bool any_solo, const LayerMediaInfo& media);
bool any_layer_solo(const protocol::ControlState& controls);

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
