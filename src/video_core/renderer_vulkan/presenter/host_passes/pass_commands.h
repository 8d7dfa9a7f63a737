#pragma once

// What the host passes record alike: the debug label around a pass, the synchronisation-2
// barriers on their single-level colour images, and their working images (a device image with its
// memory and one 2D view).

#include <memory>
#include <string_view>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::HostPasses {

/// The debug label `text` (colour all zero) around the commands recorded while it lives, opened
/// only while ZQ_VK_MARKERS is on.
class PassLabel {
public:
    PassLabel(vk::CommandBuffer cmdbuf, const char* text);
    ~PassLabel();
    PassLabel(const PassLabel&) = delete;
    PassLabel& operator=(const PassLabel&) = delete;

private:
    vk::CommandBuffer cmdbuf;
    bool open = false;
};

/// A barrier on the colour aspect of level 0, layer 0 of `image`, without a queue-family
/// transfer.
vk::ImageMemoryBarrier2 ColorBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                     vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                     vk::PipelineStageFlags2 dst_stage,
                                     vk::AccessFlags2 dst_access);

/// A sampler with linear filtering, nearest mipmaps, clamp-to-edge in U and V, `w_mode` in W, no
/// anisotropy, no compare and LOD from `min_lod` to `max_lod`. A failure stops with "Failed to
/// <check>: vk::Result=<name>".
vk::Sampler CreateLinearSampler(vk::Device device, vk::SamplerAddressMode w_mode, float min_lod,
                                float max_lod, std::string_view check);

/// A working image of a host pass: the image with its memory, and one view of it. Move-only; a
/// moved-from or destroyed one holds nothing.
struct PassImage {
    std::unique_ptr<VideoCore::ImageBacking> image;
    vk::ImageView view;

    PassImage() = default;
    PassImage(PassImage&& other) noexcept
        : image{std::move(other.image)}, view{std::exchange(other.view, {})} {}
    PassImage& operator=(PassImage&&) = delete;
    PassImage(const PassImage&) = delete;
    ~PassImage() { Destroy(); }

    /// Makes a 2D R16G16B16A16_SFLOAT image of width x height (one level, layer and sample,
    /// optimal tiling, exclusive, initially undefined) with `usage`, named `name`, and its view
    /// (named `view_name` unless that is empty). A failed view stops with "Failed to
    /// <view_check>: vk::Result=<name>"; image and memory failures stop inside the backing.
    void Make(vk::Device device, VkMemory::Allocator* allocator, u32 width, u32 height,
              vk::ImageUsageFlags usage, std::string_view name, std::string_view view_name,
              std::string_view view_check);
    /// Destroys the view and the image, if any. The GPU no longer uses them.
    void Destroy();
    vk::Image Handle() const { return image ? image->image : vk::Image{}; }
};

} // namespace Vulkan::HostPasses
