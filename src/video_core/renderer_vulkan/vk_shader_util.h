#pragma once

// CompileSPV: the one way the GPU layer makes a shader module from SPIR-V words (embedded
// build-time shaders, recompiled and cached stages). Free function without state; any thread.

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// A shader module of `device` holding `code` (no flags, no allocation callbacks); the caller owns
/// and destroys it. A failed creation logs "Assertion Failed!\nFailed to compile SPIR-V shader:
/// <result name>" and takes the GPU assertion stop (exit status 23).
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

/// Creates a compute pipeline of `device` (no pipeline cache) from `module`'s "main" with
/// `layout` and `specialization` (may be null). Returns the Vulkan result; `pipeline` is written
/// on success. The caller owns the pipeline and still owns the module.
VkResult CreateComputePipeline(vk::Device device, vk::ShaderModule module, VkPipelineLayout layout,
                               const VkSpecializationInfo* specialization, VkPipeline* pipeline);

/// Records a push-descriptor update of set 0 of `layout` for compute: binding i = storage buffer
/// infos[i] (at most 8).
void PushStorageBuffers(vk::CommandBuffer cmdbuf, VkPipelineLayout layout,
                        std::span<const VkDescriptorBufferInfo> infos);

} // namespace Vulkan
