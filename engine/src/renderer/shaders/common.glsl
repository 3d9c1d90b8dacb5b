#ifndef ZINTH_COMMON_GLSL
#define ZINTH_COMMON_GLSL
// Shared math. GLSL's own smoothstep, atan and pow are undefined in cases the formulas
// rely on (falling edges, the (-pi, pi] range, zero bases), so they are written out here.

const float PI = 3.14159265359;
const float TAU = 6.28318530718;

// mix as e0 + (e1 - e0) * s: equal ends give exactly that end, whatever s is.
float lerp(float e0, float e1, float s) { return e0 + (e1 - e0) * s; }
vec2 lerp(vec2 e0, vec2 e1, float s) { return e0 + (e1 - e0) * s; }
vec3 lerp(vec3 e0, vec3 e1, float s) { return e0 + (e1 - e0) * s; }
vec4 lerp(vec4 e0, vec4 e1, float s) { return e0 + (e1 - e0) * s; }

float smoothstep_any(float e0, float e1, float x) {
    float s = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return s * s * (3.0 - 2.0 * s);
}

// Two-argument arc tangent in (-pi, pi]; 0 at the origin.
float atan2_any(float y, float x) {
    if (x == 0.0 && y == 0.0) {
        return 0.0;
    }
    float a = atan(y, x);
    return a <= -PI ? PI : a;
}

// x^y for a positive exponent; bases at or below zero give 0.
float pow_pos(float x, float y) {
    return x > 0.0 ? pow(x, y) : 0.0;
}

vec4 pow_pos(vec4 x, float y) {
    return vec4(pow_pos(x.x, y), pow_pos(x.y, y), pow_pos(x.z, y), pow_pos(x.w, y));
}

vec2 rotate2(vec2 q, float angle) {
    float c = cos(angle);
    float s = sin(angle);
    return vec2(q.x * c + q.y * s, -q.x * s + q.y * c);
}

// The hash amplifies rounding differences, so its arithmetic is kept exact (no fused
// multiply-add) to give the same value wherever it is evaluated.
float hash12(vec2 q) {
    precise vec3 h = fract(vec3(q.x, q.y, q.x) * 0.1031);
    precise float d = dot(h, h.yzx + 33.33);
    h = h + d;
    precise float m = (h.x + h.y) * h.z;
    return fract(m);
}

vec2 hash22(vec2 q) {
    return vec2(hash12(q), hash12(q + vec2(19.19, 7.73)));
}

float luma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

#endif
