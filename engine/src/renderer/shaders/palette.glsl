#ifndef ZINTH_PALETTE_GLSL
#define ZINTH_PALETTE_GLSL

#include "common.glsl"
#include "shader_contract.glsl"

// Generator number (a float) to 1..GENERATOR_COUNT with half-integer bounds.
int generator_index(float k) {
    return int(clamp(floor(k + 0.5), 1.0, float(GENERATOR_COUNT)));
}

const vec3 PALETTE_DARK[GENERATOR_COUNT] = vec3[GENERATOR_COUNT](
    vec3(0.003, 0.006, 0.012), vec3(0.025, 0.002, 0.014), vec3(0.002, 0.006, 0.022),
    vec3(0.002, 0.014, 0.025), vec3(0.003, 0.008, 0.014), vec3(0.018, 0.002, 0.026),
    vec3(0.002, 0.012, 0.014), vec3(0.004, 0.008, 0.022), vec3(0.001, 0.003, 0.012),
    vec3(0.012, 0.004, 0.022), vec3(0.008, 0.002, 0.016), vec3(0.001, 0.009, 0.014),
    vec3(0.014, 0.003, 0.006), vec3(0.010, 0.002, 0.020), vec3(0.002, 0.008, 0.020),
    vec3(0.002, 0.008, 0.018));

const vec3 PALETTE_MIDDLE[GENERATOR_COUNT] = vec3[GENERATOR_COUNT](
    vec3(0.055, 0.14, 0.24), vec3(0.82, 0.10, 0.32), vec3(0.08, 0.28, 0.72),
    vec3(0.04, 0.68, 0.58), vec3(0.02, 0.72, 0.88), vec3(0.78, 0.08, 0.58),
    vec3(0.04, 0.46, 0.42), vec3(0.18, 0.48, 1.05), vec3(0.12, 0.24, 0.62),
    vec3(0.62, 0.12, 0.78), vec3(0.72, 0.16, 0.42), vec3(0.02, 0.68, 0.72),
    vec3(0.72, 0.14, 0.08), vec3(0.58, 0.10, 0.82), vec3(0.08, 0.36, 0.72),
    vec3(0.035, 0.46, 0.78));

const vec3 PALETTE_LIGHT[GENERATOR_COUNT] = vec3[GENERATOR_COUNT](
    vec3(1.36, 1.54, 1.72), vec3(1.65, 0.92, 0.22), vec3(0.52, 0.95, 1.55),
    vec3(0.76, 0.36, 1.35), vec3(0.88, 1.25, 1.45), vec3(1.50, 0.84, 0.26),
    vec3(1.16, 0.88, 0.38), vec3(1.15, 0.28, 0.92), vec3(0.82, 1.12, 1.55),
    vec3(0.22, 1.10, 1.22), vec3(1.35, 0.72, 0.82), vec3(0.70, 1.40, 1.22),
    vec3(1.55, 0.92, 0.28), vec3(1.32, 0.72, 1.18), vec3(1.12, 0.42, 0.82),
    vec3(1.62, 0.68, 0.18));

vec3 scene_palette(float k, float phase, vec3 tint) {
    int row = generator_index(k) - 1;
    float s = clamp(phase, 0.0, 1.0);
    vec3 c = lerp(PALETTE_DARK[row], PALETTE_MIDDLE[row], smoothstep_any(0.02, 0.66, s));
    c = lerp(c, PALETTE_LIGHT[row], smoothstep_any(0.60, 1.0, s));
    return lerp(c, c * 0.82 + tint * 0.32, 0.12);
}

#endif
