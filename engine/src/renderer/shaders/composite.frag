#version 450
#extension GL_GOOGLE_include_directive : require
// Blends the eight processed layers, bottom (0) to top (7), over black into the HDR scene.
// Linear and unclamped throughout; only the final step removes negatives.

#include "frame_uniforms.glsl"

layout(set = INPUT_SET, binding = 0) uniform texture2D layer_0_a;
layout(set = INPUT_SET, binding = 1) uniform texture2D layer_0_b;
layout(set = INPUT_SET, binding = 2) uniform texture2D layer_1_a;
layout(set = INPUT_SET, binding = 3) uniform texture2D layer_1_b;
layout(set = INPUT_SET, binding = 4) uniform texture2D layer_2_a;
layout(set = INPUT_SET, binding = 5) uniform texture2D layer_2_b;
layout(set = INPUT_SET, binding = 6) uniform texture2D layer_3_a;
layout(set = INPUT_SET, binding = 7) uniform texture2D layer_3_b;
layout(set = INPUT_SET, binding = 8) uniform texture2D layer_4_a;
layout(set = INPUT_SET, binding = 9) uniform texture2D layer_4_b;
layout(set = INPUT_SET, binding = 10) uniform texture2D layer_5_a;
layout(set = INPUT_SET, binding = 11) uniform texture2D layer_5_b;
layout(set = INPUT_SET, binding = 12) uniform texture2D layer_6_a;
layout(set = INPUT_SET, binding = 13) uniform texture2D layer_6_b;
layout(set = INPUT_SET, binding = 14) uniform texture2D layer_7_a;
layout(set = INPUT_SET, binding = 15) uniform texture2D layer_7_b;
layout(set = INPUT_SET, binding = PROCESSED_LAYERS_SAMPLER_BINDING) uniform sampler layer_sampler;

// What the pipeline knows of each layer: COMPOSITE_GENERAL reads everything from the uniforms;
// COMPOSITE_SKIPPED contributes nothing; otherwise 1 + 2 x blend code + (1 when the image is in
// texture B). On the CPU device a variant thus runs only the reads and the blend of the layers
// it mixes.
layout(constant_id = COMPOSITE_LAYER_0_ID) const int LAYER_0 = COMPOSITE_GENERAL;
layout(constant_id = COMPOSITE_LAYER_1_ID) const int LAYER_1 = COMPOSITE_GENERAL;
layout(constant_id = COMPOSITE_LAYER_2_ID) const int LAYER_2 = COMPOSITE_GENERAL;
layout(constant_id = COMPOSITE_LAYER_3_ID) const int LAYER_3 = COMPOSITE_GENERAL;
layout(constant_id = COMPOSITE_LAYER_4_ID) const int LAYER_4 = COMPOSITE_GENERAL;
layout(constant_id = COMPOSITE_LAYER_5_ID) const int LAYER_5 = COMPOSITE_GENERAL;
layout(constant_id = COMPOSITE_LAYER_6_ID) const int LAYER_6 = COMPOSITE_GENERAL;
layout(constant_id = COMPOSITE_LAYER_7_ID) const int LAYER_7 = COMPOSITE_GENERAL;

layout(location = 0) out vec4 out_color;

// Screen where the deciding channel is above 0.5, multiply (doubled) elsewhere.
float hard_mix(float base, float top, float decide) {
    return decide > 0.5 ? 1.0 - 2.0 * (1.0 - base) * (1.0 - top) : 2.0 * base * top;
}

vec3 hard_mix(vec3 base, vec3 top, vec3 decide) {
    return vec3(hard_mix(base.r, top.r, decide.r), hard_mix(base.g, top.g, decide.g), hard_mix(base.b, top.b, decide.b));
}

// The mode whose code is within 0.5 of `code`; codes beyond either end take that end's mode.
vec3 blend(vec3 base, vec3 top, float code) {
    if (code < BLEND_NORMAL + 0.5) return top;
    if (code < BLEND_ADD + 0.5) return base + top;
    if (code < BLEND_SCREEN + 0.5) return 1.0 - (1.0 - base) * (1.0 - top);
    if (code < BLEND_MULTIPLY + 0.5) return base * top;
    if (code < BLEND_OVERLAY + 0.5) {
        return hard_mix(base, top, base);
    }
    if (code < BLEND_DIFFERENCE + 0.5) return abs(base - top);
    if (code < BLEND_EXCLUSION + 0.5) return base + top - 2.0 * base * top;
    if (code < BLEND_LIGHTEN + 0.5) return max(base, top);
    if (code < BLEND_DARKEN + 0.5) return min(base, top);
    if (code < BLEND_COLOR_DODGE + 0.5) return base / max(vec3(0.02), 1.0 - top);
    if (code < BLEND_HARD_LIGHT + 0.5) {
        return hard_mix(base, top, top);
    }
    return (1.0 - 2.0 * top) * base * base + 2.0 * top * base;
}

// Blends layer i over the colour so far. A hidden or weightless layer leaves every pixel as
// it is, so its textures are not read; of the two textures only the one holding the layer's
// finished image is. The textures have the output's size, so the sample at the pixel's UV is
// the pixel's own texel.
vec3 composite_layer(vec3 color, uint i, int known, texture2D image_a, texture2D image_b, ivec2 pixel) {
    if (known == COMPOSITE_SKIPPED) {
        return color;
    }
    vec4 controls = frame.layer_controls[i];
    float blend_code = known == COMPOSITE_GENERAL ? controls.w : float((known - 1) / 2);
    bool in_b = known == COMPOSITE_GENERAL ? frame.layer_sources[i].z > 0.5 : (known - 1) % 2 == 1;
    if (controls.x * controls.y > 0.0) {
        vec4 image;
        if (in_b) {
            image = texelFetch(sampler2D(image_b, layer_sampler), pixel, 0);
        } else {
            image = texelFetch(sampler2D(image_a, layer_sampler), pixel, 0);
        }
        float coverage = clamp(controls.x * controls.y * image.a, 0.0, 1.0);
        color = lerp(color, blend(color, image.rgb, blend_code), coverage);
    }
    return color;
}

void main() {
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    vec3 color = vec3(0.0);
    color = composite_layer(color, 0u, LAYER_0, layer_0_a, layer_0_b, pixel);
    color = composite_layer(color, 1u, LAYER_1, layer_1_a, layer_1_b, pixel);
    color = composite_layer(color, 2u, LAYER_2, layer_2_a, layer_2_b, pixel);
    color = composite_layer(color, 3u, LAYER_3, layer_3_a, layer_3_b, pixel);
    color = composite_layer(color, 4u, LAYER_4, layer_4_a, layer_4_b, pixel);
    color = composite_layer(color, 5u, LAYER_5, layer_5_a, layer_5_b, pixel);
    color = composite_layer(color, 6u, LAYER_6, layer_6_a, layer_6_b, pixel);
    color = composite_layer(color, 7u, LAYER_7, layer_7_a, layer_7_b, pixel);
    out_color = vec4(max(color, vec3(0.0)), 1.0);
}
