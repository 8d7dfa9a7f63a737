#version 450
// The vertex shader of the blit helper and of the presenter's post-processing pass: one triangle
// covering the viewport, from the vertex index alone (no vertex buffer), with the texture
// coordinate of each corner (0 to 1 across the viewport).
layout(location = 0) out vec2 uv;

void main() {
    uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
