/*
 * Translates guest render-target registers and texture descriptors into view descriptions, and
 * builds Vulkan image views from them. A description is made from guest fields alone, so it may
 * name levels or layers that the image does not have. The ImageView constructor reconciles it with
 * the real image: it clamps the ranges to the backing, picks the aspect, replaces sRGB formats for
 * written views and asks the instance for a supported format. `info` keeps the description as
 * requested, while `format`, `aspect` and `usage` hold what the view was created with.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/reported_inputs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "shader_recompiler/number_format.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
namespace {

/// Layer count and first layer of a render-target view from its slice range. A slice maximum
/// below the start (a guest can write both) gives one layer at the start.
std::pair<u32, u32> TargetSlices(u32 slice_start, u32 slice_max) {
    // Both ends are inclusive: slices 2 to 5 give 4 layers from layer 2.
    const u32 count = slice_max >= slice_start ? slice_max - slice_start + 1 : 1;
    return {slice_start, count};
}

// Devices generally do not offer sRGB formats for storage images, so a written view uses the UNORM
// format of the same bit layout. Stores then reach memory without an sRGB encoding step. Other
// formats, depth formats included, pass through unchanged.
vk::Format WritableFormat(vk::Format format) {
    switch (format) {
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    case vk::Format::eR8Srgb:
        return vk::Format::eR8Unorm;
    case vk::Format::eR8G8Srgb:
        return vk::Format::eR8G8Unorm;
    default:
        return format;
    }
}

/// Whether a view of `view_type` may be made of an image of GCN type `image_type`.
bool ViewTypeFits(vk::ImageViewType view_type, u64 image_type) {
    switch (view_type) {
    case vk::ImageViewType::e1D:
    case vk::ImageViewType::e1DArray:
        return image_type == ImageType1D;
    case vk::ImageViewType::e2D:
    case vk::ImageViewType::e2DArray:
        // A 2D view of a 3D image shows slices of the volume as layers. Vulkan allows this when
        // the image was created as 2D-array compatible.
        return image_type == ImageType2D || image_type == ImageType3D;
    case vk::ImageViewType::e3D:
        return image_type == ImageType3D;
    default:
        return false;
    }
}

/// The GCN type of a Vulkan view type, for messages.
u64 GcnTypeOfView(vk::ImageViewType view_type) {
    // The Vulkan type no longer tells whether a view is multisampled, so such views are reported
    // with the plain 2D codes.
    switch (view_type) {
    case vk::ImageViewType::e1D:
        return ViewType1D;
    case vk::ImageViewType::e2D:
        return ViewType2D;
    case vk::ImageViewType::e3D:
        return ViewType3D;
    case vk::ImageViewType::e1DArray:
        return ViewType1DArray;
    case vk::ImageViewType::e2DArray:
        return ViewType2DArray;
    default:
        return 0;
    }
}

} // namespace

// The sample count belongs to the image in Vulkan, not to the view, so multisampled types share
// the results of the plain ones.
vk::ImageViewType ConvertImageViewType(u64 type) {
    switch (type) {
    case ViewType1D:
        return vk::ImageViewType::e1D;
    case ViewType2D:
    case ViewType2DMsaa:
        return vk::ImageViewType::e2D;
    case ViewType3D:
        return vk::ImageViewType::e3D;
    case ViewType1DArray:
        return vk::ImageViewType::e1DArray;
    case ViewType2DArray:
    case ViewType2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE();
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorTargetRegisters& target) {
    // The start field of a linear-general target is ignored while the maximum still counts: a
    // start of 3 and a maximum of 5 give layers 0 to 5.
    const u32 start = target.LinearGeneral() ? 0 : target.SliceStart();
    std::tie(base_layer, layer_count) = TargetSlices(start, target.SliceMax());
    type = layer_count < 2 ? ViewType2D : ViewType2DArray;
    format = ColorTargetFormat(target);
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthTargetRegisters& target) {
    std::tie(base_layer, layer_count) = TargetSlices(target.SliceStart(), target.SliceMax());
    type = layer_count < 2 ? ViewType2D : ViewType2DArray;
    format = Vulkan::LiverpoolToVK::DepthFormat(target.ZFormat(), target.StencilFormat());
    writable = target.DepthWriteEnabled();
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ImageDescriptor& desc, ImageBindingFlags binding) {
    const u32 data_format = desc.DataFormat();
    GuestFormat guest = RemapTextureFormat(data_format, desc.NumberFormat());
    // Tests the number format after the remap, so a descriptor whose own format differs but is
    // remapped to 9 is caught too.
    if (binding.is_storage && guest.number_format == 9) {
        guest.number_format = 0;
    }
    format = Vulkan::LiverpoolToVK::SurfaceFormat(guest.data_format, guest.number_format);
    if (binding.is_depth) {
        format = PromoteFormatToDepth(format);
    }

    base_level = desc.BaseLevel();
    min_lod = desc.MinLod();
    writable = binding.is_storage;

    const u64 desc_type = desc.Type();
    const bool multisampled = desc_type == ViewType2DMsaa || desc_type == ViewType2DMsaaArray;
    const u32 levels = desc.LastLevel() + 1;
    // Vulkan multisampled images have a single level, so the level fields are not used for them.
    // Otherwise the last level is inclusive: base 2 and last 5 give 4 levels. A base above the
    // last level gives one level instead of wrapping below zero.
    level_count = multisampled ? 1 : (base_level < levels ? levels - base_level : 1);

    const u32 depth_field = desc.DepthField() + 1;
    // The depth field is stored minus one and counts whole cubes for a cube descriptor: a field of
    // 1 means 2 cubes, or 12 face layers. With power-of-two padding, those 12 become 16.
    u32 total = desc_type == ViewTypeCube ? depth_field * 6 : depth_field;
    if (desc.Pow2Pad() && total > 1) {
        total = std::bit_ceil(total);
    }
    // `total` is at least 1, so the subtraction cannot wrap. The slices of a volume are not array
    // layers, so a 3D view starts at layer 0.
    base_layer = desc_type == ViewType3D ? 0 : std::min(total - 1, desc.BaseArray());

    type = desc_type;
    if (desc_type == ViewTypeCube) {
        type = ViewType2DArray;
    } else if (!binding.is_array) {
        // The binding is declared without an array, so the view type must be a non-array one too.
        // The view keeps base_layer and shows that single layer.
        if (desc_type == ViewType1DArray) {
            type = ViewType1D;
        } else if (desc_type == ViewType2DArray) {
            type = ViewType2D;
        } else if (desc_type == ViewType2DMsaaArray) {
            type = ViewType2DMsaa;
        }
    }
    // Tests the narrowed type, not the descriptor's, so an array descriptor behind a non-array
    // binding also gets one layer.
    if (type == ViewType1D || type == ViewType2D || type == ViewType3D || type == ViewType2DMsaa) {
        layer_count = 1;
    } else {
        // The last array index is inclusive and cut to the layers that exist: base 2, last 5 and a
        // total of 4 give 2 layers.
        const u32 end = std::min(desc.LastArray() + 1, total);
        layer_count = base_layer < end ? end - base_layer : 1;
    }

    // Vulkan requires the identity mapping for storage image views, so those keep the default
    // `mapping`.
    if (!binding.is_storage) {
        // Packs the four selectors one to a byte, the first in the lowest byte, which is the order
        // in which the result is unpacked below.
        const u32 selects = AmdGpu::RemapSwizzle(
            static_cast<AmdGpu::DataFormat>(data_format),
            desc.DstSelect(0) | desc.DstSelect(1) << 8 | desc.DstSelect(2) << 16 |
                desc.DstSelect(3) << 24);
        using Vulkan::LiverpoolToVK::ComponentSwizzle;
        mapping = vk::ComponentMapping{
            ComponentSwizzle(selects & 0xFF), ComponentSwizzle((selects >> 8) & 0xFF),
            ComponentSwizzle((selects >> 16) & 0xFF), ComponentSwizzle(selects >> 24)};
    }
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_} {
    ASSERT_MSG(image.backing != nullptr, "View of an image without a backing");
    const ImageBacking& backing = *image.backing;

    usage = image.usage_flags;
    if (!info.writable) {
        // Without the chained usage structure a view inherits the image's full usage, and Vulkan
        // checks the view's format against it. Clearing bits that a view which is not written does
        // not need lets more formats pass.
        usage = vk::ImageUsageFlags{static_cast<VkImageUsageFlags>(usage) & 0xEFCFFF7u};
    }
    vk::ImageViewUsageCreateInfo usage_ci{usage};

    // The view's range within what the backing holds: descriptors name levels and layers freely,
    // and Vulkan leaves a view outside its image undefined.
    const u32 image_levels = backing.create_info.mipLevels;
    const u32 image_layers = backing.create_info.arrayLayers;
    const u32 first_level = std::min(info.base_level, image_levels - 1);
    // With 5 image levels, a request for 4 levels from level 3 becomes levels 3 and 4, and a base
    // of 9 becomes level 4 alone. The clamped base leaves at least one level, so the upper bound
    // is never below 1.
    const u32 level_count = std::clamp(info.level_count, 1u, image_levels - first_level);
    const u32 first_layer = std::min(info.base_layer, image_layers - 1);
    const u32 layer_count = std::clamp(info.layer_count, 1u, image_layers - first_layer);

    // Declared outside the condition because usage_ci points to it until the view is created.
    VkImageViewMinLodCreateInfoEXT min_lod_ci = Vulkan::MakeStruct<VkImageViewMinLodCreateInfoEXT>(
        VK_STRUCTURE_TYPE_IMAGE_VIEW_MIN_LOD_CREATE_INFO_EXT);
    if (info.min_lod != 0 && instance.IsImageViewMinLodSupported()) {
        // The 4.8 fixed-point value 384 becomes 1.5. Vulkan rejects a minimum beyond the view's
        // last level, hence the clamp to that level.
        min_lod_ci.minLod = std::min(static_cast<float>(first_level + level_count - 1),
                                     static_cast<float>(info.min_lod) / 256.0f);
        usage_ci.pNext = &min_lod_ci;
    }

    format = info.format;
    aspect = image.aspect_mask;
    const bool depth_view_format =
        format == vk::Format::eR16Unorm || format == vk::Format::eR32Uint ||
        format == vk::Format::eR32Sfloat || format == vk::Format::eD16Unorm ||
        format == vk::Format::eD32Sfloat;
    const bool stencil_view_format = format == vk::Format::eR8Unorm ||
                                     format == vk::Format::eR8Uint || format == vk::Format::eS8Uint;
    // Vulkan allows a view of a depth or stencil image only in the image's own format. A request
    // such as R32Sfloat therefore selects the depth aspect and takes the image's format; the
    // stencil branch does the same for 8-bit requests.
    if (image.info.props.depth_image && depth_view_format) {
        aspect = vk::ImageAspectFlagBits::eDepth;
        format = image.info.pixel_format;
    } else if ((image.aspect_mask & vk::ImageAspectFlagBits::eStencil) && stencil_view_format) {
        aspect = vk::ImageAspectFlagBits::eStencil;
        format = image.info.pixel_format;
    }
    if (info.writable) {
        format = WritableFormat(format);
    }
    format = instance.GetSupportedFormat(
        format, vk::FormatFeatureFlags2{
                    static_cast<u64>(static_cast<VkFormatFeatureFlags>(image.format_features))});

    const vk::ImageViewType view_type = ConvertImageViewType(info.type);
    // A mismatch is only logged, and creation still goes ahead with the requested type.
    if (!ViewTypeFits(view_type, image.info.type)) {
        LOG_ERROR(Render_Vulkan, "image view type {} is incompatible with image type {}",
                  AmdGpu::ImageTypeName(static_cast<u32>(GcnTypeOfView(view_type))),
                  AmdGpu::ImageTypeName(static_cast<u32>(image.info.type)));
    }

    vk::ImageViewCreateInfo view_ci{};
    view_ci.pNext = &usage_ci;
    view_ci.image = backing.image;
    view_ci.viewType = view_type;
    view_ci.format = format;
    view_ci.components = info.mapping;
    view_ci.subresourceRange =
        vk::ImageSubresourceRange{aspect, first_level, level_count, first_layer, layer_count};
    const vk::Device device = instance.GetDevice();
    VkImageView handle = VK_NULL_HANDLE;
    const VkImageViewCreateInfo& raw = view_ci;
    // Calls the C entry point to get the plain result code, which the assertion below can name.
    const VkResult result =
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateImageView(device, &raw, nullptr, &handle);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create image view: {}", Vulkan::ResultName(result));
    // From here the handle owns the view and destroys it through the same device and dispatcher.
    image_view = vk::UniqueImageView{
        vk::ImageView{handle}, vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
                                   device, nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
    const char* aspect_name = aspect == vk::ImageAspectFlagBits::eDepth     ? "Depth"
                              : aspect == vk::ImageAspectFlagBits::eStencil ? "Stencil"
                                                                            : "Color";
    Vulkan::SetObjectName(device, *image_view, "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})",
                          image.info.width, image.info.height, image.info.depth,
                          image.info.guest_address, image.info.guest_size, first_level,
                          first_level + level_count - 1, first_layer, first_layer + layer_count - 1,
                          aspect_name);
}

} // namespace VideoCore
