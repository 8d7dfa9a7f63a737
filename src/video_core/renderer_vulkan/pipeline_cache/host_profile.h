#pragma once

// The host profile of the pipeline cache: the Shader::Profile record made from the device that
// Vulkan::Instance chose, two environment switches and the buffer cache's page shift, and the
// worker counts of the two compile pools. Pure functions over plain values, so that a test can
// fake any driver; HostProfileSourceOf reads the values from the instance.

#include "common/types.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

/// Every device fact the profile is made of. Extension flags are true when the instance enabled
/// that device extension.
struct HostProfileSource {
    VkPhysicalDeviceLimits limits{};
    u32 subgroup_size = 0;
    VkPhysicalDeviceFeatures features{};
    VkPhysicalDeviceVulkan12Features vk12_features{};
    VkPhysicalDeviceVulkan12Properties vk12_properties{}; ///< driverID and the float controls
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2_features{};
    VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR explicit_layout_features{};
    VkPhysicalDeviceShaderClockFeaturesKHR shader_clock_features{};
    bool image_load_store_lod = false;          ///< VK_AMD_shader_image_load_store_lod
    bool amd_gcn_shader = false;                ///< VK_AMD_gcn_shader
    bool trinary_minmax = false;                ///< VK_AMD_shader_trinary_minmax
    bool atomic_float2 = false;                 ///< VK_EXT_shader_atomic_float2
    bool workgroup_explicit_layout = false;     ///< VK_KHR_workgroup_memory_explicit_layout
    bool amd_explicit_vertex_parameter = false; ///< VK_AMD_shader_explicit_vertex_parameter
    bool fragment_shader_barycentric = false;   ///< VK_KHR_fragment_shader_barycentric
    bool shader_clock = false;                  ///< VK_KHR_shader_clock
    bool stencil_export = false;                ///< VK_EXT_shader_stencil_export
};

/// The facts of the instance's device.
HostProfileSource HostProfileSourceOf(const Instance& instance);

/// The profile record of `source`: the SPIR-V version 0x10600, `buffer_page_shift` as the page
/// bits, and the two switches given as the values of ZQ_INTERP_INT_FIX and ZQ_RELAXED_FLOAT (null
/// when unset; a set value counts as on exactly when its first character is '1', so "" is off).
/// Every record byte is written.
Shader::Profile MakeHostProfile(const HostProfileSource& source, u32 buffer_page_shift,
                                const char* interp_int_fix, const char* relaxed_float);

/// Workers of the shader compile pool for `usable_cpus`: 1 for one CPU, else min(n / 2, 6), at
/// least 1.
u32 CompileWorkerCount(u32 usable_cpus);

/// Workers of the capture pool: 1 below 8 CPUs, else 2.
u32 CaptureWorkerCount(u32 usable_cpus);

} // namespace Vulkan
