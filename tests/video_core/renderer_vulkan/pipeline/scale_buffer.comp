#version 450
// dst[i] = src[i] * ud_regs[0] + ud_regs[15] + the last word of the push block: binds the two
// first storage buffers and reads both ends of the 120-byte push block.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer Source { uint data[]; } src;
layout(set = 0, binding = 1) writeonly buffer Destination { uint data[]; } dst;
layout(push_constant) uniform PushData {
    vec4 viewport;
    uvec4 ud_regs[4];
    uvec4 buf_offsets01[2];
    uvec2 buf_offsets2;
} push;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    dst.data[i] = src.data[i] * push.ud_regs[0].x + push.ud_regs[3].w + push.buf_offsets2.y;
}
