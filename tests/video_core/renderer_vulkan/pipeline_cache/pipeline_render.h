#pragma once

// Drawing with a built Vulkan::GraphicsPipeline on the test device: an 8x8 colour target cleared,
// the pipeline bound with its push block and every dynamic state its features declare, a
// non-indexed draw, and the texels read back. Test tree only.

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_features.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"

namespace Vulkan {
class Instance;
}

namespace PipelineTest {

inline constexpr u32 RenderSize = 8;

struct RenderJob {
    const Vulkan::GraphicsPipeline& pipeline;
    VkPipeline squaring = VK_NULL_HANDLE; ///< drawn after the pipeline when given
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    std::array<f32, 4> clear{};
    std::span<const u8> push{};       ///< pushed at offset 0
    VkShaderStageFlags push_stages{}; ///< the stages of the pipeline layout's push range
    u32 vertices = 3;
    VkBuffer vertex_buffer = VK_NULL_HANDLE; ///< fixed vertex input: two 16-byte-stride bindings
    std::function<void(VkCommandBuffer)> bind{}; ///< further binds after each pipeline bind
};

/// Draws `job` into a fresh 8x8 target and returns its texels (4 bytes each, row by row).
std::vector<u8> RenderPipeline(const Vulkan::Instance& instance,
                               const Vulkan::HostFeatures& features, const RenderJob& job);

} // namespace PipelineTest
