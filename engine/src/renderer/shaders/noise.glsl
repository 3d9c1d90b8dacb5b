#ifndef ZINTH_NOISE_GLSL
#define ZINTH_NOISE_GLSL

#include "common.glsl"

float value_noise(vec2 q) {
    vec2 c = floor(q);
    vec2 f = fract(q);
    vec2 u = f * f * (3.0 - 2.0 * f);
    float h_a = hash12(c);
    float h_b = hash12(c + vec2(1.0, 0.0));
    float h_c = hash12(c + vec2(0.0, 1.0));
    float h_d = hash12(c + vec2(1.0, 1.0));
    return lerp(lerp(h_a, h_b, u.x), lerp(h_c, h_d, u.x), u.y);
}

float fbm(vec2 q) {
    float sum = 0.0;
    float weight = 0.52;
    for (int octave = 0; octave < 4; ++octave) {
        sum += value_noise(q) * weight;
        q = rotate2(q * 2.03, 0.58) + vec2(7.1, -3.7);
        weight *= 0.5;
    }
    return sum;
}

float line_glow(float d, float width) {
    return exp(-abs(d) / max(width, 0.0001));
}

float sd_hex(vec2 q) {
    vec2 h = abs(q);
    return max(dot(h, normalize(vec2(1.0, 1.732))), h.x) - 1.0;
}

#endif
