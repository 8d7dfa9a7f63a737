#pragma once

// The one way Vulkan code of the renderer includes Vulkan-Hpp. Every Vulkan call goes through the
// process-wide default dispatcher (VULKAN_HPP_DISPATCH_LOADER_DYNAMIC=1, set for every user of this
// target), which is filled from the loader, then the instance, then the device. Include this only
// from Vulkan-side sources: vulkan.hpp is heavy.

#include <vulkan/vulkan.hpp>

#include "adapters/vk_memory/vk_memory.h"
#include "video_core/renderer_vulkan/vk_ext_structs.h"

#include <string>

namespace Vulkan {

/// A Vulkan result by its Vulkan-Hpp name ("Success", "ErrorOutOfDeviceMemory"), as messages
/// print it.
inline std::string ResultName(VkResult result) {
    return vk::to_string(static_cast<vk::Result>(result));
}

/// A zeroed Vulkan structure with its type (and optionally its next pointer) filled in.
using VkMemory::MakeStruct;

} // namespace Vulkan
