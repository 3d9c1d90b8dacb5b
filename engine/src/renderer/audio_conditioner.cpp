#include "renderer/audio_conditioner.hpp"

#include "core/smoothing.hpp"

#include <algorithm>
#include <cstddef>

namespace zinth::engine::renderer {

namespace {

// The audio conditioner's tuning. Each band is read between a floor that follows the signal
// from below and a peak that follows it from above, so that a quiet room and a loud club both
// drive the shaders over the whole range; rates are per second, for smooth_towards.
struct ConditionerTuning {
    // The audio gate per band (low, mid, high, rms): the high band carries less energy, so it
    // opens at a lower level.
    Bands gate_factors{1.0f, 0.9f, 0.55f, 1.0f};
    // First frame: the floor under the signal and the peak well above it (and above silence), so
    // that the level starts low and rises as the peak learns the music.
    float primed_floor = 0.7f;
    float primed_peak = 3.0f;
    float primed_peak_least = 0.025f;
    // The floor settles at this share of the signal: falls quickly when the music drops, rises
    // slowly, so that a loud passage keeps reading high for a while.
    float floor_share = 0.72f;
    float floor_fall_rate = 3.5f;
    float floor_rise_rate = 0.028f;
    // The peak settles just above the signal, at least a little above the floor: catches a hit
    // at once and lets go over seconds.
    float peak_share = 1.18f;
    float peak_above_floor = 0.014f;
    float peak_rise_rate = 9.0f;
    float peak_fall_rate = 0.16f;
    // Reading the level: the span is never narrower than this (a near-silent band stays still),
    // its bottom reads as 0 (noise on the floor does not flicker), and it reads full short of
    // the peak, so that a hit reaches 1 before the peak has caught up with it (a steady signal
    // settles near 0.78).
    float least_span = 0.014f;
    float dead_zone = 0.035f;
    float full_scale = 0.82f;
    // The output rises fast with a hit and falls gently after it.
    float level_rise_rate = 22.0f;
    float level_fall_rate = 2.8f;
};
constexpr ConditionerTuning CONDITIONER;

}  // namespace

void AudioConditioner::update(const Bands& raw, float audio_gate, float dt) {
    const ConditionerTuning& k = CONDITIONER;
    Bands gated;
    for (std::size_t b = 0; b < 4; ++b) gated[b] = soft_gate(raw[b], audio_gate * k.gate_factors[b]);
    if (!primed) {
        for (std::size_t b = 0; b < 4; ++b) {
            floor[b] = k.primed_floor * gated[b];
            peak[b] = std::max(k.primed_peak * gated[b], k.primed_peak_least);
        }
        primed = true;
    }
    for (std::size_t b = 0; b < 4; ++b) {
        const float v = gated[b];
        const float floor_target = k.floor_share * v;
        floor[b] = smooth_towards(floor[b], floor_target,
                                  floor_target < floor[b] ? k.floor_fall_rate : k.floor_rise_rate, dt);
        const float peak_target = std::max(k.peak_share * v, floor[b] + k.peak_above_floor);
        peak[b] = smooth_towards(peak[b], peak_target, peak[b] < peak_target ? k.peak_rise_rate : k.peak_fall_rate, dt);
        const float n = std::clamp((v - floor[b]) / std::max(peak[b] - floor[b], k.least_span) - k.dead_zone, 0.0f,
                                   k.full_scale) /
                        k.full_scale;
        const float s = smoothstep(n);
        level[b] = smooth_towards(level[b], s, level[b] < s ? k.level_rise_rate : k.level_fall_rate, dt);
    }
}

}  // namespace zinth::engine::renderer
