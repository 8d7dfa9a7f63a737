#version 450
// The native reference's coloured triangles: clip-space position and linear colour per vertex.
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 out_colour;

void main() {
    gl_Position = vec4(position, 0.0, 1.0);
    out_colour = colour;
}
