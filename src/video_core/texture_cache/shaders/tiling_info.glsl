// The tiling dispatch's parameter record (binding 2), read with the scalar block layout: 4-byte
// fields without padding, so mips starts at byte 12 and the record is 268 bytes, as
// VideoCore::TilingInfo lays it out on the host.
#extension GL_EXT_scalar_block_layout : require

struct MipInfo {
    uint size;   // bytes of the level
    uint pitch;  // elements per row (blocks for block-compressed images)
    uint height; // rows
    uint offset; // byte offset of the level in the tiled data
};

layout(scalar, set = 0, binding = 2) uniform TilingInfo {
    uint bank_swizzle;
    uint micro_tiled_mips;
    uint num_mips;
    MipInfo mips[16];
} info;
