#version 450
// Test shader of the offscreen harness: a uniform colour plus the input texture sampled at the
// pixel centre, plus (when scale.z is 1) the fragment coordinate and the instance index.
layout(set = 0, binding = 0) uniform Probe {
    vec4 color;
    vec4 scale;  // xy: target size; z: weight of the coordinate term
} probe;
layout(set = 1, binding = 0) uniform texture2D image;
layout(set = 1, binding = 1) uniform sampler image_sampler;

layout(location = 0) flat in uint instance_index;
layout(location = 0) out vec4 out_color;

void main() {
    vec2 uv = gl_FragCoord.xy / probe.scale.xy;
    out_color = probe.color + texture(sampler2D(image, image_sampler), uv) +
                vec4(gl_FragCoord.xy, float(instance_index), 0.0) * probe.scale.z;
}
