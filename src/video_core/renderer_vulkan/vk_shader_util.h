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

} // namespace Vulkan
