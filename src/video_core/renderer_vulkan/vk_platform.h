#pragma once

// Loader, instance, layers and instance extensions of the Vulkan renderer; the debug messenger,
// object names and the markers switch.

#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_switches.h"
#include "video_core/renderer_vulkan/window_system_type.h"

namespace Vulkan {

/// Opens the Vulkan loader (once per process), fills the global entry points of the default
/// dispatcher and creates the instance with the layers and extensions chosen below; afterwards the
/// dispatcher holds the instance's entry points. Requires Vulkan 1.3 of the loader. Returns only
/// on success: every failure that prevents an instance stops the process.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic);

/// The layers to enable, in order, limited to those installed (possibly none).
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic);
/// Same choice against a given list of installed layer names.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic,
                                           std::span<const std::string> available);

/// The instance extensions to enable for a window system, limited to those the loader offers.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type);
/// Same choice against a given list of available extension names and HDR switch.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type, bool hdr,
                                               std::span<const std::string> available);

/// Appends "VK_EXT_layer_settings" when one of the layers offers it.
std::vector<const char*> GetLayerExtensions(std::vector<const char*>&& extensions,
                                            const std::vector<const char*>& layers);

/// The messenger that turns layer messages into GPU log lines. Stops the process on failure.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);

/// Messenger callback: logs "{id name}: {message}" at the level of the message's severity (error:
/// Error, warning: Info, info and verbose: Debug) and never aborts the call that caused it.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

/// Whether object names can be set: the debug-utilities extension made it into the instance.
bool IsObjectNamingAvailable();

namespace Detail {
template <typename T>
constexpr vk::ObjectType ObjectTypeOf() {
    if constexpr (std::is_same_v<T, vk::Buffer>) {
        return vk::ObjectType::eBuffer;
    } else if constexpr (std::is_same_v<T, vk::Pipeline>) {
        return vk::ObjectType::ePipeline;
    } else if constexpr (std::is_same_v<T, vk::PipelineLayout>) {
        return vk::ObjectType::ePipelineLayout;
    } else if constexpr (std::is_same_v<T, vk::ImageView>) {
        return vk::ObjectType::eImageView;
    } else if constexpr (std::is_same_v<T, vk::Semaphore>) {
        return vk::ObjectType::eSemaphore;
    } else if constexpr (std::is_same_v<T, vk::Image>) {
        return vk::ObjectType::eImage;
    } else if constexpr (std::is_same_v<T, vk::CommandPool>) {
        return vk::ObjectType::eCommandPool;
    } else if constexpr (std::is_same_v<T, vk::CommandBuffer>) {
        return vk::ObjectType::eCommandBuffer;
    } else {
        static_assert(std::is_same_v<T, vk::ShaderModule>, "object type without a debug name");
        return vk::ObjectType::eShaderModule;
    }
}

void SetObjectName(vk::Device device, vk::ObjectType type, u64 handle, const char* name);
} // namespace Detail

/// Gives a Vulkan object a readable name for validation messages and graphics debuggers. Never
/// fails its caller: a refused name is logged at Debug; without the debug-utilities extension
/// nothing happens. Callable from any thread.
template <typename HandleType>
void SetObjectName(vk::Device device, const HandleType& handle, const char* name) {
    using CType = typename HandleType::CType;
    Detail::SetObjectName(device, Detail::ObjectTypeOf<HandleType>(),
                          reinterpret_cast<u64>(static_cast<CType>(handle)), name);
}

template <typename HandleType, typename... Args>
void SetObjectName(vk::Device device, const HandleType& handle, fmt::format_string<Args...> format,
                   Args&&... args) {
    const std::string name = fmt::format(format, std::forward<Args>(args)...);
    SetObjectName(device, handle, name.c_str());
}

} // namespace Vulkan
