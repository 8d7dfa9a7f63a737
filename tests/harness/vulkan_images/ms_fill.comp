#version 450
// Fills a multisampled image from a buffer, sample by sample: invocation (x, y, s) stores
// data[(s * height + y) * width + x] into sample s of texel (x, y).
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, r32ui) uniform writeonly uimage2DMS image;
layout(set = 0, binding = 1, std430) readonly buffer Data {
    uint data[];
};
layout(push_constant) uniform Size {
    uint width;
    uint height;
};

void main() {
    const uvec3 id = gl_GlobalInvocationID;
    imageStore(image, ivec2(id.xy), int(id.z), uvec4(data[(id.z * height + id.y) * width + id.x]));
}
