#ifndef ZINTH_FRAME_UNIFORMS_GLSL
#define ZINTH_FRAME_UNIFORMS_GLSL

#include "common.glsl"

// The uniform block, the counts and the codes come from the C++ definitions
// (renderer/shader_contract.hpp), generated at build time.
#include "shader_contract.glsl"

// Output size with both sides at least 1.
vec2 frame_resolution() {
    return vec2(max(frame.time_resolution.y, 1.0), max(frame.time_resolution.z, 1.0));
}

// The audio levels as the shaders use them: clamped and lifted by a power of 0.72.
vec4 audio_level() {
    return pow_pos(clamp(frame.audio, 0.0, 1.0), 0.72);
}

#endif
