#version 450
// Test probe: copies every texel of a sampled image, as 32-bit floats, into a storage buffer
// (row-major RGBA), so a host pass's float output is read back without rounding.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1) uniform sampler nearest;
layout(set = 0, binding = 2, std430) writeonly buffer Texels {
    vec4 texels[];
};

void main() {
    const ivec2 size = textureSize(sampler2D(image, nearest), 0);
    const ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (at.x < size.x && at.y < size.y) {
        texels[at.y * size.x + at.x] = texelFetch(sampler2D(image, nearest), at, 0);
    }
}
