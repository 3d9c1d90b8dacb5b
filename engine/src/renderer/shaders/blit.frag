#version 450
#extension GL_GOOGLE_include_directive : require
// Copies the program image to the window's surface texture.

#define ZINTH_WITHOUT_FRAME_UNIFORMS
#include "shader_contract.glsl"

layout(set = BLIT_SET, binding = IMAGE_BINDING) uniform texture2D program_texture;
layout(set = BLIT_SET, binding = IMAGE_SAMPLER_BINDING) uniform sampler program_sampler;

layout(location = 0) out vec4 out_color;

void main() {
    // The sample at this pixel's UV over the program image's size lands on a texel centre (or
    // beyond the edge, which clamps): fetching the texel gives the same colour unfiltered.
    ivec2 last = textureSize(sampler2D(program_texture, program_sampler), 0) - 1;
    out_color = texelFetch(sampler2D(program_texture, program_sampler), clamp(ivec2(gl_FragCoord.xy), ivec2(0), last), 0);
}
