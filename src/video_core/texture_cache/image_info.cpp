/*
 * Works out where a guest image lies in memory, how each mip level is laid out, and whether two
 * such images overlap in a usable way. The texture and display-buffer constructors fill in the
 * fields and then run UpdateSize, which walks the mip chain. The colour and depth target
 * constructors instead take the size from tile counts in the registers and fill just the first mip
 * entry. MipOf, SliceOf and CheckCompatible compare finished descriptions, the first two through
 * the mip entries, so the layout must be filled before they run. Sizes go through SizeProduct and
 * FitGuestSize, so an oversized image stops instead of wrapping.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "common/assert.h"
#include "common/neo_mode.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace VideoCore {

vk::ImageType ConvertImageType(u64 type) {
    switch (type) {
    case 8:
    case 12:
        return vk::ImageType::e1D;
    case 9:
    case 13:
    case 14:
        return vk::ImageType::e2D;
    case 10:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", type);
    }
}
namespace {

// NumBitsPerBlock returns this marker as it stands, so it can reach size arithmetic as a bit
// count. A linear level then needs at least 64 texels of it, about 34 billion bytes, which
// FitGuestSize refuses.
constexpr u32 NoSize = 0xFFFFFFFF;

// Index: data format 0 to 41.
constexpr std::array<u32, 42> BitsPerBlock{
    0,      8,      16,     16,     32, 32, 32, 32, 32,  32,     32,     64,     64,     96,
    128,    NoSize, 16,     16,     16, 16, 32, 32, 64,  NoSize, NoSize, NoSize, NoSize, NoSize,
    NoSize, NoSize, NoSize, NoSize, 16, 16, 32, 64, 128, 128,    64,     128,    128,    128,
};

// The range must match the compressed cases of NumBitsPerElement, because UpdateSize converts
// texels to blocks on the strength of this flag.
constexpr bool IsBlockCompressedFormat(u32 data_format) {
    return data_format >= 35 && data_format <= 41;
}

/// Product of layout factors in 64 bits; a product past 64 bits stops, naming the factors.
u64 SizeProduct(u64 a, u64 b) {
    u64 product = 0;
    if (__builtin_mul_overflow(a, b, &product)) [[unlikely]] {
        UNREACHABLE_MSG("Image size {} x {} does not fit in 64 bits", a, b);
    }
    return product;
}

/// A byte count that must fit a 32-bit layout field.
u32 FitGuestSize(u64 size) {
    ASSERT_MSG(size <= std::numeric_limits<u32>::max(), "Image size {} does not fit in 32 bits",
               size);
    return static_cast<u32>(size);
}

// Divides instead of masking, so the alignment need not be a power of two, but it must not be
// zero. AlignUp(100, 64) computes 163 / 64 * 64 = 128.
u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool NeoModeOn() {
    return Common::NeoMode() != 0;
}

/// Bytes per 64 texels of one depth slice: (slice tile max + 1) x element bytes. A Z format of 0
/// (invalid) has no size.
u64 GetDepthSliceSize(u32 slice_tile_max, u32 z_format) {
    // Without this stop, format 0 would fall into the two-byte branch below and get a plausible
    // size.
    ASSERT(z_format != 0);
    // The result still lacks a factor of 64 texels per tile, which the depth constructor applies
    // last. A slice tile max of 99 with format 3 gives 400, hence 25600 bytes per slice and
    // sample.
    return (u64{slice_tile_max} + 1) * (z_format == 3 ? 4 : 2);
}

/// Linear-aligned row pitch in texels: the width rounded up to the pitch alignment, grown until
/// rows x pitch x samples fill whole slice-alignment units. Bits per element may be anything the
/// guest wrote (0 for the invalid format); the alignment then falls back to its minimum.
u64 LinearAlignedPitch(u64 width, u64 rows, u64 samples, u32 num_bits) {
    const u64 bytes = (u64{num_bits} + 7) / 8;
    // Example for 32 bits: 4 bytes give a pitch alignment of 16 and a slice alignment of 64. Width
    // 100 with 3 rows first becomes 112; 3 x 112 = 336 is not a multiple of 64, so the pitch grows
    // to 128, where 384 is.
    const u64 pitch_align = bytes == 0 ? 64 : std::max<u64>(8, 64 / bytes);
    const u64 slice_align = bytes == 0 ? 256 : std::max<u64>(64, 256 / bytes);
    // A width of 0 counts as 1, so the pitch is at least one alignment unit.
    u64 aligned = AlignUp(std::max<u64>(width, 1), pitch_align);
    // Terminates within slice_align / pitch_align steps: both are powers of two.
    while (SizeProduct(SizeProduct(rows, samples), aligned) % slice_align != 0) {
        aligned += pitch_align;
    }
    return aligned;
}

/// A macro-tiled level needs a macro tile of some extent to align to.
void ImageSizeMacroTiled(u32 tile_width, u32 tile_height) {
    ASSERT(tile_width != 0 && tile_height != 0);
}

// One mapping serves both the query DescribesDisplayFormat and the stopping ConvertPixelFormat, so
// the two cannot disagree. Several guest formats share a host format, so the result alone does not
// tell channel order or transfer function apart.
std::optional<vk::Format> DisplayPixelFormat(u32 pixel_format) {
    switch (static_cast<Libraries::VideoOut::PixelFormat>(pixel_format)) {
    case Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb:
    case Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    case Libraries::VideoOut::PixelFormat::A2R10G10B10Srgb:
    case Libraries::VideoOut::PixelFormat::A2R10G10B10:
    case Libraries::VideoOut::PixelFormat::A2R10G10B10Bt2020Pq:
        return vk::Format::eA2B10G10R10UnormPack32;
    default:
        return std::nullopt;
    }
}

vk::Format ConvertPixelFormat(u32 pixel_format) {
    const std::optional<vk::Format> format = DisplayPixelFormat(pixel_format);
    if (!format) {
        UNREACHABLE_MSG("Unknown format={}", pixel_format);
    }
    return *format;
}

/// Rounds a layer count up to a power of two when the descriptor pads.
u32 PadLayers(u32 layers, bool pow2_padded) {
    // With padding, 6 layers become 8. A single layer stays single.
    return pow2_padded && layers > 1 ? std::bit_ceil(layers) : layers;
}

} // namespace

u32 NumBitsPerBlock(u32 data_format) {
    if (data_format >= BitsPerBlock.size()) [[unlikely]] {
        UNREACHABLE_MSG("Invalid data format = {}", data_format);
    }
    return BitsPerBlock[data_format];
}

u32 NumBitsPerElement(u32 data_format) {
    if (data_format >= BitsPerBlock.size()) [[unlikely]] {
        UNREACHABLE_MSG("Invalid data format = {}", data_format);
    }
    // Block formats spread their block over 16 texels: 64 bits / 16 = 4 for Bc1 and Bc4, 128 / 16
    // = 8 for the others.
    switch (data_format) {
    case 35: // Bc1
    case 38: // Bc4
        return 4;
    case 36: // Bc2
    case 37: // Bc3
    case 39: // Bc5
    case 40: // Bc6
    case 41: // Bc7
        return 8;
    default:
        return BitsPerBlock[data_format];
    }
}

namespace {

/// The data-format remapping shared by both variants (except 8-bit Float, which the caller skips).
u32 RemapDataFormat(u32 data_format) {
    // Each pair has the same width in BitsPerBlock (32, 32 and 16 bits). The constructors rely on
    // that: they take num_bits from the original format but the host format from the remapped one.
    switch (data_format) {
    case 7: // Format11_11_10
        return 6;
    case 8: // Format10_10_10_2
        return 9;
    case 18: // Format5_5_5_1
        return 17;
    default:
        return data_format;
    }
}

// The formats made of one to four 32-bit channels. Vulkan has no normalized format with channels
// that wide, so both remappers turn number format 0 into 4, unsigned integer, for them.
bool IsWide32(u32 data_format) {
    return data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14;
}

} // namespace

// Kept apart from RemapTextureFormat because the codes differ: number type 6 means sRGB here and
// becomes 9, while a texture's 6 becomes 5.
GuestFormat RemapColorTargetFormat(u32 data_format, u32 number_type) {
    u32 number_format = number_type;
    switch (number_type) {
    case 0:
        number_format = IsWide32(data_format) ? 4 : 0;
        break;
    case 1:
        number_format = 1;
        break;
    case 2:
        number_format = 4;
        break;
    case 3:
        number_format = 5;
        break;
    case 6: // sRGB in the colour-target encoding
        number_format = 9;
        break;
    case 7:
        // Vulkan has no 8-bit float format, so such data is read as unsigned integers.
        number_format = data_format == 1 ? 4 : 7;
        break;
    default:
        break;
    }
    if (number_type == 7 && data_format == 1) {
        return {data_format, number_format};
    }
    return {RemapDataFormat(data_format), number_format};
}

GuestFormat RemapTextureFormat(u32 data_format, u32 number_format) {
    u32 remapped = number_format;
    switch (number_format) {
    case 0:
        remapped = IsWide32(data_format) ? 4 : 0;
        break;
    case 2:
        remapped = 4;
        break;
    case 3:
    case 6:
        remapped = 5;
        break;
    case 7:
        remapped = data_format == 1 ? 4 : 7;
        break;
    case 9:
        // Bc4, Bc5 and Bc6 have no sRGB variant in Vulkan, so they fall back to number format 0.
        remapped = (data_format == 38 || data_format == 39 || data_format == 40) ? 0 : 9;
        break;
    case 10:
        remapped = 0;
        break;
    default:
        break;
    }
    if (number_format == 7 && data_format == 1) {
        return {data_format, remapped};
    }
    return {RemapDataFormat(data_format), remapped};
}

vk::Format ColorTargetFormat(const AmdGpu::ColorTargetRegisters& target) {
    const GuestFormat format = RemapColorTargetFormat(target.DataFormat(), target.NumberType());
    return Vulkan::LiverpoolToVK::SurfaceFormat(format.data_format, format.number_format);
}

// Leaves levels at its default of 1 and does not call UpdateSize; the registers already give the
// padded pitch and slice size.
ImageInfo::ImageInfo(const AmdGpu::ColorTargetRegisters& target, u32 size_hint) {
    const bool linear_general = target.LinearGeneral();
    tile_mode = linear_general ? AmdGpu::TileModeDisplayLinearGeneral : target.TileModeIndex();
    props.tiled = tile_mode != AmdGpu::TileModeDisplayLinearAligned &&
                  tile_mode != AmdGpu::TileModeDisplayLinearGeneral;
    array_mode = static_cast<u32>(AmdGpu::GetArrayMode(tile_mode));

    pixel_format = ColorTargetFormat(target);
    num_samples = 1u << target.NumFragmentsLog2();
    num_bits = NumBitsPerBlock(target.DataFormat());
    type = ImageType2D;

    // The register holds the count of 8-texel tiles minus one: 239 gives a pitch of 1920.
    pitch = (target.PitchTileMax() + 1) * 8;
    // Tiles hold 8 x 8 = 64 texels. A slice tile max of 32399 gives 2073600 texels, which divided
    // by a pitch of 1920 yields 1080 rows.
    const u64 slice_texels = (u64{target.SliceTileMax()} + 1) * 64;
    if (size_hint != 0) {
        // A hint of 0x04380780 unpacks to 1920 x 1080.
        width = size_hint & 0xFFFF;
        height = size_hint >> 16;
    } else {
        width = pitch;
        height = static_cast<u32>(slice_texels / pitch);
    }
    depth = 1;
    layers = target.SliceMax() + 1;

    // Register bases count 256-byte units. Widening to 64 bits before the shift keeps the top
    // eight bits, and an address of 0 records that the metadata is not in use.
    cmask_address = target.FastClear() ? u64{target.cmask_base} << 8 : 0;
    fmask_address = target.Compression() ? u64{target.fmask_base} << 8 : 0;
    guest_address = u64{target.base} << 8;
    if (linear_general) {
        // The shifted base has its low 8 bits clear, so the OR adds a byte offset inside the
        // 256-byte unit.
        guest_address |= target.view & 0xFF;
    }

    u64 size = 0;
    if (!props.tiled) {
        const u64 aligned_pitch = LinearAlignedPitch(pitch, height, num_samples, num_bits);
        const u64 slice_bits =
            SizeProduct(num_bits, SizeProduct(SizeProduct(height, aligned_pitch), num_samples));
        size = SizeProduct(layers, (slice_bits + 7) / 8);
    } else {
        // A tiled target takes its height from the registers even after a size hint, so the height
        // agrees with the slice size used below; the hinted width stays.
        height = static_cast<u32>(slice_texels / pitch);
        const u64 slice_bytes =
            SizeProduct(SizeProduct(num_bits / 8, target.SliceTileMax() + 1), num_samples);
        // For 32 bits, 32400 tiles, one sample and one layer: 4 x 32400 x 64 = 8294400 bytes, the
        // same as 1920 x 1080 x 4.
        size = SizeProduct(SizeProduct(slice_bytes, layers), 64);
    }
    guest_size = FitGuestSize(size);
    // MipOf and SliceOf read the mip entries of the image they search, so the single level must be
    // recorded here.
    mips[0] = MipInfo{guest_size, pitch, height, 0};
    alt_tile = NeoModeOn() && target.AltTileMode();
}

ImageInfo::ImageInfo(const AmdGpu::DepthTargetRegisters& target, u32 size_hint, bool write_bases) {
    tile_mode = target.TileModeIndex();
    array_mode = static_cast<u32>(AmdGpu::GetArrayMode(tile_mode));
    const u32 z_format = target.ZFormat();
    pixel_format = Vulkan::LiverpoolToVK::DepthFormat(z_format, target.StencilFormat());
    type = ImageType2D;
    props.tiled = 1;
    props.depth_image = 1;
    props.stencil_plane = target.StencilFormat() != 0;

    num_samples = 1u << target.NumSamplesLog2();
    // Must agree with GetDepthSliceSize, which picks 4 or 2 bytes by the same test.
    num_bits = z_format == 3 ? 32 : 16;

    pitch = (target.PitchTileMax() + 1) * 8;
    const u32 register_height = (target.HeightTileMax() + 1) * 8;
    if (size_hint != 0) {
        width = size_hint & 0xFFFF;
        height = size_hint >> 16;
    } else {
        width = pitch;
        height = register_height;
    }
    depth = 1;
    levels = 1;
    layers = target.SliceMax() + 1;

    htile_address = target.HtileEnabled() ? u64{target.htile_base} << 8 : 0;
    // The same flag picks the depth and the stencil base, so both planes come from the same side.
    guest_address = u64{write_bases ? target.z_write_base : target.z_read_base} << 8;
    stencil_address = u64{write_bases ? target.stencil_write_base : target.stencil_read_base} << 8;
    // Stencil takes one byte per texel and is kept apart from guest_size, which covers the depth
    // plane alone.
    stencil_size = FitGuestSize(SizeProduct(pitch, height));

    const u64 slice_bytes =
        SizeProduct(GetDepthSliceSize(target.SliceTileMax(), z_format), num_samples);
    guest_size = FitGuestSize(SizeProduct(SizeProduct(slice_bytes, layers), 64));
    // Uses the register height, not a hinted one, because the rows in memory follow the registers.
    mips[0] = MipInfo{guest_size, pitch, register_height, 0};
}

ImageInfo::ImageInfo(const AmdGpu::ImageDescriptor& desc, ImageBindingFlags binding) {
    tile_mode = desc.TileModeIndex();
    array_mode = static_cast<u32>(AmdGpu::GetArrayMode(tile_mode));

    const u32 data_format = desc.DataFormat();
    const GuestFormat format = RemapTextureFormat(data_format, desc.NumberFormat());
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(format.data_format, format.number_format);
    // Marking the image as depth also makes CheckCompatible refuse it as either side of a plain
    // copy.
    if (binding.is_depth) {
        pixel_format = PromoteFormatToDepth(pixel_format);
        props.depth_image = 1;
    }

    const u32 desc_type = desc.Type();
    // After this folding, type no longer tells cubes, arrays and multisampled images apart, so the
    // code below has to test desc_type.
    switch (desc_type) {
    case 11:
    case 13:
    case 14:
    case 15:
        type = ImageType2D;
        break;
    case 12:
        type = ImageType1D;
        break;
    default:
        type = desc_type;
        break;
    }
    props.volume = desc_type == 10;
    props.tiled = tile_mode != AmdGpu::TileModeDisplayLinearAligned &&
                  tile_mode != AmdGpu::TileModeDisplayLinearGeneral;
    props.pow2_padded = desc.Pow2Pad();
    props.block_compressed = IsBlockCompressedFormat(data_format);

    width = desc.Width();
    height = desc.Height();
    pitch = desc.Pitch();
    // The field is stored minus one. It counts depth slices for a 3D image, cubes for type 11 and
    // layers otherwise.
    const u32 depth_field = desc.DepthField() + 1;
    depth = desc_type == 10 ? depth_field : 1;

    const u32 last_level = desc.LastLevel();
    if (desc_type == 11) {
        levels = last_level + 1;
        layers = depth_field * 6;
        if (props.pow2_padded) {
            // Padding applies to the face count, not the cube count: 2 cubes give 12 faces, padded
            // to 16.
            layers = std::bit_ceil(layers);
        }
        num_samples = 1;
    } else if (desc_type == 14 || desc_type == 15) {
        levels = 1;
        layers = PadLayers(depth_field, props.pow2_padded);
        // Multisampled types have one level, and their last-level field holds the base-2 logarithm
        // of the sample count: 2 means 4 samples.
        num_samples = 1u << last_level;
    } else {
        levels = last_level + 1;
        layers = desc_type == 10 ? 1 : PadLayers(depth_field, props.pow2_padded);
        num_samples = 1;
    }
    num_bits = NumBitsPerBlock(data_format);
    guest_address = desc.Base() << 8;

    if (data_format != 0 && desc.AltTileMode() && AmdGpu::IsMacroTiled(GetArrayMode())) {
        u32 element_bits = NumBitsPerElement(data_format);
        if (data_format == 7 || data_format == 8) {
            element_bits = 32;
        } else if (data_format == 18) {
            element_bits = 16;
        }
        const u32 samples = (desc_type == 11 || desc_type < 14) ? 1 : 1u << last_level;
        const u32 macro_tile_mode =
            AmdGpu::CalculateMacrotileMode(tile_mode, element_bits, samples);
        const u32 banks = AmdGpu::GetAltNumBanks(macro_tile_mode);
        // The base counts 256-byte units, so the shift by 4 drops to 4096-byte units. The mask
        // needs a power-of-two bank count: with 8 banks, base 0x1230 gives 0x123 & 7 = 3.
        alt_bank = static_cast<u8>((desc.Base() >> 4) & (banks - 1));
    }
    alt_tile = NeoModeOn() && desc.AltTileMode();
    // Must come last, since it reads the pitch, levels, layers, samples, padding flags and
    // alt_tile set above.
    UpdateSize();
}

ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) {
    const Libraries::VideoOut::BufferAttribute& attribute = group.attribute;
    props.tiled = attribute.tiling_mode == 0;
    tile_mode = props.tiled ? AmdGpu::TileModeDisplay2DThin : AmdGpu::TileModeDisplayLinearAligned;
    array_mode = static_cast<u32>(AmdGpu::GetArrayMode(tile_mode));
    pixel_format = ConvertPixelFormat(attribute.pixel_format);
    type = ImageType2D;
    width = attribute.width;
    height = attribute.height;
    // Tiled buffers round the pitch up to 128 texels: 1366 becomes 1408, while 1920 already fits.
    pitch = attribute.tiling_mode == 1 ? width : static_cast<u32>(AlignUp(width, 128));
    // Holds because both host formats that ConvertPixelFormat can return are 32 bits wide.
    num_bits = 32;
    guest_address = address;
    UpdateSize();
}

// Lets a caller ask first, since the display-buffer constructor stops on an unknown format.
bool ImageInfo::DescribesDisplayFormat(u32 pixel_format) {
    return DisplayPixelFormat(pixel_format).has_value();
}

// Each pass shrinks the dimensions for one level, pads them, chooses linear, macro or micro
// tiling, and appends the level after the previous one. Entries past the level count are left
// untouched.
void ImageInfo::UpdateSize() {
    ASSERT_MSG(levels >= 1 && levels <= MaxMipLevels, "Invalid mip level count {}", levels);
    u64 total = 0;
    micro_tiled_mips = 0;
    const AmdGpu::ArrayMode mode = GetArrayMode();
    for (u32 level = 0; level < levels; ++level) {
        // Levels shrink from the pitch, not the width, so the pitch must be set before this runs.
        u64 w = pitch >> level;
        u64 h = height >> level;
        if (props.block_compressed) {
            // From here sizes are in 4x4 blocks, matching num_bits, which is per block: 10 texels
            // become 3 blocks.
            w = (w + 3) / 4;
            h = (h + 3) / 4;
        }
        w = std::max<u64>(w, 1);
        h = std::max<u64>(h, 1);
        u64 d = std::max<u32>(depth >> level, 1);
        if (props.pow2_padded) {
            w = std::bit_ceil(w);
            h = std::bit_ceil(h);
            d = std::bit_ceil(d);
        }

        u64 slice_bytes = 0;
        u64 level_pitch = 0;
        u64 level_height = 0;
        u32 thickness = 1;
        bool micro_tiled = false;
        if (mode == AmdGpu::ArrayMode::ArrayLinearGeneral) {
            UNREACHABLE_MSG("Unhandled array mode: ArrayLinearGeneral");
        } else if (mode == AmdGpu::ArrayMode::ArrayLinearAligned) {
            level_pitch = LinearAlignedPitch(w, h, num_samples, num_bits);
            level_height = h;
            const u64 bits =
                SizeProduct(SizeProduct(num_bits, h), SizeProduct(num_samples, level_pitch));
            slice_bytes = (bits + 7) / 8;
        } else if (AmdGpu::IsMacroTiled(mode)) {
            const auto [tile_width, tile_height] =
                AmdGpu::GetMacroTileExtents(alt_tile, num_samples, tile_mode, num_bits);
            // A smaller level that no longer fills a macro tile switches to micro tiling; level 0
            // is padded to a full tile instead. With 64 x 64 tiles, a 128 x 128 image has levels 0
            // and 1 macro tiled and level 2 micro tiled.
            if (level > 0 && (w < tile_width || h < tile_height)) {
                micro_tiled = true;
            } else {
                ImageSizeMacroTiled(tile_width, tile_height);
                level_pitch = AlignUp(w, tile_width);
                level_height = AlignUp(h, tile_height);
                const u64 bits = SizeProduct(SizeProduct(num_samples, num_bits),
                                             SizeProduct(level_pitch, level_height));
                slice_bytes = (bits + 7) / 8;
                thickness = AmdGpu::GetMicroTileThickness(mode);
            }
        } else {
            micro_tiled = true;
        }
        if (micro_tiled) {
            if (AmdGpu::IsMacroTiled(mode)) {
                // Records levels that left macro tiling, such as bit 2 for level 2. An image whose
                // mode is micro tiled throughout leaves the mask at 0.
                micro_tiled_mips |= 1u << level;
            }
            thickness = std::min<u32>(AmdGpu::GetMicroTileThickness(mode), 4);
            level_pitch = AlignUp(w, 8);
            level_height = AlignUp(h, 8);
            // Captures by reference, so each call in the loop below sees the grown pitch.
            const auto slice_of = [&] {
                return SizeProduct(SizeProduct(level_pitch, level_height),
                                   SizeProduct(num_samples, num_bits)) /
                       8;
            };
            slice_bytes = slice_of();
            // Terminates within four steps: pitch and height are multiples of 8.
            while (SizeProduct(slice_bytes, thickness) % 256 != 0) {
                // An 8 x 8 level of 8 bits takes 64 bytes; the pitch grows through 16 and 24 to
                // 32, where the slice reaches 256 bytes.
                level_pitch += 8;
                slice_bytes = slice_of();
            }
        }
        // Turns blocks back into texels for the mip entry, with a floor of 32. The byte size was
        // computed before this, so the floor does not change it.
        if (props.block_compressed) {
            level_pitch = std::max<u64>(level_pitch * 4, 32);
            level_height = std::max<u64>(level_height * 4, 32);
        }
        // Thick tiles hold several slices, so the count is rounded up to whole tiles: 6 layers at
        // thickness 4 take the space of 8.
        const u64 slices = AlignUp(SizeProduct(d, layers), thickness);
        const u64 level_size = SizeProduct(slice_bytes, slices);
        MipInfo& mip = mips[level];
        mip.size = FitGuestSize(level_size);
        mip.pitch = FitGuestSize(level_pitch);
        mip.height = FitGuestSize(level_height);
        // Must be stored before the level is added to the total, since it is the sum of the
        // earlier levels.
        mip.offset = FitGuestSize(total);
        total += level_size;
        guest_size = FitGuestSize(total);
    }
}

// Finds the level whose byte range contains this image's start, then checks that the shape fits.
// View compatibility in either direction is enough.
s32 ImageInfo::MipOf(const ImageInfo& other) const {
    if (!IsViewCompatible(pixel_format, other.pixel_format) &&
        !IsViewCompatible(other.pixel_format, pixel_format)) {
        return -1;
    }
    if (num_samples != other.num_samples || num_bits != other.num_bits ||
        array_mode != other.array_mode || levels != 1 || other.levels < 1) {
        return -1;
    }
    // Shifting by 2 compares compressed images in blocks, so a 256 x 256 compressed image can
    // match a 64 x 64 uncompressed one with equal bits per element.
    const u32 shift = props.block_compressed ? 2 : 0;
    const u32 other_shift = other.props.block_compressed ? 2 : 0;
    const u32 level_count = std::min(other.levels, MaxMipLevels);
    for (u32 level = 0; level < level_count; ++level) {
        const MipInfo& mip = other.mips[level];
        const u64 start = other.guest_address + mip.offset;
        if (guest_address < start || guest_address >= start + mip.size) {
            continue;
        }
        // A level too small to hold one byte per layer has no layer this could start.
        const u32 layer_size = mip.size / other.layers;
        // The start must fall on a layer boundary: a level of 0x6000 bytes with 6 layers accepts
        // offsets that are multiples of 0x1000.
        if (layer_size == 0 || (guest_address - start) % layer_size != 0) {
            continue;
        }
        if ((pitch >> shift) != (mip.pitch >> other_shift)) {
            continue;
        }
        // The address already picked this level, so a different extent ends the search. Level 2 of
        // a 1024-wide image must be 256 wide.
        if (std::max(1u, other.width >> (other_shift + level)) != std::max(1u, width >> shift) ||
            std::max(1u, other.height >> (other_shift + level)) != std::max(1u, height >> shift)) {
            return -1;
        }
        if (other.type == ImageType3D && type == ImageType2D) {
            // A 2D array matches a 3D level when it covers every depth slice: at depth 32, level 2
            // needs 8 layers.
            return layers == std::max(1u, other.depth >> level) ? static_cast<s32>(level) : -1;
        }
        return type == other.type ? static_cast<s32>(level) : -1;
    }
    return -1;
}

s32 ImageInfo::SliceOf(const ImageInfo& other, s32 mip) const {
    // Guards the array index, not the level count of the other image. A level that was never
    // filled has size 0 and is rejected further down.
    if (mip < 0 || static_cast<u32>(mip) >= MaxMipLevels) {
        return -1;
    }
    if (!IsViewCompatible(pixel_format, other.pixel_format) &&
        !IsViewCompatible(other.pixel_format, pixel_format)) {
        return -1;
    }
    if (num_samples != other.num_samples || num_bits != other.num_bits || type != other.type) {
        return -1;
    }
    const u32 level = static_cast<u32>(mip);
    const u32 shift = props.block_compressed ? 2 : 0;
    const u32 other_shift = other.props.block_compressed ? 2 : 0;
    const MipInfo& other_mip = other.mips[level];
    if (std::max(1u, width >> shift) != std::max(1u, other.width >> (level + other_shift)) ||
        std::max(1u, height >> shift) != std::max(1u, other.height >> (level + other_shift)) ||
        std::max(1u, pitch >> shift) != std::max(1u, other_mip.pitch >> other_shift)) {
        return -1;
    }
    // Empty layers or an empty description name no layer (and would divide by zero).
    const u32 layer_size = other_mip.size / other.layers;
    if (layer_size == 0 || guest_size == 0 || guest_size % layer_size != 0) {
        return -1;
    }
    const u64 offset = guest_address - other.guest_address - other_mip.offset;
    // A one-layer image of 0x1000 bytes that starts 0x3000 bytes into the level is layer 3.
    return offset % guest_size == 0 ? static_cast<s32>(offset / guest_size) : -1;
}

// This image is the destination and the other the source. Both must start at the same address with
// the same tiling; neither may be a depth image.
std::optional<vk::Extent3D> ImageInfo::CheckCompatible(const ImageInfo& other) const {
    if (guest_address != other.guest_address || num_bits != other.num_bits ||
        num_samples != other.num_samples || props.depth_image || other.props.depth_image ||
        props.pow2_padded != other.props.pow2_padded ||
        props.block_compressed != other.props.block_compressed || type != other.type ||
        pitch != other.pitch || tile_mode != other.tile_mode || array_mode != other.array_mode ||
        alt_bank != other.alt_bank || alt_tile != other.alt_tile) {
        return std::nullopt;
    }
    if (pixel_format == other.pixel_format) {
        if (levels != 1 || other.levels != 1) {
            return std::nullopt;
        }
        // With equal formats the destination may be larger, and the source's full extent is
        // copied. A smaller destination goes on to the stricter test below.
        if (layers >= other.layers && width >= other.width && height >= other.height &&
            depth >= other.depth) {
            return vk::Extent3D{other.width, other.height, other.depth};
        }
        if (props.block_compressed) {
            return std::nullopt;
        }
    }
    if (props.block_compressed || levels > 1 || other.levels > 1 || layers > 1 ||
        other.layers > 1 || depth > 1 || other.depth > 1 || width != other.width ||
        !IsViewCompatible(pixel_format, other.pixel_format)) {
        return std::nullopt;
    }
    // Widths are equal here but heights may differ, so the copy takes the rows both have: 1080 and
    // 1088 give 1080.
    return vk::Extent3D{width, std::min(height, other.height), 1};
}

} // namespace VideoCore
