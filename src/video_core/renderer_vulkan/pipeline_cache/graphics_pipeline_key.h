#pragma once

// GraphicsPipelineKey: everything of the GPU register state and of the compiled stages that
// changes the Vulkan graphics pipeline of a draw. Draws whose keys are bytewise equal share one
// pipeline. The key is stored raw in the disk cache's key records, so its 344 bytes are a file
// format (little-endian; every byte defined: the key is zero-filled before it is computed, so
// unused fields and gaps are 0).

#include <array>
#include <cstddef>
#include <cstring>

#include "common/types.h"

namespace Vulkan {

/// One colour target: bits 0-5 data format (8 stored as 9, 18 as 17, 7 as 6), bits 6-9 number
/// format, bits 10-12 number conversion, bits 13-16 export format, bytes 3-6 the component selects
/// of R, G, B and A (0 zero, 4 X, 5 Y, 6 Z, 7 W).
struct ColorAttachmentKey {
    u64 raw; ///< trivial, so that the key is a plain record that memset and memcmp may treat whole

    u32 DataFormat() const { return static_cast<u32>(raw & 0x3F); }
    u32 NumberFormat() const { return static_cast<u32>((raw >> 6) & 0xF); }
    u32 NumberConversion() const { return static_cast<u32>((raw >> 10) & 0x7); }
    u32 ExportFormat() const { return static_cast<u32>((raw >> 13) & 0xF); }
    /// The four selects as one u32, R in byte 0.
    u32 Swizzle() const { return static_cast<u32>((raw >> 24) & 0xFFFFFFFFu); }
    /// Select of component k (0 R .. 3 A).
    u32 Select(u32 k) const { return static_cast<u32>((raw >> (24 + 8 * k)) & 0xFF); }

    static ColorAttachmentKey Make(u32 data_format, u32 number_format, u32 conversion,
                                   u32 export_format, u32 swizzle) {
        return {u64{data_format & 0x3F} | u64{number_format & 0xF} << 6 |
                u64{conversion & 0x7} << 10 | u64{export_format & 0xF} << 13 | u64{swizzle} << 24};
    }
};
static_assert(sizeof(ColorAttachmentKey) == 8);

struct GraphicsPipelineKey {
    /// Name key of each stage's permutation by Shader::SwStage; 0 for an unused stage.
    std::array<u64, 6> stage_hashes;
    /// vk::Format of each fetch attribute in layout order; 0 past the last and when left dynamic.
    std::array<u32, 32> vertex_formats;
    u32 patch_control_points;  ///< VGT_LS_HS_CONFIG bits 8-13 with hull stages, else 0
    u32 num_color_attachments; ///< bit length of the pixel shader's colour-output mask
    std::array<ColorAttachmentKey, 8> color_buffers;
    std::array<u32, 8> blend_controls; ///< CB_BLENDi_CONTROL of an enabled blend, else 0
    std::array<u32, 8> write_masks;    ///< bits 0-3: R, G, B, A of the attachment written
    u32 cb_shader_mask;                ///< CB_SHADER_MASK, raw
    u32 logic_op;                      ///< the ROP3 code
    u8 num_samples;                    ///< the draw's raster sample count
    u8 depth_samples;                  ///< 1 without a depth attachment
    std::array<u8, 8> color_samples;   ///< 0 for a target not processed
    std::array<u8, 2> gap0;
    u32 mrt_mask; ///< the pixel shader's colour-output mask (bit i: writes target i)
    /// Bits 0-1 depth (z) format, bit 2 stencil present, bit 3 depth clamp.
    u8 depth_stencil;
    std::array<u8, 3> gap1;
    /// Bits 0-4 primitive type, 5-6 polygon mode (0 points, 1 lines, 2 fill), 7 clip space
    /// (depth 0..1), 8 provoking vertex last, 9 depth clip enable.
    u16 primitive;
    std::array<u8, 2> gap2;

    u32 ZFormat() const { return depth_stencil & 3u; }
    bool StencilPresent() const { return (depth_stencil >> 2) & 1u; }
    bool DepthClamp() const { return (depth_stencil >> 3) & 1u; }
    u32 PrimitiveType() const { return primitive & 0x1Fu; }
    u32 PolygonMode() const { return (primitive >> 5) & 3u; }
    bool ClipSpaceZeroToOne() const { return (primitive >> 7) & 1u; }
    bool ProvokingVertexLast() const { return (primitive >> 8) & 1u; }
    bool DepthClipEnable() const { return (primitive >> 9) & 1u; }

    bool operator==(const GraphicsPipelineKey& other) const {
        return std::memcmp(this, &other, sizeof(GraphicsPipelineKey)) == 0;
    }
};
static_assert(sizeof(GraphicsPipelineKey) == 344);
static_assert(offsetof(GraphicsPipelineKey, vertex_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, color_buffers) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, logic_op) == 316);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, mrt_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, depth_stencil) == 336);
static_assert(offsetof(GraphicsPipelineKey, primitive) == 340);

/// XXH3-64 of the key's 344 bytes (seed 0).
u64 HashGraphicsPipelineKey(const GraphicsPipelineKey& key);

struct GraphicsPipelineKeyHash {
    std::size_t operator()(const GraphicsPipelineKey& key) const {
        return static_cast<std::size_t>(HashGraphicsPipelineKey(key));
    }
};

} // namespace Vulkan
