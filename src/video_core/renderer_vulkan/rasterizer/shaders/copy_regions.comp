#version 450

// The built-in copy shader that replaces the game's copy shader: work group X copies region X of
// the region list, dword by dword, from the source binding to the destination binding. A region
// is (source dword, destination dword, size in dwords, 0), relative to the bound ranges.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint count;
};

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};

layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};

layout(std430, set = 0, binding = 2) readonly buffer Regions {
    uvec4 regions[];
};

void main() {
    const uint index = gl_WorkGroupID.x;
    if (index >= count) {
        return;
    }
    const uvec4 region = regions[index];
    for (uint i = gl_LocalInvocationID.x; i < region.z; i += 64u) {
        dst[region.y + i] = src[region.x + i];
    }
}
