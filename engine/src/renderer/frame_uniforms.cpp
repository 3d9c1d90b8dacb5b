#include "renderer/frame_uniforms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

constexpr float DEGREES_TO_RADIANS = 0.017453292f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

float frame_step(Clock::time_point now, Clock::time_point& last) {
    float dt = 0.0f;
    if (now >= last) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
        dt = static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
        dt = std::min(dt, 0.1f);
    }
    last = now;
    return dt;
}

float smooth_towards(float x, float target, float rate, float dt) {
    return x + (1.0f - std::exp(-rate * dt)) * (target - x);
}

float soft_gate(float value, float threshold) {
    if (threshold <= std::numeric_limits<float>::epsilon()) return value;
    const float width = std::max(0.35f * threshold, 0.006f);
    const float u = std::clamp((value - threshold) / width, 0.0f, 1.0f);
    return value * u * u * (3.0f - 2.0f * u);
}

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
        const float s = n * n * (3.0f - 2.0f * n);
        level[b] = smooth_towards(level[b], s, level[b] < s ? k.level_rise_rate : k.level_fall_rate, dt);
    }
}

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
            const float y = beat_phase + dt * tempo / 60.0f;
            beat_phase = y - std::trunc(y);
        }
    }
    last_beat_count = beat_count;
}

float bus_weight(protocol::CrossfaderBus bus, float crossfader) {
    switch (bus) {
        case protocol::CrossfaderBus::A: return 1.0f - crossfader;
        case protocol::CrossfaderBus::B: return crossfader;
        case protocol::CrossfaderBus::Off: break;
    }
    return 1.0f;
}

bool any_layer_solo(const protocol::ControlState& controls) {
    return std::any_of(controls.layers.begin(), controls.layers.end(),
                       [](const protocol::LayerState& l) { return l.solo; });
}

bool layer_visible(const protocol::LayerState& layer, bool any_solo, const LayerMediaInfo& media) {
    const bool has_source =
        (layer.active_clip && protocol::generator_code(*layer.active_clip).has_value()) || media.ready;
    return has_source && !layer.muted && (!any_solo || layer.solo);
}

FrameUniforms fill_frame_uniforms(const UniformInputs& in) {
    const protocol::ControlState& c = in.controls;
    FrameUniforms u;
    u.time_resolution = {.clock_time = in.clock.clock_time,
                         .width = static_cast<float>(in.width),
                         .height = static_cast<float>(in.height),
                         .playing = c.playing ? 1.0f : 0.0f};
    u.mix_transport = {.crossfader = in.crossfader,
                       .intensity = c.intensity,
                       .speed = c.speed,
                       .beat_phase = in.clock.beat_phase};
    u.color_a = {c.color_a[0], c.color_a[1], c.color_a[2], 1.0f};
    u.color_b = {c.color_b[0], c.color_b[1], c.color_b[2], 1.0f};
    u.audio = {.low = in.audio[0], .mid = in.audio[1], .high = in.audio[2], .rms = in.audio[3]};
    const bool any_solo = any_layer_solo(c);
    u.global_controls = {.blackout = c.blackout ? 1.0f : 0.0f,
                         .any_solo = any_solo ? 1.0f : 0.0f,
                         .onset_pulse = clamp01(in.beat_pulse),
                         .rms = in.audio[3]};

    for (std::size_t i = 0; i < protocol::LAYER_COUNT; ++i) {
        if (i >= c.layers.size()) {
            u.layer_colors[i] = {1.0f, 0.28f, 0.035f, 1.0f};
            u.layer_transforms[i] = {.x = 0.0f, .y = 0.0f, .scale = 1.0f, .rotation_radians = 0.0f};
            continue;
        }
        const protocol::LayerState& layer = c.layers[i];
        const LayerMediaInfo& media = in.media[i];
        const auto generator = layer.active_clip ? protocol::generator_code(*layer.active_clip) : std::nullopt;
        u.layer_controls[i] = {
            .visible = layer_visible(layer, any_solo, media) ? 1.0f : 0.0f,
            .weighted_opacity = bus_weight(layer.bus, in.crossfader) * layer.opacity,
            .media_aspect = static_cast<float>(media.width) / static_cast<float>(std::max(media.height, 1u)),
            .blend_code = static_cast<float>(protocol::numeric_code(layer.blend_mode))};
        u.layer_sources[i] = {.generator = generator ? static_cast<float>(*generator) : 0.0f,
                              .result_in_b = layer.effects.size() % 2 == 1 ? 1.0f : 0.0f};
        u.layer_colors[i] = {layer.color[0], layer.color[1], layer.color[2], 1.0f};
        u.layer_transforms[i] = {.x = layer.transform.position[0],
                                 .y = layer.transform.position[1],
                                 .scale = layer.transform.scale,
                                 .rotation_radians = layer.transform.rotation * DEGREES_TO_RADIANS};
        const std::size_t slots = std::min(layer.effects.size(), protocol::EFFECTS_PER_LAYER);
        for (std::size_t s = 0; s < slots; ++s) {
            const protocol::EffectSlot& e = layer.effects[s];
            const std::size_t at = i * protocol::EFFECTS_PER_LAYER + s;
            u.effect_controls[at] = {.effect_code = static_cast<float>(protocol::numeric_code(e.kind)),
                                     .enabled = e.enabled ? 1.0f : 0.0f,
                                     .amount = e.amount,
                                     .parameter = e.parameter};
            u.effect_modulation[at] = {.modulation_code = static_cast<float>(protocol::numeric_code(e.modulation)),
                                       .modulation_amount = e.modulation_amount};
        }
    }
    return u;
}

}  // namespace zinth::engine::renderer
