#version 450
// The smallest useful compute shader: a module CompileSPV must accept.
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer Out { uint value; } out_buf;
void main() {
    out_buf.value = 1u;
}
