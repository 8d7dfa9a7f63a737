#version 450
// Position and colour straight through: the vertex stage of draws that test generated stages.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 out_colour;
void main() {
    gl_Position = position;
    out_colour = colour;
}
