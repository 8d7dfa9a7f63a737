#version 450
// Reads every field of the tiling parameter record through the tile manager's own declaration
// and writes them out in order as words, so the test sees where each field was read from.
#extension GL_GOOGLE_include_directive : require
#include "tiling_info.glsl"

layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer Out { uint words[]; } out_buf;

void main() {
    out_buf.words[0] = info.bank_swizzle;
    out_buf.words[1] = info.micro_tiled_mips;
    out_buf.words[2] = info.num_mips;
    for (uint mip = 0; mip < 16; ++mip) {
        out_buf.words[3 + mip * 4 + 0] = info.mips[mip].size;
        out_buf.words[3 + mip * 4 + 1] = info.mips[mip].pitch;
        out_buf.words[3 + mip * 4 + 2] = info.mips[mip].height;
        out_buf.words[3 + mip * 4 + 3] = info.mips[mip].offset;
    }
}
