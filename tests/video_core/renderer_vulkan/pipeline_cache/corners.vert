#version 450
// Three corners of the rectangle in the push constants: (x0, y0), (x1, y0), (x0, y1).
layout(push_constant) uniform Push {
    vec4 color;
    vec4 rect;
} push;

void main() {
    vec2 p = gl_VertexIndex == 0 ? push.rect.xy : (gl_VertexIndex == 1 ? push.rect.zy : push.rect.xw);
    gl_Position = vec4(p, 0.0, 1.0);
}
