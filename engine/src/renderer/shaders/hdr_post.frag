#version 450
#extension GL_GOOGLE_include_directive : require
// HDR scene to program image: bloom, a small saturation and exposure lift, a filmic tone
// curve, vignette, film grain and blackout.

#include "frame_uniforms.glsl"

layout(set = INPUT_SET, binding = IMAGE_BINDING) uniform texture2D scene_texture;
layout(set = INPUT_SET, binding = IMAGE_SAMPLER_BINDING) uniform sampler scene_sampler;

// Set when the scene is black everywhere (nothing was composited): the scene is not read and
// the bloom taps, all zero, are not taken.
layout(constant_id = HDR_POST_BLACK_SCENE_ID) const bool BLACK_SCENE = false;

layout(location = 0) out vec4 out_color;

float luminance(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

vec3 bloom_weighted(vec3 c) {
    return c * smoothstep_any(0.62, 1.42, luminance(c));
}

vec3 bloom_sample(vec2 uv) {
    return bloom_weighted(textureLod(sampler2D(scene_texture, scene_sampler), uv, 0.0).rgb);
}

// Taps along the axes land on texel centres: fetched directly, edges clamped as the
// clamp-to-edge sampler would.
vec3 bloom_fetch(ivec2 pixel, ivec2 offset, ivec2 last) {
    return bloom_weighted(texelFetch(sampler2D(scene_texture, scene_sampler), clamp(pixel + offset, ivec2(0), last), 0).rgb);
}

vec3 aces_film(vec3 x) {
    return clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
}

void main() {
    vec2 resolution = frame_resolution();
    vec2 uv = gl_FragCoord.xy / resolution;
    vec2 texel = vec2(1.0 / resolution.x, 1.0 / resolution.y);
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    ivec2 last = textureSize(sampler2D(scene_texture, scene_sampler), 0) - 1;

    vec3 color = BLACK_SCENE ? vec3(0.0) : texelFetch(sampler2D(scene_texture, scene_sampler), pixel, 0).rgb;

    const ivec2 axes[4] = ivec2[4](ivec2(1, 0), ivec2(-1, 0), ivec2(0, 1), ivec2(0, -1));
    const vec2 diagonals[4] = vec2[4](vec2(0.707, 0.707), vec2(-0.707, 0.707), vec2(0.707, -0.707), vec2(-0.707, -0.707));
    vec3 bloom = bloom_weighted(color) * 0.11;
    for (int i = 0; i < 4 && !BLACK_SCENE; ++i) {
        bloom = bloom + bloom_fetch(pixel, axes[i] * 3, last) * 0.055
                      + bloom_fetch(pixel, axes[i] * 8, last) * 0.035
                      + bloom_fetch(pixel, axes[i] * 17, last) * 0.018;
    }
    for (int i = 0; i < 4 && !BLACK_SCENE; ++i) {
        vec2 step = diagonals[i] * texel;
        bloom = bloom + bloom_sample(uv + step * 3.0) * 0.055
                      + bloom_sample(uv + step * 8.0) * 0.035
                      + bloom_sample(uv + step * 17.0) * 0.018;
    }

    vec4 a = audio_level();
    float onset = frame.global_controls.z;
    float beat = max(exp(-frame.mix_transport.w * 8.0), onset);
    float intensity = frame.mix_transport.y;

    color = color + bloom * (0.58 + intensity * 0.30 + beat * 0.13 + a.w * 0.32 + a.z * 0.18);
    float l = luminance(color);
    color = lerp(vec3(l), color, 1.06);
    color = color * (1.0 + beat * intensity * 0.085 + a.x * 0.055);
    color = aces_film(max(color - 0.006, vec3(0.0)));

    vec2 centred = uv * 2.0 - 1.0;
    vec2 q = centred * vec2(0.76, 1.0);
    float vignette = 1.0 - smoothstep_any(0.52, 1.46, dot(q, q)) * 0.34;
    color = color * vignette;

    float t = frame.time_resolution.x;
    float grain = hash12(gl_FragCoord.xy + floor(t * 60.0)) - 0.5;
    color = color + grain / 255.0 * 0.72;
    color = color * (1.0 - frame.global_controls.x);
    out_color = vec4(clamp(color, 0.0, 1.0), 1.0);
}
