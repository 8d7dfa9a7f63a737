#pragma once

// Whether the Khronos validation layer is installed where the loader looks for explicit layers.

#include <filesystem>

namespace VulkanTest {

inline bool ValidationLayerInstalled() {
    for (const char* dir : {"/usr/share/vulkan/explicit_layer.d", "/etc/vulkan/explicit_layer.d",
                            "/usr/local/share/vulkan/explicit_layer.d"}) {
        if (std::filesystem::exists(std::filesystem::path{dir} /
                                    "VkLayer_khronos_validation.json")) {
            return true;
        }
    }
    return false;
}

} // namespace VulkanTest
