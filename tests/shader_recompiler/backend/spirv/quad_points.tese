#version 450
// One point per corner of the quad domain, at pixel (u, v) of a 2 by 2 target, carrying the
// colour of the control point the domain corner takes: shows which input vertex became which
// control point.
layout(quads, equal_spacing, cw, point_mode) in;
layout(location = 0) in vec4 colour_in[];
layout(location = 0) out vec4 colour;
void main() {
    const int index = int(gl_TessCoord.y) * 2 + int(gl_TessCoord.x);
    colour = colour_in[index];
    gl_Position = vec4(gl_TessCoord.x - 0.5, gl_TessCoord.y - 0.5, 0.0, 1.0);
    gl_PointSize = 1.0;
}
