#version 450
// The position from vertex attribute 0; attribute 1 is read so that both are consumed.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 unused;

void main() {
    gl_Position = vec4(position.xy, 0.0, 1.0) + 0.0 * unused;
}
