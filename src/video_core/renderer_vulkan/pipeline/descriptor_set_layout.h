#pragma once

// The one descriptor set (set 0) of every pipeline, derived from the resources of its recompiled
// stages. The numbering is a contract with the rasterizer, which writes descriptors by the same
// binding numbers:
// - one counter runs across all stages, visited in stage-slot order (Fragment, TessControl,
//   TessEval, Vertex, Geometry, Compute), so a graphics pipeline numbers its fragment stage first;
// - within a stage: every buffer (storage buffer), then every image (storage image when written,
//   else sampled image), then every sampler, each taking the counter's value; the counter advances
//   by the binding's descriptor count;
// - an image bound per mip level counts one descriptor per mip level of its view, read from its
//   descriptor; other bindings count 1.
// Push descriptors are used when the total count is below the device's push-descriptor limit.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/image_sharp_reader.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// The pipeline's recompiled stages, one slot per logical stage (`Shader::SwStage`); null where the
/// pipeline has no such stage.
using StageInfos = std::array<const Shader::Info*, 6>;

/// The stage flag of each stage slot: the flag of that slot's logical stage.
inline constexpr std::array<vk::ShaderStageFlagBits, 6> StageSlotFlags{
    vk::ShaderStageFlagBits::eFragment,    vk::ShaderStageFlagBits::eTessellationControl,
    vk::ShaderStageFlagBits::eTessellationEvaluation, vk::ShaderStageFlagBits::eVertex,
    vk::ShaderStageFlagBits::eGeometry,    vk::ShaderStageFlagBits::eCompute};

struct DescriptorLayoutPlan {
    std::vector<vk::DescriptorSetLayoutBinding> bindings; ///< in numbering order
    u32 descriptor_count = 0;                             ///< the counter's final value
    bool uses_push_descriptors = false;
};

/// "<stage>_<hash>" for each stage in slot order, comma-separated ("fs_0x…,vs_0x…"), with the
/// hardware stage's short name and the program hash as 0x and 16 hexadecimal digits.
std::string PipelineDebugName(const StageInfos& stages);

/// The number of descriptors an image bound per mip level takes: LAST_LEVEL - BASE_LEVEL + 1 from
/// the descriptor's fourth dword. A zero or default descriptor gives 1, and so does a last level
/// below the base level (a guest descriptor that would otherwise wrap the count).
u32 PerMipDescriptorCount(const std::array<u32, 8>& sharp);

/// The bindings of `stages` and the push-descriptor decision for a device whose limit is
/// `max_push_descriptors`. Reads the descriptors of per-mip images through `reader`. Pure apart
/// from those reads.
DescriptorLayoutPlan PlanDescriptorSetLayout(const StageInfos& stages, u32 max_push_descriptors,
                                             const ImageSharpReader& reader);

/// Wraps a handle created on `device` so that it is destroyed through the default dispatcher.
template <typename Handle>
vk::UniqueHandle<Handle, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE> MakeUniqueHandle(vk::Device device,
                                                                            Handle handle) {
    return vk::UniqueHandle<Handle, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
        handle, vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
                    device, nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
}

/// Creates the layout of `plan` (with the push-descriptor flag when it uses push descriptors).
/// A failure stops the process with "Failed to create <kind> descriptor set layout: <result>".
vk::UniqueDescriptorSetLayout CreateDescriptorSetLayout(vk::Device device,
                                                        const DescriptorLayoutPlan& plan,
                                                        std::string_view kind);

} // namespace Vulkan
