#pragma once

// VideoCore::ImageInfo: the plain value that describes one guest image: where it lies in guest
// memory and how many bytes it covers, its host pixel format, dimensions, levels, layers and
// samples, and how the console GPU tiles it, with the byte layout of every mip level. Built from
// a colour or depth render target's registers, a texture descriptor, a display buffer's attributes,
// or nothing; compared and copied by value.
//
// Register and descriptor words are guest input. A description the GPU could not have meant stops
// the process through the GPU assertion with a message naming the field; nothing here overruns or
// wraps: sizes are computed in 64 bits and a size that does not fit the 32-bit layout fields stops
// naming it.

#include <array>
#include <optional>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/amdgpu/tiling.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace VideoCore {

/// Bits per element (bits per 4x4 block for block-compressed formats) of a GCN data format; 0 for
/// the invalid format, 0xFFFFFFFF for formats without a size (15, 23 to 31). A data format above
/// 41 stops with "Invalid data format = {}".
u32 NumBitsPerBlock(u32 data_format);
/// As NumBitsPerBlock, except that block-compressed formats give bits per texel.
u32 NumBitsPerElement(u32 data_format);

/// A (data format, number format) pair after the remapping that precedes the host-format lookup.
struct GuestFormat {
    u32 data_format;
    u32 number_format;
};
/// Remapping of a colour target's (data format, number type).
GuestFormat RemapColorTargetFormat(u32 data_format, u32 number_type);
/// Remapping of a texture descriptor's (data format, number format).
GuestFormat RemapTextureFormat(u32 data_format, u32 number_format);

/// The host format of a colour target (its formats after the colour-target remapping).
vk::Format ColorTargetFormat(const AmdGpu::ColorTargetRegisters& target);

/// How a shader binds a texture descriptor, from its image resource record.
struct ImageBindingFlags {
    bool is_depth = false;   ///< the shader samples it as depth
    bool is_array = false;   ///< the shader declares an array view
    bool is_storage = false; ///< the shader writes it
};

struct ImageProperties {
    u8 volume : 1 = 0;           ///< 3D image
    u8 tiled : 1 = 0;            ///< not linear
    u8 pow2_padded : 1 = 0;      ///< dimensions padded to powers of two
    u8 block_compressed : 1 = 0; ///< 4x4 block format
    u8 depth_image : 1 = 0;      ///< depth image or depth-sampled texture
    u8 stencil_plane : 1 = 0;    ///< depth image with stencil

    constexpr bool operator==(const ImageProperties&) const = default;
};
static_assert(sizeof(ImageProperties) == 1);

/// Layout of one mip level.
struct MipInfo {
    u32 size = 0;   ///< bytes of the level over all layers and depth slices
    u32 pitch = 0;  ///< row pitch in texels after alignment
    u32 height = 0; ///< rows after alignment
    u32 offset = 0; ///< byte offset of the level from guest_address

    constexpr bool operator==(const MipInfo&) const = default;
};

/// GCN image-type codes to which the constructors fold every descriptor type.
inline constexpr u64 ImageType1D = 8;
inline constexpr u64 ImageType2D = 9;
inline constexpr u64 ImageType3D = 10;

inline constexpr u32 MaxMipLevels = 16;

/// The Vulkan image type of a guest image type: 8 and 12 one-dimensional, 9, 13 and 14
/// two-dimensional, 10 three-dimensional. Any other type (the cube 11, the multisampled array 15)
/// has no Vulkan counterpart and stops with "Unexpected image type <type>".
vk::ImageType ConvertImageType(u64 type);

struct ImageInfo {
    /// The default description: linear aligned, one 1 x 1 level, Undefined format.
    ImageInfo() = default;
    /// A colour render target. `size_hint` is 0 or a width (bits 0-15) and height (bits 16-31).
    ImageInfo(const AmdGpu::ColorTargetRegisters& target, u32 size_hint);
    /// The depth render target, at the read bases or (with `write_bases`) the write bases.
    ImageInfo(const AmdGpu::DepthTargetRegisters& target, u32 size_hint, bool write_bases);
    /// A texture descriptor bound with `binding`.
    ImageInfo(const AmdGpu::ImageDescriptor& desc, ImageBindingFlags binding);
    /// A video-out display buffer at `address`. An unknown pixel format stops.
    ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address);
    /// Whether a display buffer of video-out pixel format `pixel_format` can be described.
    static bool DescribesDisplayFormat(u32 pixel_format);

    /// Fills `mips`, `micro_tiled_mips` and `guest_size` from the other fields.
    void UpdateSize();

    /// The level of `other` that this single-level description is, or -1.
    s32 MipOf(const ImageInfo& other) const;
    /// The layer of `other`'s level `mip` that this description is, or -1.
    s32 SliceOf(const ImageInfo& other, s32 mip) const;
    /// The extent of `other` that a plain copy can move into this image, or nothing.
    std::optional<vk::Extent3D> CheckCompatible(const ImageInfo& other) const;

    AmdGpu::ArrayMode GetArrayMode() const { return static_cast<AmdGpu::ArrayMode>(array_mode); }
    bool IsTiled() const { return props.tiled != 0; }

    u64 cmask_address = 0;
    u64 fmask_address = 0;
    u64 htile_address = 0;
    u32 htile_clear_mask = 0xFFFFFFFF;
    ImageProperties props{};
    vk::Format pixel_format = vk::Format::eUndefined;
    u64 type = ImageType2D;
    u32 levels = 1;
    u32 layers = 1;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u32 num_bits = 0;
    u32 num_samples = 1;
    u32 pitch = 0;
    u32 tile_mode = 0;
    u32 array_mode = static_cast<u32>(AmdGpu::ArrayMode::ArrayLinearAligned);
    std::array<MipInfo, MaxMipLevels> mips{};
    u32 micro_tiled_mips = 0;
    VAddr guest_address = 0;
    u32 guest_size = 0;
    u8 alt_bank = 0;
    bool alt_tile = false;
    u64 stencil_address = 0;
    u32 stencil_size = 0;
};

} // namespace VideoCore
