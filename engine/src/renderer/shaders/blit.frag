#version 450
// Copies the program image to the window's surface texture.

layout(set = 0, binding = 0) uniform texture2D program_texture;
layout(set = 0, binding = 1) uniform sampler program_sampler;

layout(location = 0) out vec4 out_color;

void main() {
    vec2 size = vec2(textureSize(sampler2D(program_texture, program_sampler), 0));
    vec2 uv = gl_FragCoord.xy / max(size, vec2(1.0));
    out_color = textureLod(sampler2D(program_texture, program_sampler), uv, 0.0);
}
