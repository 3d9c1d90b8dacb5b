#ifndef ZINTH_EFFECT_COLOUR_GLSL
#define ZINTH_EFFECT_COLOUR_GLSL
// The part of an effect slot that changes only a pixel's own colour, and a slot's strength:
// shared by the effect pass and the source pass, into whose draws such slots are folded.

#include "frame_uniforms.glsl"

const float NO_STRENGTH = 0.0001;

// Codes arrive as floats; a code selects the row within 0.5 of it.
bool is_code(float code, float row) {
    return code >= row - 0.5 && code < row + 0.5;
}

float modulation_value(float code, uint layer) {
    float t = frame.time_resolution.x;
    vec4 a = audio_level();
    if (code >= MODULATION_RANDOM_BEAT - 0.5) {
        return hash12(vec2(floor(t * frame.mix_transport.z * 2.0), float(layer)));
    }
    if (is_code(code, MODULATION_BEAT)) return exp(-frame.mix_transport.w * 8.0);
    if (is_code(code, MODULATION_AUDIO_LOW)) return a.x;
    if (is_code(code, MODULATION_AUDIO_MID)) return a.y;
    if (is_code(code, MODULATION_AUDIO_HIGH)) return a.z;
    if (is_code(code, MODULATION_AUDIO_RMS)) return a.w;
    if (is_code(code, MODULATION_LFO_SINE)) return 0.5 + 0.5 * sin(t * TAU * 0.25);
    if (is_code(code, MODULATION_LFO_TRIANGLE)) return 1.0 - abs(fract(t * 0.25) * 2.0 - 1.0);
    if (is_code(code, MODULATION_LFO_SAW)) return fract(t * 0.25);
    return 0.0;
}

float slot_amount(uint n, uint layer, int modulation_variant) {
    vec4 controls = frame.effect_controls[n];
    vec4 modulation = frame.effect_modulation[n];
    float code = modulation_variant >= 0 ? float(modulation_variant) : modulation.x;
    return clamp(controls.z + modulation_value(code, layer) * modulation.y, 0.0, 1.0) * controls.y;
}

// Rotation of a colour about the grey axis.
vec3 hue_rotate(vec3 c, float angle) {
    vec3 k = normalize(vec3(1.0));
    float cos_a = cos(angle);
    return c * cos_a + cross(k, c) * sin(angle) + k * dot(k, c) * (1.0 - cos_a);
}

vec4 apply_color_effect(vec4 color, vec2 uv, float code, float s, float P) {
    if (s <= NO_STRENGTH) {
        return color;
    }
    float t = frame.time_resolution.x;
    vec3 rgb = color.rgb;
    float alpha = color.a;
    float y = luma(color.rgb);
    if (is_code(code, EFFECT_BRIGHTNESS)) {
        rgb = color.rgb * lerp(1.0, 2.8, P);
    } else if (is_code(code, EFFECT_CONTRAST)) {
        rgb = (color.rgb - 0.5) * lerp(0.25, 2.8, P) + 0.5;
    } else if (is_code(code, EFFECT_SATURATION)) {
        rgb = lerp(vec3(y), color.rgb, P * 2.0);
    } else if (is_code(code, EFFECT_HUE_SHIFT)) {
        rgb = hue_rotate(color.rgb, (P * 2.0 - 1.0) * PI);
    } else if (is_code(code, EFFECT_INVERT)) {
        rgb = 1.0 - color.rgb;
    } else if (is_code(code, EFFECT_POSTERIZE)) {
        float levels = 2.0 + floor(P * 14.0);
        rgb = floor(color.rgb * levels) / levels;
    } else if (is_code(code, EFFECT_THRESHOLD)) {
        rgb = vec3(step(P, y));
    } else if (is_code(code, EFFECT_SOLARIZE)) {
        rgb = abs(color.rgb - P) * 2.0;
    } else if (is_code(code, EFFECT_VIGNETTE)) {
        rgb = rgb * (1.0 - smoothstep_any(0.22, 0.95, length((uv - 0.5) * vec2(1.0, 0.72))) * P);
    } else if (is_code(code, EFFECT_STROBE)) {
        rgb = rgb * step(P, fract(t * frame.mix_transport.z * 8.0));
    } else if (is_code(code, EFFECT_SCANLINES)) {
        rgb = rgb * (0.72 + 0.28 * step(P, fract(uv.y * lerp(120.0, 900.0, P))));
    } else if (is_code(code, EFFECT_NOISE)) {
        vec2 size = vec2(frame.time_resolution.y, frame.time_resolution.z);
        rgb = rgb + (hash12(uv * size + floor(t * 40.0)) - 0.5) * P;
    } else if (is_code(code, EFFECT_LUMA_KEY)) {
        alpha = alpha * smoothstep_any(P - 0.08, P + 0.08, y);
    }
    return lerp(color, vec4(rgb, alpha), s);
}

// Slot m, one that changes only the pixel's own colour, applied to the colour the slot before
// it gave: what its own pass would do with that colour.
vec4 apply_folded_slot(vec4 color, vec2 uv, uint m, uint layer, int effect_variant, int modulation_variant) {
    vec4 controls = frame.effect_controls[m];
    float code = effect_variant > 0 ? float(effect_variant) : controls.x;
    return apply_color_effect(color, uv, code, slot_amount(m, layer, modulation_variant), controls.w);
}

#endif
