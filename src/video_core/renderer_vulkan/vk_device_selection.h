#pragma once

// The choices that device creation and physical-device selection make from what a device reports,
// as functions of plain data so that they can be checked against synthetic devices.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// One enumerated physical device as the ranking sees it.
struct DeviceRankingRecord {
    VkPhysicalDeviceMemoryProperties memory_properties;
    VkPhysicalDeviceProperties2 properties;
    u64 index; ///< position in the enumerated list
};

/// Whether `a` ranks before `b`: Vulkan 1.3 first, then discrete GPUs, then anything but a CPU
/// device, then the larger largest device-local heap. Equal devices give no order.
bool RanksBefore(const DeviceRankingRecord& a, const DeviceRankingRecord& b);

/// The index of the best-ranked device; the list must not be empty.
u64 ChooseBestDevice(std::vector<DeviceRankingRecord> records);

/// The driver version as the vendor writes it (NVIDIA's and Intel's Windows schemes, else the
/// standard major.minor.patch).
std::string DriverVersionText(vk::DriverId driver_id, u32 driver_version);

/// The standard "major.minor.patch" text of a packed Vulkan version.
std::string VersionText(u32 version);

/// The memory the renderer plans with and the heaps that count as device memory.
struct MemoryBudget {
    u64 total = 0;
    std::vector<u64> valid_heaps;
};

/// Sums the device's heaps (budgets when `budget` is given, else sizes) and keeps a margin for the
/// rest of the system: 8 GiB plus current usage on integrated devices (at least the device-local
/// size), otherwise 1 GiB above 8 GiB and one eighth below.
MemoryBudget ComputeMemoryBudget(const VkPhysicalDeviceMemoryProperties& memory,
                                 const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                 bool integrated);

/// The device extensions without those whose structures the validation layer of `layer_version`
/// (its packed Vulkan header version) predates. Such a layer reports every use of their structures
/// as an error and cannot validate them, so they stay off while validating (one Warning each).
std::vector<std::string> WithoutExtensionsNewerThanLayer(std::span<const std::string> available,
                                                         u32 layer_version);

/// Feature values a device reported that the extension choice depends on or logs.
struct ReportedDeviceFeatures {
    bool sparse_binding = false;
    bool sparse_residency_buffer = false;
    bool robust_buffer_access2 = false;
    bool robust_image_access2 = false;
    bool null_descriptor = false;
    bool maintenance5 = false;
    bool pipeline_binaries = false;
    bool dynamic_state3_color_write_mask = false;
    bool list_restart = false;
    bool patch_list_restart = false;
    bool buffer_float32_atomic_min_max = false;
    bool image_float32_atomic_min_max = false;
    bool workgroup_memory_explicit_layout = false;
    bool workgroup_memory_explicit_layout_scalar_block_layout = false;
    bool workgroup_memory_explicit_layout_16bit_access = false;
    bool image_2d_view_of_3d = false;
    bool sampler_2d_view_of_3d = false;
    bool shader_subgroup_clock = false;
};

/// The device extensions to enable, in order, and the capability flags they give.
struct DeviceExtensionPlan {
    std::vector<const char*> enabled;
    bool maintenance5 = false;
    bool pipeline_binaries = false;
    bool maintenance8 = false;
    bool attachment_feedback_loop = false;
    bool depth_range_unrestricted = false;
    bool dynamic_state3 = false;
    bool custom_border_color = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool amd_explicit_vertex_parameter = false;
    bool fragment_shader_barycentric = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool memory_budget = false;
    bool shader_clock = false;
};

/// Chooses the device extensions from the device's list: the four required ones (a missing one,
/// like missing sparse buffers or robustness-2 features, stops the process), then every optional
/// one the renderer uses. Logs each choice. Returns nothing, after a Critical line, when the
/// device offers no extension at all. `pipeline_binaries_allowed` is the ZQ_PIPELINE_BINARIES
/// switch.
std::optional<DeviceExtensionPlan> SelectDeviceExtensions(std::span<const std::string> available,
                                                          vk::DriverId driver_id,
                                                          bool pipeline_binaries_allowed,
                                                          const ReportedDeviceFeatures& reported);

} // namespace Vulkan
