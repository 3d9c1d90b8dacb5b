#version 450
#extension GL_GOOGLE_include_directive : require
// Each layer's raw image: a procedural generator or the layer's video frame placed in the
// output frame. Output: linear, straight-alpha rgba into the layer's texture A.

#include "frame_uniforms.glsl"
#include "palette.glsl"
#include "generators.glsl"
#include "effect_colour.glsl"

layout(set = INPUT_SET, binding = 0) uniform texture2D media_texture_0;
layout(set = INPUT_SET, binding = 1) uniform texture2D media_texture_1;
layout(set = INPUT_SET, binding = 2) uniform texture2D media_texture_2;
layout(set = INPUT_SET, binding = 3) uniform texture2D media_texture_3;
layout(set = INPUT_SET, binding = 4) uniform texture2D media_texture_4;
layout(set = INPUT_SET, binding = 5) uniform texture2D media_texture_5;
layout(set = INPUT_SET, binding = 6) uniform texture2D media_texture_6;
layout(set = INPUT_SET, binding = 7) uniform texture2D media_texture_7;
layout(set = INPUT_SET, binding = MEDIA_SAMPLER_BINDING) uniform sampler media_sampler;

// 0: the general pipeline, which reads the layer's source from the uniforms; 1 to
// GENERATOR_COUNT: that generator; MEDIA_SOURCE_VARIANT: media. A variant draws only its own
// source: on the CPU device a shader pays for every source it could draw.
layout(constant_id = SOURCES_SOURCE_VARIANT_ID) const int SOURCE_VARIANT = 0;
// The layer's first effect slots, when they change only each pixel's own colour, are folded
// into this draw: the first instance is the layer plus LAYER_COUNT times their count. Their
// effect and modulation codes are specialised as in the effect pass (0 and -1: from the
// uniforms).
layout(constant_id = SOURCES_FOLDED_1_EFFECT_ID) const int FOLDED_1_EFFECT = 0;
layout(constant_id = SOURCES_FOLDED_1_MODULATION_ID) const int FOLDED_1_MODULATION = -1;
layout(constant_id = SOURCES_FOLDED_2_EFFECT_ID) const int FOLDED_2_EFFECT = 0;
layout(constant_id = SOURCES_FOLDED_2_MODULATION_ID) const int FOLDED_2_MODULATION = -1;
layout(constant_id = SOURCES_FOLDED_3_EFFECT_ID) const int FOLDED_3_EFFECT = 0;
layout(constant_id = SOURCES_FOLDED_3_MODULATION_ID) const int FOLDED_3_MODULATION = -1;
layout(constant_id = SOURCES_FOLDED_4_EFFECT_ID) const int FOLDED_4_EFFECT = 0;
layout(constant_id = SOURCES_FOLDED_4_MODULATION_ID) const int FOLDED_4_MODULATION = -1;

layout(location = 0) flat in uint v_instance;
// From the vertex stage (sources.vert): Particle Bloom's particles on this draw's layer.
layout(location = 1) flat in vec4 v_particle_positions[PARTICLES / 2];
layout(location = 1 + PARTICLES / 2) flat in vec4 v_particle_gains[PARTICLES / 4];
layout(location = 0) out vec4 out_color;

// Level 0 explicitly: the branch on the layer's source precedes the sample, and the media
// textures have a single mip level, so this is the same result without derivatives.
vec4 sample_media(uint layer, vec2 uv) {
    switch (layer) {
        case 0u: return textureLod(sampler2D(media_texture_0, media_sampler), uv, 0.0);
        case 1u: return textureLod(sampler2D(media_texture_1, media_sampler), uv, 0.0);
        case 2u: return textureLod(sampler2D(media_texture_2, media_sampler), uv, 0.0);
        case 3u: return textureLod(sampler2D(media_texture_3, media_sampler), uv, 0.0);
        case 4u: return textureLod(sampler2D(media_texture_4, media_sampler), uv, 0.0);
        case 5u: return textureLod(sampler2D(media_texture_5, media_sampler), uv, 0.0);
        case 6u: return textureLod(sampler2D(media_texture_6, media_sampler), uv, 0.0);
        default: return textureLod(sampler2D(media_texture_7, media_sampler), uv, 0.0);
    }
}

vec4 media_color(uint layer, vec2 layer_uv, float output_aspect) {
    float m = max(frame.layer_controls[layer].z, 0.01);
    vec2 media_uv = layer_uv;
    if (m > output_aspect) {
        media_uv.x = (media_uv.x - 0.5) * output_aspect / m + 0.5;
    } else {
        media_uv.y = (media_uv.y - 0.5) * m / output_aspect + 0.5;
    }
    vec4 texel = sample_media(layer, media_uv);
    bool inside = media_uv.x >= 0.0 && media_uv.x <= 1.0 && media_uv.y >= 0.0 && media_uv.y <= 1.0;
    return vec4(texel.rgb, inside ? texel.a : 0.0);
}

vec4 generator_color(float k, vec2 uv, uint layer) {
    float t = frame.time_resolution.x;
    float intensity = frame.mix_transport.y;
    vec4 a = audio_level();
    float onset = frame.global_controls.z;
    float beat = max(exp(-frame.mix_transport.w * 7.0), onset);
    vec3 tint = frame.layer_colors[layer].rgb;

    vec2 p = (uv - 0.5) * 2.0;
    p.x = p.x * frame.time_resolution.y / max(frame.time_resolution.z, 1.0);
    p = p * (1.0 - a.x * 0.072 - onset * 0.026);
    p = p + vec2(sin(p.y * 3.1 + t * 0.31), cos(p.x * 2.7 - t * 0.27)) * a.y * 0.032;

    GeneratorInput g;
    g.t = t;
    g.a = a;
    g.b = beat;
    g.p = p;
    g.r = length(p);
    g.theta = atan2_any(p.y, p.x);
    g.uv = uv;
    ParticleTable particles;
    particles.positions = v_particle_positions;
    particles.gains = v_particle_gains;
    GeneratorOutput o = run_generator(generator_index(k), g, particles);

    float exposure = 0.72 + intensity * 0.42;
    vec3 color = scene_palette(k, o.hue, tint) * o.value * exposure
               + scene_palette(k, min(1.0, o.hue + 0.36), tint) * o.accent * (0.68 + intensity * 0.24)
               + scene_palette(k, o.hue * 0.42, tint) * o.atmosphere
               + scene_palette(k, fract(o.hue + 0.18), tint) * a.z * a.z * 0.075;
    color = color * (0.86 + a.w * 0.34 + a.x * 0.22 + a.z * 0.12 + onset * 0.08);
    color = max(color, vec3(0.0));
    float largest = max(color.r, max(color.g, color.b));
    float alpha = clamp(smoothstep_any(0.008, 0.18, largest) * (0.88 + min(o.value, 1.0) * 0.12), 0.0, 1.0);
    return vec4(color, alpha);
}

void main() {
    uint layer = v_instance % LAYER_COUNT;
    uint folded = min(v_instance / LAYER_COUNT, EFFECTS_PER_LAYER);
    vec2 resolution = frame_resolution();
    float output_aspect = resolution.x / resolution.y;
    vec2 base_uv = gl_FragCoord.xy / resolution;

    vec4 transform = frame.layer_transforms[layer];
    vec2 c = base_uv - 0.5 - transform.xy * 0.5;
    float cos_w = cos(transform.w);
    float sin_w = sin(transform.w);
    c = vec2(c.x * cos_w - c.y * sin_w, c.x * sin_w + c.y * cos_w) / max(transform.z, 0.05);
    vec2 layer_uv = c + 0.5;

    vec4 color;
    if (SOURCE_VARIANT == MEDIA_SOURCE_VARIANT) {
        color = media_color(layer, layer_uv, output_aspect);
    } else if (SOURCE_VARIANT > 0) {
        color = generator_color(float(SOURCE_VARIANT), layer_uv, layer);
    } else {
        // Both paths are evaluated and one is selected: the CPU device runs every branch of a
        // per-layer choice anyway, and a branch around the generators makes it slower still.
        float k = frame.layer_sources[layer].x;
        vec4 media = media_color(layer, layer_uv, output_aspect);
        vec4 generated = generator_color(k, layer_uv, layer);
        color = k > 0.5 ? generated : media;
    }
    // The effect pass would see this pixel at the output's own coordinate.
    // A variant knows its folds; only the general pipeline takes their count from the instance.
    uint first = layer * EFFECTS_PER_LAYER;
    bool general = SOURCE_VARIANT == 0;
    if (general ? folded >= 1u : FOLDED_1_EFFECT > 0)
        color = apply_folded_slot(color, base_uv, first, layer, FOLDED_1_EFFECT, FOLDED_1_MODULATION);
    if (general ? folded >= 2u : FOLDED_2_EFFECT > 0)
        color = apply_folded_slot(color, base_uv, first + 1u, layer, FOLDED_2_EFFECT, FOLDED_2_MODULATION);
    if (general ? folded >= 3u : FOLDED_3_EFFECT > 0)
        color = apply_folded_slot(color, base_uv, first + 2u, layer, FOLDED_3_EFFECT, FOLDED_3_MODULATION);
    if (general ? folded >= 4u : FOLDED_4_EFFECT > 0)
        color = apply_folded_slot(color, base_uv, first + 3u, layer, FOLDED_4_EFFECT, FOLDED_4_MODULATION);
    out_color = color;
}
