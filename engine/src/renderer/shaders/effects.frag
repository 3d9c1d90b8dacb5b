#version 450
#extension GL_GOOGLE_include_directive : require
// One effect slot of one layer per draw: reads the image the previous step left and writes
// the processed image. A disabled or fully faded slot copies its input.

#include "frame_uniforms.glsl"
#include "effect_colour.glsl"

layout(set = INPUT_SET, binding = IMAGE_BINDING) uniform texture2D input_texture;
layout(set = INPUT_SET, binding = IMAGE_SAMPLER_BINDING) uniform sampler input_sampler;

// 0: the general pipeline, which reads the slot's effect code from the uniforms; 1 to 24: the
// pipeline of that one effect code, so that the CPU device runs no other effect's code. The
// modulation code likewise: -1 reads it from the uniforms, 0 to 9 is that source alone.
layout(constant_id = EFFECTS_EFFECT_VARIANT_ID) const int EFFECT_VARIANT = 0;
layout(constant_id = EFFECTS_MODULATION_VARIANT_ID) const int MODULATION_VARIANT = -1;
// Up to three slots that follow this one and only change each pixel's own colour are folded
// into its draw, saving a pass each: the first instance is the slot plus EFFECT_SLOTS times
// their count. Their effect and modulation codes are specialised the same way (0 and -1: from
// the uniforms).
layout(constant_id = EFFECTS_FOLDED_1_EFFECT_ID) const int FOLDED_1_EFFECT = 0;
layout(constant_id = EFFECTS_FOLDED_1_MODULATION_ID) const int FOLDED_1_MODULATION = -1;
layout(constant_id = EFFECTS_FOLDED_2_EFFECT_ID) const int FOLDED_2_EFFECT = 0;
layout(constant_id = EFFECTS_FOLDED_2_MODULATION_ID) const int FOLDED_2_MODULATION = -1;
layout(constant_id = EFFECTS_FOLDED_3_EFFECT_ID) const int FOLDED_3_EFFECT = 0;
layout(constant_id = EFFECTS_FOLDED_3_MODULATION_ID) const int FOLDED_3_MODULATION = -1;

layout(location = 0) flat in uint v_instance;
layout(location = 0) out vec4 out_color;

vec4 sample_input(vec2 uv) {
    return textureLod(sampler2D(input_texture, input_sampler), uv, 0.0);
}

float sample_luma(vec2 uv) {
    return luma(sample_input(uv).rgb);
}

vec2 apply_uv_effect(vec2 uv, float code, float s, float P) {
    if (s <= NO_STRENGTH) {
        return uv;
    }
    float t = frame.time_resolution.x;
    vec2 d = uv - 0.5;
    if (is_code(code, EFFECT_PIXELATE)) {
        float cells = lerp(160.0, 8.0, s) * lerp(0.7, 1.6, P);
        return (floor(uv * cells) + 0.5) / cells;
    }
    if (is_code(code, EFFECT_KALEIDOSCOPE)) {
        float segments = 3.0 + floor(P * 13.0);
        float radius = length(d);
        float angle = atan2_any(d.y, d.x) + PI;
        float sector = TAU / segments;
        angle = abs(fract(angle / sector) * sector - sector * 0.5);
        vec2 folded = vec2(cos(angle), sin(angle)) * radius;
        return lerp(uv, folded + 0.5, s);
    }
    if (is_code(code, EFFECT_MIRROR)) {
        vec2 mirrored = P > 0.5 ? vec2(d.x, abs(d.y)) + 0.5 : vec2(abs(d.x), d.y) + 0.5;
        return lerp(uv, mirrored, s);
    }
    if (is_code(code, EFFECT_WAVE)) {
        d.x = d.x + sin(d.y * lerp(5.0, 28.0, P) + t * 2.0) * s * 0.16;
        d.y = d.y + cos(d.x * lerp(5.0, 22.0, P) - t * 1.5) * s * 0.08;
        return d + 0.5;
    }
    if (is_code(code, EFFECT_TWIST)) {
        float spin = s * (0.5 + P * 5.0) * (1.0 - smoothstep_any(0.0, 0.8, length(d)));
        return rotate2(d, spin) + 0.5;
    }
    if (is_code(code, EFFECT_ZOOM_PULSE)) {
        float pulse = 1.0 - exp(-frame.mix_transport.w * 8.0) * s * lerp(0.04, 0.34, P);
        return d * pulse + 0.5;
    }
    if (is_code(code, EFFECT_ROTATE)) {
        return rotate2(d, (P * 2.0 - 1.0) * PI * s) + 0.5;
    }
    if (is_code(code, EFFECT_FLIP)) {
        vec2 flipped = P > 0.5 ? vec2(d.x, -d.y) : vec2(-d.x, d.y);
        return lerp(d, flipped, s) + 0.5;
    }
    return uv;
}

vec4 apply_slot(uint n, uint layer, vec2 uv, vec2 resolution) {
    vec4 controls = frame.effect_controls[n];
    float code = EFFECT_VARIANT > 0 ? float(EFFECT_VARIANT) : controls.x;
    float P = controls.w;
    float s = slot_amount(n, layer, MODULATION_VARIANT);

    vec2 moved_uv = apply_uv_effect(uv, code, s, P);
    // Unmoved coordinates are the pixel's own texel centre: fetch it without filtering.
    vec4 color = (s > NO_STRENGTH && effect_moves_coordinates(code))
        ? sample_input(moved_uv)
        : texelFetch(sampler2D(input_texture, input_sampler), ivec2(gl_FragCoord.xy), 0);
    if (s <= NO_STRENGTH) {
        return color;
    }
    // The three neighbour effects share their extra samples: a pair on either side of the point
    // (chromatic, rgb_split, and edge_glow across) and, for edge_glow, a pair above and below.
    // Every branch of a per-slot choice runs on the CPU device, so fewer samples in total is
    // what makes the pass cheaper.
    bool chromatic = is_code(code, EFFECT_CHROMATIC);
    bool rgb_split = is_code(code, EFFECT_RGB_SPLIT);
    bool edge_glow = is_code(code, EFFECT_EDGE_GLOW);
    if (chromatic || rgb_split || edge_glow) {
        float t = frame.time_resolution.x;
        vec2 reach = lerp(1.0, 4.0, P) / resolution;
        vec2 across = vec2(reach.x, 0.0);
        if (chromatic) {
            across = vec2(lerp(1.0, 24.0, P) * s / resolution.x, 0.0);
        }
        if (rgb_split) {
            across = vec2(cos(t * 1.7), sin(t * 1.3)) * (lerp(2.0, 42.0, P) * s) / resolution;
        }
        vec4 plus = sample_input(moved_uv + across);
        vec4 minus = sample_input(moved_uv - across);
        if (edge_glow) {
            float gx = luma(plus.rgb) - luma(minus.rgb);
            float gy = sample_luma(moved_uv + vec2(0.0, reach.y)) - sample_luma(moved_uv - vec2(0.0, reach.y));
            float edge = clamp(length(vec2(gx, gy)) * 4.0, 0.0, 1.0);
            return vec4(color.rgb + edge * s * 1.8, color.a);
        }
        return lerp(color, vec4(plus.r, color.g, minus.b, color.a), s);
    }
    return apply_color_effect(color, moved_uv, code, s, P);
}

void main() {
    vec2 resolution = frame_resolution();
    vec2 uv = gl_FragCoord.xy / resolution;
    uint n = min(v_instance % EFFECT_SLOTS, EFFECT_SLOTS - 1u);
    uint layer = n / EFFECTS_PER_LAYER;
    // Folded slots stay within the layer's own.
    uint folded = min(v_instance / EFFECT_SLOTS, EFFECTS_PER_LAYER - 1u - n % EFFECTS_PER_LAYER);
    vec4 color = apply_slot(n, layer, uv, resolution);
    // A variant knows its folds, so the CPU device compiles no other; only the general pipeline
    // takes their count from the instance (a branch whose both sides the device runs).
    bool general = EFFECT_VARIANT == 0;
    if (general ? folded >= 1u : FOLDED_1_EFFECT > 0)
        color = apply_folded_slot(color, uv, n + 1u, layer, FOLDED_1_EFFECT, FOLDED_1_MODULATION);
    if (general ? folded >= 2u : FOLDED_2_EFFECT > 0)
        color = apply_folded_slot(color, uv, n + 2u, layer, FOLDED_2_EFFECT, FOLDED_2_MODULATION);
    if (general ? folded >= 3u : FOLDED_3_EFFECT > 0)
        color = apply_folded_slot(color, uv, n + 3u, layer, FOLDED_3_EFFECT, FOLDED_3_MODULATION);
    out_color = color;
}
