/*
 * Fills the frame's shader constants from UniformInputs. The global blocks come from the state,
 * the clock and the conditioned audio. Then, for each of the LAYER_COUNT layer slots, the code
 * writes controls, sources, colour, transform and the layer's effect slots. Slots past the state's
 * layer list get only a colour and an identity transform. plan_frame later rewrites each layer's
 * result side.
 */
#include "renderer/frame_uniforms.hpp"

#include "renderer/bus_weight.hpp"

#include <algorithm>

namespace zinth::engine::renderer {

namespace {

// Pi / 180, because the state holds layer rotation in degrees.
constexpr float DEGREES_TO_RADIANS = 0.017453292f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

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
    // Computed once and reused by every layer's visibility test.
    const bool any_solo = any_layer_solo(c);
    u.global_controls = {.blackout = c.blackout ? 1.0f : 0.0f,
                         .any_solo = any_solo ? 1.0f : 0.0f,
                         .onset_pulse = clamp01(in.beat_pulse),
                         .rms = in.audio[3]};

    for (std::size_t i = 0; i < protocol::LAYER_COUNT; ++i) {
        // A layer slot past the state's list gets only a colour and a transform, with no controls,
        // sources or effects.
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
        // No active clip, or a clip with no generator code, gives 0, which source_pipeline reads
        // as media.
        u.layer_sources[i] = {.generator = generator ? static_cast<float>(*generator) : 0.0f,
                              .result_in_b = layer.effects.size() % 2 == 1 ? 1.0f : 0.0f};
        u.layer_colors[i] = {layer.color[0], layer.color[1], layer.color[2], 1.0f};
        u.layer_transforms[i] = {.x = layer.transform.position[0],
                                 .y = layer.transform.position[1],
                                 .scale = layer.transform.scale,
                                 .rotation_radians = layer.transform.rotation * DEGREES_TO_RADIANS};
        // Effects past EFFECTS_PER_LAYER are not written.
        const std::size_t slots = std::min(layer.effects.size(), protocol::EFFECTS_PER_LAYER);
        for (std::size_t s = 0; s < slots; ++s) {
            const protocol::EffectSlot& e = layer.effects[s];
            // Each layer owns EFFECTS_PER_LAYER consecutive entries, the same index plan_frame
            // reads.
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
