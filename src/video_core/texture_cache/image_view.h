#pragma once

// VideoCore::ImageViewInfo describes a requested view of an image (format, dimensionality, levels,
// layers, component mapping); VideoCore::ImageView is the Vulkan view built for one description
// of one image backing. The descriptions come from render-target registers and texture
// descriptors (guest input): their translations never stop on a field value a guest can write,
// except through the format rules they share with the image description.

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/resource_registers.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

class Image;

/// GCN image-type codes of views.
inline constexpr u64 ViewType1D = 8;
inline constexpr u64 ViewType2D = 9;
inline constexpr u64 ViewType3D = 10;
inline constexpr u64 ViewTypeCube = 11;
inline constexpr u64 ViewType1DArray = 12;
inline constexpr u64 ViewType2DArray = 13;
inline constexpr u64 ViewType2DMsaa = 14;
inline constexpr u64 ViewType2DMsaaArray = 15;

struct ImageViewInfo {
    /// The default view: a 2D RGBA8 view of level 0, layer 0, identity mapping.
    ImageViewInfo() = default;
    /// The view a colour render target binds.
    explicit ImageViewInfo(const AmdGpu::ColorTargetRegisters& target);
    /// The view the depth target binds (written through when depth writes are on).
    explicit ImageViewInfo(const AmdGpu::DepthTargetRegisters& target);
    /// The view a texture descriptor binds with `binding`.
    ImageViewInfo(const AmdGpu::ImageDescriptor& desc, ImageBindingFlags binding);

    bool operator==(const ImageViewInfo&) const = default;

    u64 type = ViewType2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    u32 base_level = 0;
    u32 base_layer = 0;
    u32 level_count = 1;
    u32 layer_count = 1;
    vk::ComponentMapping mapping{};
    u32 min_lod = 0; ///< 4.8 fixed point, 0 for none
    bool writable = false;
};

/// The Vulkan view type of a view's GCN type. Cube views are not made here (a cube descriptor
/// becomes a 2D-array view) and stop with "Unreachable code!", as do unknown types; a 2D
/// multisampled array becomes a 2D-array view, which Vulkan allows of multisampled images.
vk::ImageViewType ConvertImageViewType(u64 type);

class ImageView {
public:
    /// Builds the Vulkan view of `image`'s current backing for `info`. Creation failure stops.
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);

    ImageView(ImageView&&) noexcept = default;
    ImageView& operator=(ImageView&&) noexcept = default;

    ImageViewInfo info;
    vk::UniqueImageView image_view; ///< null after the view moved to another slot
    vk::ImageAspectFlags aspect{};  ///< the aspect the view selects
    vk::Format format{};            ///< the format the view was created with
    vk::ImageUsageFlags usage{};    ///< the usage chained to the create info
};

} // namespace VideoCore
