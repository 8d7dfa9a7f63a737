/*
 * Holds the Vulkan helpers shared by the host passes: a scoped debug label, a colour image
 * barrier, a linear sampler and an image with its view. The barrier and the view both cover
 * exactly one mip level and one array layer, which matches the images made here. An image starts
 * in the undefined layout, so a pass has to record a transition before its first use.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/pass_commands.h"

#include <string>

#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan::HostPasses {

PassLabel::PassLabel(vk::CommandBuffer cmdbuf_, const char* text) : cmdbuf{cmdbuf_} {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Without markers or the extension's entry point `open` stays as it was, and the destructor
    // then ends no label that was never begun.
    if (!IsMarkersEnabled() || d.vkCmdBeginDebugUtilsLabelEXT == nullptr) {
        return;
    }
    const VkDebugUtilsLabelEXT info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, text, {0.0f, 0.0f, 0.0f, 0.0f}};
    d.vkCmdBeginDebugUtilsLabelEXT(cmdbuf, &info);
    open = true;
}

PassLabel::~PassLabel() {
    // The end is recorded into the same command buffer, so the label must go out of scope while
    // that buffer is still recording.
    if (open) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndDebugUtilsLabelEXT(cmdbuf);
    }
}

vk::ImageMemoryBarrier2 ColorBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                     vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                     vk::PipelineStageFlags2 dst_stage,
                                     vk::AccessFlags2 dst_access) {
    // Ignoring both queue families means the barrier changes layout and access but transfers no
    // ownership between queues.
    return vk::ImageMemoryBarrier2{src_stage,
                                   src_access,
                                   dst_stage,
                                   dst_access,
                                   from,
                                   to,
                                   VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED,
                                   image,
                                   {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
}

vk::Sampler CreateLinearSampler(vk::Device device, vk::SamplerAddressMode w_mode, float min_lod,
                                float max_lod, std::string_view check) {
    // Filtering is linear within a level and nearest between levels. U and V clamp to the edge, so
    // samples past the border repeat the edge texels; only W is left to the caller.
    const vk::SamplerCreateInfo info{{},
                                     vk::Filter::eLinear,
                                     vk::Filter::eLinear,
                                     vk::SamplerMipmapMode::eNearest,
                                     vk::SamplerAddressMode::eClampToEdge,
                                     vk::SamplerAddressMode::eClampToEdge,
                                     w_mode,
                                     0.0f,
                                     false,
                                     1.0f,
                                     false,
                                     vk::CompareOp::eNever,
                                     min_lod,
                                     max_lod,
                                     vk::BorderColor::eFloatTransparentBlack,
                                     false};
    vk::Sampler sampler;
    Check(device.createSampler(&info, nullptr, &sampler), check);
    return sampler;
}

// Call Destroy before making an image again: the assignments below replace the old backing and
// overwrite the old view handle without destroying that view.
void PassImage::Make(vk::Device device, VkMemory::Allocator* allocator, u32 width, u32 height,
                     vk::ImageUsageFlags usage, std::string_view name, std::string_view view_name,
                     std::string_view view_check) {
    // Four 16-bit floats take 8 bytes per texel, so a 1920 x 1080 image needs at least 16,588,800
    // bytes. Values above 1.0 are kept rather than clamped.
    constexpr vk::Format Format = vk::Format::eR16G16B16A16Sfloat;
    image = std::make_unique<VideoCore::ImageBacking>();
    image->device = device;
    image->allocator = allocator;
    image->Create(vk::ImageCreateInfo{{},
                                      vk::ImageType::e2D,
                                      Format,
                                      {width, height, 1},
                                      1,
                                      1,
                                      vk::SampleCountFlagBits::e1,
                                      vk::ImageTiling::eOptimal,
                                      usage,
                                      vk::SharingMode::eExclusive,
                                      {},
                                      vk::ImageLayout::eUndefined});
    // Copied into a std::string because the name is passed on as a C string and a string_view may
    // lack the terminator.
    SetObjectName(device, image->image, std::string{name}.c_str());
    const vk::ImageViewCreateInfo view_info{
        {},     image->image, vk::ImageViewType::e2D,
        Format, {},           {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    Check(device.createImageView(&view_info, nullptr, &view), view_check);
    if (!view_name.empty()) {
        SetObjectName(device, view, std::string{view_name}.c_str());
    }
}

void PassImage::Destroy() {
    // The view goes first, since it refers to the image and the device handle is read from the
    // backing. Clearing both makes a second call, or one before Make, do nothing. The GPU must
    // have finished with the image by then.
    if (view) {
        image->device.destroyImageView(view);
        view = vk::ImageView{};
    }
    image.reset();
}

} // namespace Vulkan::HostPasses
