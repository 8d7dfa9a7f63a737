#version 450
// Reads guest words the way recompiled shaders do: the block's entry of the BDA page table gives
// the device address of the block's first byte. Invocation i writes the u32 at guest address
// address + 4 * i, or 0xDEADBEEF when the block is not resident.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 64) in;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer Word {
    uint value;
};

layout(set = 0, binding = 0, std430) readonly buffer PageTable {
    uint64_t entries[];
};

layout(set = 0, binding = 1, std430) writeonly buffer Result {
    uint words[];
};

layout(push_constant) uniform Probe {
    uint64_t address;
    uint block_bits;
    uint count;
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= count) {
        return;
    }
    const uint64_t guest = address + uint64_t(i) * 4ul;
    const uint64_t entry = entries[uint(guest >> block_bits)];
    if (entry == 0ul) {
        words[i] = 0xDEADBEEFu;
        return;
    }
    const uint64_t offset = guest & ((uint64_t(1) << block_bits) - 1ul);
    words[i] = Word(entry + offset).value;
}
