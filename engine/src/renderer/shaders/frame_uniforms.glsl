#ifndef ZINTH_FRAME_UNIFORMS_GLSL
#define ZINTH_FRAME_UNIFORMS_GLSL

#include "common.glsl"

// Per-frame constants, 102 vec4 (1632 bytes); std140 packs arrays of vec4 without padding,
// so the offsets match the C++ FrameUniforms byte for byte.

const uint LAYER_COUNT = 8u;
const uint EFFECTS_PER_LAYER = 4u;

layout(std140, set = 0, binding = 0) uniform FrameUniforms {
    vec4 time_resolution;   // clock time, width, height, playing
    vec4 mix_transport;     // crossfader, intensity, speed, beat phase
    vec4 color_a;
    vec4 color_b;
    vec4 audio;             // conditioned low, mid, high, rms
    vec4 global_controls;   // blackout, any solo, onset pulse, rms
    vec4 layer_controls[8];     // visible, weighted opacity, media aspect, blend code
    vec4 layer_sources[8];      // generator number, -, result in texture B, -
    vec4 layer_colors[8];
    vec4 layer_transforms[8];   // position x, position y, scale, rotation (radians)
    vec4 effect_controls[32];   // effect code, enabled, amount, parameter
    vec4 effect_modulation[32]; // modulation code, modulation amount, -, -
} frame;

// Output size with both sides at least 1.
vec2 frame_resolution() {
    return vec2(max(frame.time_resolution.y, 1.0), max(frame.time_resolution.z, 1.0));
}

// The audio levels as the shaders use them: clamped and lifted by a power of 0.72.
vec4 audio_level() {
    return pow_pos(clamp(frame.audio, 0.0, 1.0), 0.72);
}

#endif
