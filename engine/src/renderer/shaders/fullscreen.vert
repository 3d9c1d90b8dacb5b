#version 450
// One triangle that covers the whole target; no vertex buffers. The instance index
// (which includes firstInstance) tells the fragment stage its layer or effect slot.

layout(location = 0) flat out uint v_instance;

void main() {
    const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
    v_instance = uint(gl_InstanceIndex);
}
