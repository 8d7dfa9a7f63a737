#version 450
// The vertex stage of the tessellation draws: the vertex's attribute as the one 16-byte slot of
// its control point (the hull reads it as an input control point).
layout(location = 0) in vec4 point_data;
layout(location = 0) out vec4 control_point[1];
void main() {
    control_point[0] = point_data;
    gl_Position = point_data;
}
