/*
 * Supplies the expected order of Vulkan device extension names as one constant list. The list is
 * built on the first call and the same object is returned by reference afterwards, so callers
 * share it and cannot change it. The position of each name is the content here: moving an entry
 * changes what the list says.
 */
#pragma once

// The order in which device creation enables the device extensions it knows, with
// "VK_KHR_fragment_shader_barycentric" in the place it takes when the AMD explicit vertex parameter
// extension is missing.

#include <string>
#include <vector>

inline const std::vector<std::string>& DocumentedDeviceExtensionOrder() {
    // A function-local static is initialized once, even when threads race to the first call, and
    // `inline` lets several source files include the header and share it.
    static const std::vector<std::string> order{
        "VK_KHR_swapchain",
        "VK_KHR_push_descriptor",
        "VK_EXT_vertex_attribute_divisor",
        "VK_EXT_robustness2",
        "VK_KHR_maintenance5",
        "VK_KHR_pipeline_binary",
        "VK_KHR_maintenance8",
        "VK_EXT_attachment_feedback_loop_layout",
        "VK_EXT_attachment_feedback_loop_dynamic_state",
        "VK_EXT_depth_range_unrestricted",
        "VK_EXT_extended_dynamic_state3",
        "VK_EXT_custom_border_color",
        "VK_EXT_depth_clip_control",
        "VK_EXT_depth_clip_enable",
        "VK_EXT_vertex_input_dynamic_state",
        "VK_EXT_primitive_topology_list_restart",
        "VK_AMD_shader_explicit_vertex_parameter",
        "VK_KHR_fragment_shader_barycentric",
        "VK_EXT_provoking_vertex",
        "VK_EXT_shader_stencil_export",
        "VK_AMD_shader_image_load_store_lod",
        "VK_AMD_gcn_shader",
        "VK_AMD_shader_trinary_minmax",
        "VK_NV_framebuffer_mixed_samples",
        "VK_AMD_mixed_attachment_samples",
        "VK_EXT_shader_atomic_float",
        "VK_EXT_shader_atomic_float2",
        "VK_KHR_workgroup_memory_explicit_layout",
        "VK_EXT_image_2d_view_of_3d",
        "VK_EXT_image_view_min_lod",
        "VK_EXT_memory_budget",
        "VK_KHR_shader_clock",
    };
    return order;
}
