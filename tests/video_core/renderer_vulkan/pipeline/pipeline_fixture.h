#pragma once

// Shared pieces of the pipeline device tests: the compute shader compiled by glslangValidator at
// build time, host-visible storage buffers, and a spy on object names.

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_instance.h"

#include "scale_buffer.comp.h" // generated: kScaleBufferSpirv

namespace PipelineTest {

/// The compiled compute shader as a module of `device`; the caller destroys it.
inline VkShaderModule CreateScaleBufferModule(VkDevice device) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = sizeof(kScaleBufferSpirv);
    info.pCode = kScaleBufferSpirv;
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule(device, &info, nullptr, &module),
              VK_SUCCESS);
    return module;
}

/// A host-visible, host-coherent storage buffer of `words` u32 words, zero-filled.
class StorageBuffer : public SchedulerTest::HostBuffer {
public:
    StorageBuffer(const Vulkan::Instance& instance, u32 words)
        : HostBuffer{instance, u64{words} * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT} {}
};

/// Records the object names set through the dispatcher while installed (one at a time).
class NameSpy {
public:
    NameSpy() : original{VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT} {
        real = original;
        std::scoped_lock lock{mutex};
        names.clear();
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = &Spy;
    }
    ~NameSpy() { VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = original; }
    NameSpy(const NameSpy&) = delete;
    NameSpy& operator=(const NameSpy&) = delete;

    /// The names given to objects of `type`, in order.
    static std::vector<std::string> Of(VkObjectType type) {
        std::scoped_lock lock{mutex};
        std::vector<std::string> out;
        for (const auto& [object_type, name] : names) {
            if (object_type == type) {
                out.push_back(name);
            }
        }
        return out;
    }

private:
    static VkResult VKAPI_CALL Spy(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
        {
            std::scoped_lock lock{mutex};
            names.emplace_back(info->objectType, info->pObjectName);
        }
        return real != nullptr ? real(device, info) : VK_SUCCESS;
    }

    PFN_vkSetDebugUtilsObjectNameEXT original;
    static inline PFN_vkSetDebugUtilsObjectNameEXT real = nullptr;
    static inline std::mutex mutex;
    static inline std::vector<std::pair<VkObjectType, std::string>> names;
};

} // namespace PipelineTest
