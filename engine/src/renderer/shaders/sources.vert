#version 450
#extension GL_GOOGLE_include_directive : require
// The covering triangle of fullscreen.vert, plus what every fragment of a source draw would
// otherwise compute alike: Particle Bloom's particles, which depend only on the layer, the
// clock and the audio. Three vertices compute them instead of every pixel.

#include "frame_uniforms.glsl"
#include "generators.glsl"

layout(location = 0) flat out uint v_instance;
layout(location = 1) flat out vec4 v_particle_positions[PARTICLES / 2];
layout(location = 1 + PARTICLES / 2) flat out vec4 v_particle_gains[PARTICLES / 4];

void main() {
    const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
    v_instance = uint(gl_InstanceIndex);

    float layer = float(v_instance % LAYER_COUNT);
    float t = frame.time_resolution.x;
    vec4 a = audio_level();
    for (int index = 0; index < PARTICLES; ++index) {
        vec3 particle = particle_orbit(index, layer, t, a);
        if (index % 2 == 0) {
            v_particle_positions[index / 2].xy = particle.xy;
        } else {
            v_particle_positions[index / 2].zw = particle.xy;
        }
        v_particle_gains[index / 4][index % 4] = particle.z;
    }
}
