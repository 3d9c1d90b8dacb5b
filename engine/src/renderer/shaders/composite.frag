#version 450
#extension GL_GOOGLE_include_directive : require
// Blends the eight processed layers, bottom (0) to top (7), over black into the HDR scene.
// Linear and unclamped throughout; only the final step removes negatives.

#include "frame_uniforms.glsl"

layout(set = 1, binding = 0) uniform texture2D layer_0_a;
layout(set = 1, binding = 1) uniform texture2D layer_0_b;
layout(set = 1, binding = 2) uniform texture2D layer_1_a;
layout(set = 1, binding = 3) uniform texture2D layer_1_b;
layout(set = 1, binding = 4) uniform texture2D layer_2_a;
layout(set = 1, binding = 5) uniform texture2D layer_2_b;
layout(set = 1, binding = 6) uniform texture2D layer_3_a;
layout(set = 1, binding = 7) uniform texture2D layer_3_b;
layout(set = 1, binding = 8) uniform texture2D layer_4_a;
layout(set = 1, binding = 9) uniform texture2D layer_4_b;
layout(set = 1, binding = 10) uniform texture2D layer_5_a;
layout(set = 1, binding = 11) uniform texture2D layer_5_b;
layout(set = 1, binding = 12) uniform texture2D layer_6_a;
layout(set = 1, binding = 13) uniform texture2D layer_6_b;
layout(set = 1, binding = 14) uniform texture2D layer_7_a;
layout(set = 1, binding = 15) uniform texture2D layer_7_b;
layout(set = 1, binding = 16) uniform sampler layer_sampler;

layout(location = 0) out vec4 out_color;

#define FETCH(tex) texelFetch(sampler2D(tex, layer_sampler), pixel, 0)

// The layer textures have the output's size, so the sample at the pixel's UV is its own
// texel; only the texture that holds the layer's finished image is read.
vec4 sample_layer(uint layer, bool in_b, ivec2 pixel) {
    switch (layer * 2u + (in_b ? 1u : 0u)) {
        case 0u: return FETCH(layer_0_a);
        case 1u: return FETCH(layer_0_b);
        case 2u: return FETCH(layer_1_a);
        case 3u: return FETCH(layer_1_b);
        case 4u: return FETCH(layer_2_a);
        case 5u: return FETCH(layer_2_b);
        case 6u: return FETCH(layer_3_a);
        case 7u: return FETCH(layer_3_b);
        case 8u: return FETCH(layer_4_a);
        case 9u: return FETCH(layer_4_b);
        case 10u: return FETCH(layer_5_a);
        case 11u: return FETCH(layer_5_b);
        case 12u: return FETCH(layer_6_a);
        case 13u: return FETCH(layer_6_b);
        case 14u: return FETCH(layer_7_a);
        default: return FETCH(layer_7_b);
    }
}

// Screen where the deciding channel is above 0.5, multiply (doubled) elsewhere.
float hard_mix(float base, float top, float decide) {
    return decide > 0.5 ? 1.0 - 2.0 * (1.0 - base) * (1.0 - top) : 2.0 * base * top;
}

vec3 hard_mix(vec3 base, vec3 top, vec3 decide) {
    return vec3(hard_mix(base.r, top.r, decide.r), hard_mix(base.g, top.g, decide.g), hard_mix(base.b, top.b, decide.b));
}

vec3 blend(vec3 base, vec3 top, float code) {
    if (code < 0.5) return top;
    if (code < 1.5) return base + top;
    if (code < 2.5) return 1.0 - (1.0 - base) * (1.0 - top);
    if (code < 3.5) return base * top;
    if (code < 4.5) {
        return hard_mix(base, top, base);
    }
    if (code < 5.5) return abs(base - top);
    if (code < 6.5) return base + top - 2.0 * base * top;
    if (code < 7.5) return max(base, top);
    if (code < 8.5) return min(base, top);
    if (code < 9.5) return base / max(vec3(0.02), 1.0 - top);
    if (code < 10.5) {
        return hard_mix(base, top, top);
    }
    return (1.0 - 2.0 * top) * base * base + 2.0 * top * base;
}

void main() {
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    vec3 color = vec3(0.0);
    for (uint layer = 0u; layer < LAYER_COUNT; ++layer) {
        vec4 controls = frame.layer_controls[layer];
        // A layer that is hidden or weighs nothing leaves every pixel unchanged.
        if (controls.x * controls.y <= 0.0) {
            continue;
        }
        vec4 image = sample_layer(layer, frame.layer_sources[layer].z > 0.5, pixel);
        float coverage = clamp(controls.x * controls.y * image.a, 0.0, 1.0);
        color = lerp(color, blend(color, image.rgb, controls.w), coverage);
    }
    out_color = vec4(max(color, vec3(0.0)), 1.0);
}
