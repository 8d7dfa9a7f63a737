#pragma once

// Guest descriptors built from named fields, for the texture cache's tests.

#include "common/types.h"
#include "video_core/amdgpu/resource_registers.h"

namespace TextureTest {

/// A texture descriptor from its fields.
struct TextureFields {
    u64 address = 0x10000000;
    u32 data_format = 10; // 8_8_8_8
    u32 number_format = 0;
    u32 width = 256;
    u32 height = 256;
    u32 pitch = 256;
    u32 depth = 1; ///< the depth field + 1
    u32 type = 9;
    u32 tile_mode = 13;
    u32 last_level = 0;
    u32 base_level = 0;
    bool pow2 = false;
    bool alt = false;
    u32 base_array = 0;
    u32 last_array = 0;
    u32 dst_select = 0xFAC; // x=R(4), y=G(5), z=B(6), w=A(7)
    u32 min_lod = 0;

    AmdGpu::ImageDescriptor Build() const {
        const u64 base = address >> 8;
        AmdGpu::ImageDescriptor d{};
        d.dw[0] = static_cast<u32>(base);
        d.dw[1] =
            static_cast<u32>(base >> 32) | min_lod << 8 | data_format << 20 | number_format << 26;
        d.dw[2] = (width - 1) | (height - 1) << 14;
        d.dw[3] = dst_select | base_level << 12 | last_level << 16 | tile_mode << 20 |
                  u32{pow2} << 25 | type << 28;
        d.dw[4] = (depth - 1) | (pitch - 1) << 13;
        d.dw[5] = base_array | last_array << 13;
        d.dw[6] = u32{alt} << 24;
        return d;
    }
};

/// A sampler descriptor from its fields.
struct SamplerFields {
    u32 clamp_x = 0;
    u32 clamp_y = 0;
    u32 clamp_z = 0;
    u32 aniso_ratio = 0;
    u32 compare = 0;
    u32 min_lod = 0;  ///< 4.8 fixed point
    u32 max_lod = 0;  ///< 4.8 fixed point
    u32 lod_bias = 0; ///< the raw signed 14-bit field
    u32 mag_filter = 0;
    u32 min_filter = 0;
    u32 mip_filter = 0;
    u32 border_ptr = 0;
    u32 border_type = 0;

    AmdGpu::SamplerDescriptor Build() const {
        AmdGpu::SamplerDescriptor d{};
        d.dw[0] = clamp_x | clamp_y << 3 | clamp_z << 6 | aniso_ratio << 9 | compare << 12;
        d.dw[1] = min_lod | max_lod << 12;
        d.dw[2] = lod_bias | mag_filter << 20 | min_filter << 22 | mip_filter << 26;
        d.dw[3] = border_ptr | border_type << 30;
        return d;
    }
};

} // namespace TextureTest
