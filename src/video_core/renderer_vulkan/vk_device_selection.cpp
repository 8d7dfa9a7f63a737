/*
 * Turns what a Vulkan device reports into decisions: which device ranks first, which extensions to
 * enable and how much memory to plan with, plus readable version texts. The functions keep no
 * state between calls; they work on their arguments and a constant table, and their side effects
 * are log lines and assertions. Ranking is a comparison function handed to a sort. The extension
 * filter returns a list in the form the extension choice accepts, so it has to run before that
 * choice if it is to affect the resulting plan.
 */
#include "video_core/renderer_vulkan/vk_device_selection.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Vulkan {
namespace {

// Takes the maximum rather than the sum, so heaps of 8 GiB and 256 MiB count as 8 GiB. Without a
// device-local heap the result is 0, which ranks last in the final tie-break.
u64 LargestDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        if ((memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0) {
            largest = std::max<u64>(largest, memory.memoryHeaps[i].size);
        }
    }
    return largest;
}

// The 64-bit type matters: 8 * GiB is 2^33, which does not fit in 32 bits.
constexpr u64 GiB = 1ull << 30;

/// Device extensions whose structures came after the oldest validation layers in use, with the
/// Vulkan header release (its patch number, which keeps counting across minor versions) from
/// which on a layer knows them, rounded up.
struct NewerExtension {
    const char* name;
    u32 header_release;
};
constexpr std::array<NewerExtension, 4> NewerExtensions{{
    {"VK_KHR_maintenance5", 250},
    {"VK_EXT_attachment_feedback_loop_dynamic_state", 260},
    {"VK_KHR_pipeline_binary", 300},
    {"VK_KHR_maintenance8", 310},
}};

} // namespace

std::vector<std::string> WithoutExtensionsNewerThanLayer(std::span<const std::string> available,
                                                         u32 layer_version) {
    // Only the patch field is compared. A layer at 1.3.268 gives 268, which keeps the entries at
    // 250 and 260 and drops those at 300 and 310.
    const u32 layer_release = VK_API_VERSION_PATCH(layer_version);
    std::vector<std::string> kept;
    kept.reserve(available.size());
    for (const std::string& name : available) {
        const auto newer = std::find_if(
            NewerExtensions.begin(), NewerExtensions.end(), [&](const NewerExtension& extension) {
                // The comparison is strict, so a layer of exactly the listed release keeps the
                // extension. Names absent from the table never match and pass through in their
                // original order.
                return name == extension.name && extension.header_release > layer_release;
            });
        if (newer != NewerExtensions.end()) {
            LOG_WARNING(Render_Vulkan,
                        "Extension {} is newer than the validation layer ({}); left off while "
                        "validating",
                        name, VersionText(layer_version));
            continue;
        }
        kept.push_back(name);
    }
    return kept;
}

// Each criterion decides only when the two devices differ in it, otherwise control falls to the
// next. An integrated 1.3 device therefore beats a discrete 1.2 one, whatever their heaps. Equal
// devices must give false both ways, because std::sort needs a strict weak ordering.
bool RanksBefore(const DeviceRankingRecord& a, const DeviceRankingRecord& b) {
    const auto& pa = a.properties.properties;
    const auto& pb = b.properties.properties;
    const bool a13 = pa.apiVersion >= VK_API_VERSION_1_3;
    const bool b13 = pb.apiVersion >= VK_API_VERSION_1_3;
    if (a13 != b13) {
        return a13;
    }
    const bool a_discrete = pa.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const bool b_discrete = pb.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    const bool a_cpu = pa.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    const bool b_cpu = pb.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    if (a_cpu != b_cpu) {
        // The sense is reversed from the steps above: being a CPU device is a disadvantage, so `a`
        // wins when `b` is the CPU.
        return b_cpu;
    }
    return LargestDeviceLocalHeap(a.memory_properties) >
           LargestDeviceLocalHeap(b.memory_properties);
}

// The list is taken by value, so sorting leaves the caller's order alone. After sorting, a
// record's place no longer matches the enumeration, hence the stored index is returned. std::sort
// is not stable, so between equal devices either may win.
u64 ChooseBestDevice(std::vector<DeviceRankingRecord> records) {
    ASSERT(!records.empty());
    std::sort(records.begin(), records.end(), RanksBefore);
    return records.front().index;
}

std::string DriverVersionText(vk::DriverId driver_id, u32 v) {
    switch (driver_id) {
    case vk::DriverId::eNvidiaProprietary:
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
    case vk::DriverId::eIntelProprietaryWindows:
        // The low 14 bits are the second number: (101 << 14) | 2115 reads "101.2115".
        return fmt::format("{}.{}", v >> 14, v & 0x3FFF);
    default:
        return VersionText(v);
    }
}

std::string VersionText(u32 v) {
    // Ten, ten and twelve bits: 4206860 is (1 << 22) | (3 << 12) | 268 and reads "1.3.268".
    return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
}

MemoryBudget ComputeMemoryBudget(const VkPhysicalDeviceMemoryProperties& memory,
                                 const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                 bool integrated) {
    MemoryBudget result;
    u64 device_local_size = 0;
    u64 usage = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        const VkMemoryHeap& heap = memory.memoryHeaps[i];
        const bool device_local = (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
        // Integrated devices count every heap, others only device-local ones. If none qualifies,
        // the total stays 0 and the heap list empty.
        if (device_local || integrated) {
            result.valid_heaps.push_back(i);
            result.total += budget != nullptr ? budget->heapBudget[i] : heap.size;
            if (budget != nullptr) {
                usage += budget->heapUsage[i];
            }
        }
        if (device_local) {
            // Adds the full heap size even when budgets are given, since this sum is the lower
            // bound for integrated devices.
            device_local_size += heap.size;
        }
    }
    if (integrated) {
        // Signed arithmetic lets a small total go negative instead of wrapping to a huge value;
        // the maximum below then picks the device-local size. A 14 GiB budget with 2 GiB in use
        // leaves 4 GiB, while a 6 GiB budget falls below zero.
        const s64 remaining =
            static_cast<s64>(result.total) - static_cast<s64>(8 * GiB) - static_cast<s64>(usage);
        result.total = std::max<s64>(remaining, static_cast<s64>(device_local_size));
    } else if (result.total > 8 * GiB) {
        result.total -= GiB;
    } else {
        result.total -= result.total >> 3;
    }
    return result;
}

std::optional<DeviceExtensionPlan> SelectDeviceExtensions(std::span<const std::string> available,
                                                          vk::DriverId driver_id,
                                                          bool pipeline_binaries_allowed,
                                                          const ReportedDeviceFeatures& reported) {
    // Comes before the required extensions, so an empty list returns nothing instead of failing
    // their assertion.
    if (available.empty()) {
        LOG_CRITICAL(Render_Vulkan, "No extensions supported by device.");
        return std::nullopt;
    }
    DeviceExtensionPlan plan;
    plan.enabled.reserve(64);
    // Appends the name when the device lists it and reports whether it did. The plan stores the
    // pointer passed in, not the device's string; the callers below pass literals, so the plan
    // stays valid after `available` is gone.
    const auto add_extension = [&](const char* name) {
        if (std::find(available.begin(), available.end(), name) != available.end()) {
            LOG_INFO(Render_Vulkan, "Enabling extension: {}", name);
            plan.enabled.push_back(name);
            return true;
        }
        LOG_WARNING(Render_Vulkan, "Extension {} unavailable.", name);
        return false;
    };

    for (const char* name : {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                             "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        // The condition does the work of enabling the extension, so it must be evaluated, not just
        // checked.
        ASSERT_MSG(add_extension(name), "Required Vulkan extension unavailable: {}", name);
    }
    ASSERT_MSG(reported.sparse_binding && reported.sparse_residency_buffer,
               "Required Vulkan feature unavailable: sparseBinding and sparseResidencyBuffer "
               "(sparse buffers)");
    ASSERT_MSG(reported.robust_buffer_access2,
               "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(reported.robust_image_access2,
               "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(reported.null_descriptor, "Required Vulkan feature unavailable: nullDescriptor");

    plan.maintenance5 = add_extension("VK_KHR_maintenance5");
    // Pipeline binaries need both the maintenance5 extension enabled above and its reported
    // feature, so that request has to come first.
    if (driver_id == vk::DriverId::eNvidiaProprietary || !pipeline_binaries_allowed) {
        LOG_INFO(Render_Vulkan, "Pipeline binaries off for this driver");
    } else if (plan.maintenance5 && reported.maintenance5 && reported.pipeline_binaries) {
        plan.pipeline_binaries = add_extension("VK_KHR_pipeline_binary");
    }
    plan.maintenance8 = add_extension("VK_KHR_maintenance8");
    if (add_extension("VK_EXT_attachment_feedback_loop_layout")) {
        plan.attachment_feedback_loop =
            add_extension("VK_EXT_attachment_feedback_loop_dynamic_state");
        if (!plan.attachment_feedback_loop) {
            // Without the dynamic state the layout extension is dropped too. A failed request
            // appends nothing, so the last entry is still the layout one; another request between
            // the two would break this.
            plan.enabled.pop_back();
        }
    }
    plan.depth_range_unrestricted = add_extension("VK_EXT_depth_range_unrestricted");
    plan.dynamic_state3 = add_extension("VK_EXT_extended_dynamic_state3");
    // The flag follows the extension's presence. The feature value is only logged here and does
    // not change the plan, as with the other logged features below.
    if (plan.dynamic_state3) {
        LOG_INFO(Render_Vulkan, "- extendedDynamicState3ColorWriteMask: {}",
                 int{reported.dynamic_state3_color_write_mask});
    }
    plan.custom_border_color = add_extension("VK_EXT_custom_border_color");
    plan.depth_clip_control = add_extension("VK_EXT_depth_clip_control");
    plan.depth_clip_enable = add_extension("VK_EXT_depth_clip_enable");
    plan.vertex_input_dynamic_state = add_extension("VK_EXT_vertex_input_dynamic_state");
    plan.list_restart = add_extension("VK_EXT_primitive_topology_list_restart");
    if (plan.list_restart) {
        LOG_INFO(Render_Vulkan, "- primitiveTopologyListRestart: {}", int{reported.list_restart});
        LOG_INFO(Render_Vulkan, "- primitiveTopologyPatchListRestart: {}",
                 int{reported.patch_list_restart});
    }
    plan.amd_explicit_vertex_parameter = add_extension("VK_AMD_shader_explicit_vertex_parameter");
    // The KHR extension is a fallback, requested only when the AMD one is missing, so at most one
    // of the two flags is set.
    if (!plan.amd_explicit_vertex_parameter) {
        plan.fragment_shader_barycentric = add_extension("VK_KHR_fragment_shader_barycentric");
    }
    plan.provoking_vertex = add_extension("VK_EXT_provoking_vertex");
    plan.shader_stencil_export = add_extension("VK_EXT_shader_stencil_export");
    plan.image_load_store_lod = add_extension("VK_AMD_shader_image_load_store_lod");
    plan.amd_gcn_shader = add_extension("VK_AMD_gcn_shader");
    plan.amd_trinary_minmax = add_extension("VK_AMD_shader_trinary_minmax");
    plan.nv_framebuffer_mixed_samples = add_extension("VK_NV_framebuffer_mixed_samples");
    plan.amd_mixed_attachment_samples = add_extension("VK_AMD_mixed_attachment_samples");
    plan.shader_atomic_float = add_extension("VK_EXT_shader_atomic_float");
    plan.shader_atomic_float2 = add_extension("VK_EXT_shader_atomic_float2");
    if (plan.shader_atomic_float2) {
        LOG_INFO(Render_Vulkan, "- shaderBufferFloat32AtomicMinMax: {}",
                 int{reported.buffer_float32_atomic_min_max});
        LOG_INFO(Render_Vulkan, "- shaderImageFloat32AtomicMinMax: {}",
                 int{reported.image_float32_atomic_min_max});
    }
    plan.workgroup_memory_explicit_layout =
        add_extension("VK_KHR_workgroup_memory_explicit_layout");
    if (plan.workgroup_memory_explicit_layout) {
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout: {}",
                 int{reported.workgroup_memory_explicit_layout});
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 int{reported.workgroup_memory_explicit_layout_scalar_block_layout});
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 int{reported.workgroup_memory_explicit_layout_16bit_access});
    }
    plan.image_2d_view_of_3d = add_extension("VK_EXT_image_2d_view_of_3d");
    if (plan.image_2d_view_of_3d) {
        LOG_INFO(Render_Vulkan, "- image2DViewOf3D: {}", int{reported.image_2d_view_of_3d});
        LOG_INFO(Render_Vulkan, "- sampler2DViewOf3D: {}", int{reported.sampler_2d_view_of_3d});
    }
    plan.image_view_min_lod = add_extension("VK_EXT_image_view_min_lod");
    plan.memory_budget = add_extension("VK_EXT_memory_budget");
    plan.shader_clock = add_extension("VK_KHR_shader_clock");
    if (plan.shader_clock) {
        LOG_INFO(Render_Vulkan, "- shaderSubgroupClock: {}", int{reported.shader_subgroup_clock});
    }
    return plan;
}

} // namespace Vulkan
