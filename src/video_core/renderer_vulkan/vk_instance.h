/*
 * Declares the object that owns the Vulkan instance and logical device and keeps a snapshot of the
 * chosen GPU's limits, features and formats. The constructor and the private helpers write the
 * snapshot; the public getters return it without calling the driver, as plain handles, references
 * or flags. Capability flags start false and structures start zeroed, so whatever start-up does
 * not fill in reads as absent. Handles, pointers and references obtained here stay valid no longer
 * than the Instance itself.
 */
#pragma once

// Vulkan::Instance: the one object through which the Vulkan side of the GPU layer reaches the host
// GPU. Built once by the presenter; immutable after construction, so any thread may read it
// without locking.

#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_format_support.h"
#include "video_core/renderer_vulkan/window_system_type.h"

namespace VkMemory {
// Enough for the pointers used here; the unique_ptr needs the full type where it is destroyed, so
// ~Instance is defined out of line.
class Allocator;
}

namespace Vulkan {

struct DeviceExtensionPlan;

/// Lists the physical devices of an instance; a failing enumeration stops the process.
std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance);

/// The device extension names a physical device offers, in the driver's order; empty (after an
/// Error line) when the query fails.
std::vector<std::string> GetSupportedExtensions(vk::PhysicalDevice physical_device);

// Ownership is split: the instance, device, debug messenger and allocator are destroyed with this
// object, while the physical device and queues are plain handles that end with their parents.
class Instance {
public:
    /// Creates the Vulkan instance, the debug messenger (with validation), chooses the physical
    /// device (`physical_device_index` < 0: the best by ranking), creates the logical device, its
    /// queue and the memory allocator, sizes the memory budget and probes format support. Every
    /// failure that leaves the renderer without a device stops the process.
    Instance(Frontend::WindowSystemType window_type, int physical_device_index,
             bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();

    // Two copies would both destroy the same Vulkan objects. Declaring these also suppresses the
    // implicit moves, so the object stays in place and references to its members stay good.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const { return *instance_; }
    vk::PhysicalDevice GetPhysicalDevice() const { return physical_device_; }
    vk::Device GetDevice() const { return *device_; }
    // Reading the handle needs no lock, but Vulkan requires callers to synchronize use of a queue,
    // such as submissions, among threads. Where this and GetPresentQueue give the same queue, one
    // lock has to cover both.
    vk::Queue GetGraphicsQueue() const { return graphics_queue_; }
    vk::Queue GetPresentQueue() const { return present_queue_; }
    u32 GetQueueFamilyIndex() const { return queue_family_index_; }
    // Non-owning; the caller must not delete it or use it after the Instance is gone.
    VkMemory::Allocator* GetAllocator() const { return allocator_.get(); }
    const VkPhysicalDeviceProperties& GetProperties() const { return properties_; }
    const VkPhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties_;
    }
    vk::DriverId GetDriverID() const { return driver_id_; }
    const std::string& GetDriverName() const { return driver_name_; }
    u32 GetSubgroupSize() const { return vk11_props_.subgroupSize; }
    u32 GetMaxPushDescriptors() const { return push_descriptor_props_.maxPushDescriptors; }
    const VkPhysicalDeviceVulkan11Properties& GetVulkan11Properties() const { return vk11_props_; }
    const VkPhysicalDeviceVulkan12Properties& GetVulkan12Properties() const { return vk12_props_; }
    const VkPhysicalDeviceVulkan13Properties& GetVulkan13Properties() const { return vk13_props_; }
    const VkPhysicalDeviceFeatures& GetFeatures() const { return features_; }
    const VkPhysicalDeviceVulkan12Features& GetVulkan12Features() const { return vk12_features_; }
    const VkPhysicalDeviceVulkan13Features& GetVulkan13Features() const { return vk13_features_; }
    // Extended dynamic state 3 has a separate feature bit per state, so code has to check the bit
    // of the state it sets and not just IsDynamicState3Supported.
    const VkPhysicalDeviceExtendedDynamicState3FeaturesEXT& GetDynamicState3Features() const {
        return dynamic_state3_features_;
    }
    const VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT& GetShaderAtomicFloat2Features() const {
        return shader_atomic_float2_features_;
    }
    const VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR&
    GetWorkgroupMemoryExplicitLayoutFeatures() const {
        return workgroup_memory_explicit_layout_features_;
    }
    const VkPhysicalDeviceImage2DViewOf3DFeaturesEXT& GetImage2DViewOf3DFeatures() const {
        return image_2d_view_of_3d_features_;
    }
    const VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT& GetListRestartFeatures() const {
        return list_restart_features_;
    }
    const VkPhysicalDeviceShaderClockFeaturesKHR& GetShaderClockFeatures() const {
        return shader_clock_features_;
    }
    // Comes from the same ComputeMemoryBudget result as GetValidHeaps, so the two describe one
    // calculation.
    u64 GetTotalMemoryBudget() const { return total_memory_budget_; }
    const std::vector<u64>& GetValidHeaps() const { return valid_heaps_; }
    // Starts zeroed, with keySize 0; only the first keySize bytes of the key are meaningful.
    const VkPipelineBinaryKeyKHR& GetPipelineBinaryKey() const { return pipeline_binary_key_; }
    // In the order the driver listed them, which is the numbering the constructor's
    // physical_device_index uses.
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const { return physical_devices_; }
    const std::vector<std::string>& GetAvailableExtensions() const { return available_extensions_; }
    /// The device extensions enabled at device creation, in the order they were passed.
    const std::vector<const char*>& GetEnabledExtensions() const { return enabled_extensions_; }

    /// See vk_format_support.h.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 wanted) const;
    // Holds just the formats queried at start-up. A find on it can miss harmlessly, whereas
    // GetFormatFeatureFlags stops the process for a missing format.
    const FormatPropertiesMap& GetFormatProperties() const { return format_properties_; }

    /// Sparse buffers may be created aliased (sparseResidencyAliased, enabled when offered):
    /// memory bound to two of them shows what is written through either.
    bool IsSparseAliasedSupported() const { return features_.sparseResidencyAliased != VK_FALSE; }
    bool IsCustomBorderColorSupported() const { return custom_border_color_; }
    bool IsFragmentShaderBarycentricSupported() const { return fragment_shader_barycentric_; }
    bool IsAmdExplicitVertexParameterSupported() const { return amd_explicit_vertex_parameter_; }
    bool IsDepthClipControlSupported() const { return depth_clip_control_; }
    bool IsDepthClipEnableSupported() const { return depth_clip_enable_; }
    bool IsDynamicState3Supported() const { return dynamic_state3_; }
    bool IsDepthRangeUnrestrictedSupported() const { return depth_range_unrestricted_; }
    bool IsVertexInputDynamicStateSupported() const { return vertex_input_dynamic_state_; }
    bool IsListRestartSupported() const { return list_restart_; }
    bool IsProvokingVertexSupported() const { return provoking_vertex_; }
    bool IsShaderStencilExportSupported() const { return shader_stencil_export_; }
    bool IsImageLoadStoreLodSupported() const { return image_load_store_lod_; }
    bool IsAmdGcnShaderSupported() const { return amd_gcn_shader_; }
    bool IsAmdTrinaryMinMaxSupported() const { return amd_trinary_minmax_; }
    bool IsNvFramebufferMixedSamplesSupported() const { return nv_framebuffer_mixed_samples_; }
    bool IsAmdMixedAttachmentSamplesSupported() const { return amd_mixed_attachment_samples_; }
    bool IsShaderAtomicFloatSupported() const { return shader_atomic_float_; }
    bool IsShaderAtomicFloat2Supported() const { return shader_atomic_float2_; }
    bool IsWorkgroupMemoryExplicitLayoutSupported() const {
        return workgroup_memory_explicit_layout_;
    }
    bool IsMaintenance5Supported() const { return maintenance5_; }
    bool IsPipelineBinarySupported() const { return pipeline_binaries_; }
    bool IsMaintenance8Supported() const { return maintenance8_; }
    bool IsAttachmentFeedbackLoopSupported() const { return attachment_feedback_loop_; }
    bool IsImage2DViewOf3DSupported() const { return image_2d_view_of_3d_; }
    bool IsImageViewMinLodSupported() const { return image_view_min_lod_; }
    bool IsShaderClockSupported() const { return shader_clock_; }
    bool IsMemoryBudgetSupported() const { return memory_budget_; }
    // Rests on a probe with one format, BC1, as a sampled 2D image with optimal tiling; other
    // formats or usages are not covered by it.
    bool IsBlockTexelViewSupported() const { return block_texel_view_; }

private:
    /// Creates the logical device, its queue and the allocator. False after a logged failure.
    bool CreateDevice();
    void ApplyExtensionPlan(const DeviceExtensionPlan& plan);
    // Expects properties_ and available_extensions_ to be filled; sets driver_id_ and
    // driver_name_.
    void CollectDeviceParameters();
    // Reads driver_id_, so it must run after CollectDeviceParameters.
    void CollectToolingInfo();
    // Uses memory_budget_ and the device type in properties_.
    void CollectPhysicalMemoryInfo();
    // Needs format_properties_ for its report of lacking formats.
    void CollectImageFormatInfo();

    // Destruction order matters: the allocator is released first (explicitly, in the destructor),
    // then the members below in reverse order, the instance last.
    vk::UniqueInstance instance_;
    vk::PhysicalDevice physical_device_;
    // Declared after instance_ so that it is destroyed first: Vulkan demands that a device is gone
    // before its instance.
    vk::UniqueDevice device_;
    VkPhysicalDeviceProperties properties_{};
    VkPhysicalDeviceMemoryProperties memory_properties_{};
    VkPhysicalDeviceVulkan11Properties vk11_props_{};
    VkPhysicalDeviceVulkan12Properties vk12_props_{};
    VkPhysicalDeviceVulkan13Properties vk13_props_{};
    VkPhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props_{};
    VkPhysicalDeviceFeatures features_{};
    VkPhysicalDeviceVulkan12Features vk12_features_{};
    VkPhysicalDeviceVulkan13Features vk13_features_{};
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state3_features_{};
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features_{};
    VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR
        workgroup_memory_explicit_layout_features_{};
    VkPhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features_{};
    VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features_{};
    VkPhysicalDeviceShaderClockFeaturesKHR shader_clock_features_{};
    vk::DriverId driver_id_{};
    // Declared after device_, so it goes before the device does, and messages raised while the
    // device is destroyed no longer reach it.
    vk::UniqueDebugUtilsMessengerEXT debug_callback_;
    std::string driver_name_;
    // Its place after device_ matters too: if the constructor throws, ~Instance does not run and
    // the members are unwound in reverse order, which still frees the allocator before the device.
    std::unique_ptr<VkMemory::Allocator> allocator_;
    vk::Queue present_queue_;
    vk::Queue graphics_queue_;
    // Has to stay below instance_: the initializer list fills it by enumerating from that member.
    std::vector<vk::PhysicalDevice> physical_devices_;
    std::vector<std::string> available_extensions_;
    // Raw pointers that own nothing, so the strings behind them must live at least as long as this
    // object.
    std::vector<const char*> enabled_extensions_;
    FormatPropertiesMap format_properties_;
    // 0 is also a valid family index, so the default cannot be told from a real choice.
    u32 queue_family_index_ = 0;
    bool validation_enabled_ = false;

    bool custom_border_color_ = false;
    bool fragment_shader_barycentric_ = false;
    bool amd_explicit_vertex_parameter_ = false;
    bool depth_clip_control_ = false;
    bool depth_clip_enable_ = false;
    bool dynamic_state3_ = false;
    bool depth_range_unrestricted_ = false;
    bool vertex_input_dynamic_state_ = false;
    bool list_restart_ = false;
    bool provoking_vertex_ = false;
    bool shader_stencil_export_ = false;
    bool image_load_store_lod_ = false;
    bool amd_gcn_shader_ = false;
    bool amd_trinary_minmax_ = false;
    bool nv_framebuffer_mixed_samples_ = false;
    bool amd_mixed_attachment_samples_ = false;
    bool shader_atomic_float_ = false;
    bool shader_atomic_float2_ = false;
    bool workgroup_memory_explicit_layout_ = false;
    bool maintenance5_ = false;
    bool pipeline_binaries_ = false;
    VkPipelineBinaryKeyKHR pipeline_binary_key_{};
    bool maintenance8_ = false;
    bool attachment_feedback_loop_ = false;
    bool image_2d_view_of_3d_ = false;
    bool image_view_min_lod_ = false;
    bool shader_clock_ = false;
    // Read by CollectPhysicalMemoryInfo, so it must be settled before that call; setting it later
    // would leave the totals computed without the driver's budget figures.
    bool memory_budget_ = false;
    bool block_texel_view_ = false;
    u64 total_memory_budget_ = 0;
    std::vector<u64> valid_heaps_;
};

} // namespace Vulkan
