#version 450
// The triangle (-1, -1), (1, -1), (-1, 1) picked by the vertex index (modulo 3), moved right by one
// unit (half the target) per instance.
void main() {
    const vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0));
    vec2 p = corners[gl_VertexIndex % 3];
    p.x += float(gl_InstanceIndex);
    gl_Position = vec4(p, 0.0, 1.0);
}
