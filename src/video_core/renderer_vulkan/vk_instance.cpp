/*
 * Brings up the connection to the host GPU and records what it offers. The constructor runs a
 * fixed sequence: instance, list of physical devices, choice of one, its extensions, formats and
 * properties, a version check, device creation, and last the memory, format and tool probes that
 * depend on the earlier results. The helpers below write their findings into members that later
 * steps and the getters read. Problems that make rendering impossible stop the process through
 * ASSERT_MSG, while failed side queries are logged and start-up goes on.
 */
#include "video_core/renderer_vulkan/vk_instance.h"

#include <cstdio>
#include <cstring>

#include "adapters/vk_memory/vk_memory.h"
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_device_selection.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {
// The C handles are collected first and converted to vk::PhysicalDevice on return. An empty list
// passes here; the Instance constructor is what rejects it.
std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance) {
    std::vector<VkPhysicalDevice> devices;
    const VkResult result = EnumerateAll(devices, [instance](u32* count, VkPhysicalDevice* data) {
        return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumeratePhysicalDevices(instance, count, data);
    });
    ASSERT_MSG(result == VK_SUCCESS, "Failed to enumerate physical devices: {}",
               ResultName(result));
    return {devices.begin(), devices.end()};
}

std::vector<std::string> GetSupportedExtensions(vk::PhysicalDevice physical_device) {
    std::vector<VkExtensionProperties> properties;
    const VkResult result =
        EnumerateAll(properties, [physical_device](u32* count, VkExtensionProperties* data) {
            return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateDeviceExtensionProperties(
                physical_device, nullptr, count, data);
        });
    // A failed second call may have left a partial list in properties; it is dropped rather than
    // returned.
    if (result != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "Could not query supported extensions: {}", ResultName(result));
        return {};
    }
    std::vector<std::string> names;
    names.reserve(properties.size());
    for (const VkExtensionProperties& extension : properties) {
        names.emplace_back(extension.extensionName);
    }
    return names;
}

// Members are initialized in declaration order, not in the order written here. instance_ is
// declared before physical_devices_, so it is ready when the enumeration dereferences it.
Instance::Instance(Frontend::WindowSystemType window_type, int physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic)
    : instance_{CreateInstance(window_type, enable_validation, enable_crash_diagnostic)},
      physical_devices_{EnumeratePhysicalDevices(*instance_)}, validation_enabled_{
                                                                   enable_validation} {
    if (enable_validation) {
        debug_callback_ = CreateDebugCallback(*instance_);
    }
    const u16 num_physical_devices = static_cast<u16>(physical_devices_.size());
    ASSERT_MSG(num_physical_devices > 0, "No physical devices found");
    LOG_INFO(Render_Vulkan, "Found {} physical devices", num_physical_devices);

    if (physical_device_index < 0) {
        std::vector<DeviceRankingRecord> records;
        records.reserve(physical_devices_.size());
        for (u64 i = 0; i < physical_devices_.size(); ++i) {
            DeviceRankingRecord record{};
            record.properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            // Keeps the position in physical_devices_, as the ranking takes over the records and
            // its result is used as an index into that list.
            record.index = i;
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceMemoryProperties(
                physical_devices_[i], &record.memory_properties);
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties2(physical_devices_[i],
                                                                         &record.properties);
            records.push_back(record);
        }
        physical_device_ = physical_devices_[ChooseBestDevice(std::move(records))];
    } else {
        // Valid indices run from 0 to the count minus one: with two devices, 1 is accepted and 2
        // stops the process.
        ASSERT_MSG(physical_device_index < num_physical_devices,
                   "Invalid physical device index {} provided when only {} devices exist",
                   physical_device_index, num_physical_devices);
        physical_device_ = physical_devices_[physical_device_index];
    }

    // Filled before CollectDeviceParameters, which logs this list and reads properties_.
    available_extensions_ = GetSupportedExtensions(physical_device_);
    format_properties_ = QueryFormatProperties(physical_device_);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties(physical_device_, &properties_);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceMemoryProperties(physical_device_,
                                                                      &memory_properties_);
    CollectDeviceParameters();
    // apiVersion packs the major number from bit 22 and the minor in bits 12 to 21. 1.3.0 is
    // 4206592: shifted by 22 it gives 1, shifted by 12 it gives 1027, and masking with 0x3FF
    // leaves 3. The check follows the logging above, so a rejected device has already been named
    // there.
    ASSERT_MSG(properties_.apiVersion >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               properties_.apiVersion >> 22, (properties_.apiVersion >> 12) & 0x3FF);

    // Nothing of the renderer can work without a device; stop here with the reason logged above
    // rather than let later code meet a missing device.
    const bool device_created = CreateDevice();
    ASSERT_MSG(device_created, "Vulkan device creation failed on {}", properties_.deviceName);
    // CollectPhysicalMemoryInfo depends on memory_budget_, so that flag must be final by this
    // point.
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

// Needs the complete VkMemory::Allocator type, which the header only declares, so the destructor
// cannot be defaulted there.
Instance::~Instance() {
    allocator_.reset();
}

void Instance::CollectDeviceParameters() {
    VkPhysicalDeviceDriverProperties driver_properties =
        MakeStruct<VkPhysicalDeviceDriverProperties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    VkPhysicalDeviceProperties2 properties2 = MakeStruct<VkPhysicalDeviceProperties2>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver_properties);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties2(physical_device_, &properties2);
    driver_id_ = static_cast<vk::DriverId>(driver_properties.driverID);
    driver_name_ = std::string{driver_properties.driverName,
                               strnlen(driver_properties.driverName, VK_MAX_DRIVER_NAME_SIZE)};

    const std::string model{properties_.deviceName,
                            strnlen(properties_.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE)};
    const std::string driver_text = fmt::format(
        "{} {}", driver_name_, DriverVersionText(driver_id_, properties_.driverVersion));
    const std::string vulkan_text = VersionText(properties_.apiVersion);
    const bool integrated = properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;

    std::fprintf(stderr, "GPU selected: %s; driver: %s; Vulkan: %s; integrated: %s\n",
                 model.c_str(), driver_text.c_str(), vulkan_text.c_str(),
                 integrated ? "yes" : "no");
    // Pushes the line out now, so it survives if a later step aborts the process.
    std::fflush(stderr);

    LOG_INFO(Render_Vulkan, "GPU_Vendor: {}", driver_name_);
    LOG_INFO(Render_Vulkan, "GPU_Model: {}", model);
    LOG_INFO(Render_Vulkan, "GPU_Integrated: {}", integrated ? "Yes" : "No");
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Driver: {}", driver_text);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Version: {}", vulkan_text);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions_, ", "));
}

void Instance::CollectToolingInfo() {
    // On these two drivers the tool query is never made, so attached tools go unlisted.
    if (driver_id_ == vk::DriverId::eAmdProprietary ||
        driver_id_ == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    // The pointer is null when the entry point could not be loaded, and calling it would crash.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceToolProperties == nullptr) {
        return;
    }
    std::vector<VkPhysicalDeviceToolProperties> tools;
    const VkResult result =
        EnumerateAll(tools, [this](u32* count, VkPhysicalDeviceToolProperties* data) {
            // The first call of EnumerateAll passes null just to get the count. In the second,
            // each element needs its sType set before the driver writes to it, since resize leaves
            // new elements zeroed; a retry after VK_INCOMPLETE sets them again.
            if (data != nullptr) {
                for (u32 i = 0; i < *count; ++i) {
                    data[i] = MakeStruct<VkPhysicalDeviceToolProperties>(
                        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES);
                }
            }
            return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceToolProperties(physical_device_,
                                                                                   count, data);
        });
    if (result != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "Could not get Vulkan tool properties: {}", ResultName(result));
        return;
    }
    for (const VkPhysicalDeviceToolProperties& tool : tools) {
        LOG_INFO(Render_Vulkan, "Attached debugging tool: {}",
                 std::string{tool.name, strnlen(tool.name, VK_MAX_EXTENSION_NAME_SIZE)});
    }
}

void Instance::CollectPhysicalMemoryInfo() {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget =
        MakeStruct<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
    // The budget structure is chained only when memory_budget_ is set. Otherwise nothing fills it,
    // so the computation below gets null in its place.
    VkPhysicalDeviceMemoryProperties2 memory = MakeStruct<VkPhysicalDeviceMemoryProperties2>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, memory_budget_ ? &budget : nullptr);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceMemoryProperties2(physical_device_, &memory);
    const MemoryBudget result =
        ComputeMemoryBudget(memory.memoryProperties, memory_budget_ ? &budget : nullptr,
                            properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    total_memory_budget_ = result.total;
    valid_heaps_ = result.valid_heaps;
}

void Instance::CollectImageFormatInfo() {
    VkPhysicalDeviceImageFormatInfo2 info = MakeStruct<VkPhysicalDeviceImageFormatInfo2>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2);
    // Asks whether a sampled, optimally tiled 2D BC1 image can be created with the flag set below.
    // Any result but VK_SUCCESS counts as no, and the returned limits are not used.
    info.format = VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    info.type = VK_IMAGE_TYPE_2D;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    info.flags = VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
    VkImageFormatProperties2 properties =
        MakeStruct<VkImageFormatProperties2>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2);
    block_texel_view_ = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceImageFormatProperties2(
                            physical_device_, &info, &properties) == VK_SUCCESS;
    LOG_INFO(Render_Vulkan, "Block Texel View support: {}", block_texel_view_ ? "Yes" : "No");
    ReportFormatSupport(format_properties_);
}

vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    // The qualification is required: inside the class, the member of the same name hides the free
    // function.
    return Vulkan::GetFormatFeatureFlags(format_properties_, format);
}

vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 wanted) const {
    return Vulkan::GetSupportedFormat(format_properties_, format, wanted);
}

} // namespace Vulkan
