#version 450
// The blit helper's vertex shader: one triangle covering the viewport, from the vertex index
// alone (no vertex buffer), with the texture coordinate of each corner.
layout(location = 0) out vec2 uv;

void main() {
    uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
