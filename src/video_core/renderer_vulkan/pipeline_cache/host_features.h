#pragma once

// The device features and extensions that the graphics key and the graphics pipeline builder
// decide by, copied once from Vulkan::Instance. Tests clear flags of a real device to see the
// paths a device without them takes (WithoutExtensions).

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

struct HostFeatures {
    bool tessellation_shader = false;
    bool geometry_shader = false;
    bool logic_op = false;
    bool depth_bounds = false;
    bool subgroup_size_control = false;
    u32 max_subgroup_size = 0;
    u32 max_vertex_input_binding_stride = 0;
    VkSampleCountFlags framebuffer_color_samples = 0;
    VkSampleCountFlags framebuffer_depth_samples = 0;
    VkSampleCountFlags framebuffer_stencil_samples = 0;

    // Extensions the instance enabled (with the feature named beside them where one is needed).
    bool vertex_input_dynamic_state = false; ///< VK_EXT_vertex_input_dynamic_state
    bool extended_dynamic_state3 = false;    ///< VK_EXT_extended_dynamic_state3
    bool dynamic_color_write_mask = false;   ///< ... and extendedDynamicState3ColorWriteMask
    bool depth_clip_control = false;         ///< VK_EXT_depth_clip_control
    bool depth_clip_enable = false;          ///< VK_EXT_depth_clip_enable
    bool provoking_vertex = false;           ///< VK_EXT_provoking_vertex
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool vertex_attribute_divisor = false;      ///< VK_EXT/KHR_vertex_attribute_divisor
    bool vertex_attribute_zero_divisor = false; ///< ... and vertexAttributeInstanceRateZeroDivisor
    u32 max_vertex_attrib_divisor = 0;          ///< ... its maxVertexAttribDivisor
    VkShaderStageFlags required_subgroup_size_stages = 0;

    /// The extension flags above named by ExtensionMask bits.
    enum ExtensionMask : u32 {
        VertexInputDynamicState = 1u << 0,
        ExtendedDynamicState3 = 1u << 1,
        DepthClipControl = 1u << 2,
        DepthClipEnable = 1u << 3,
        ProvokingVertex = 1u << 4,
        MixedSamples = 1u << 5, ///< both mixed-sample extensions
        VertexAttributeDivisor = 1u << 6,
    };

    /// A copy with the extensions of `mask` treated as not enabled (test seam).
    HostFeatures WithoutExtensions(u32 mask) const;
};

/// The features of the instance's device.
HostFeatures HostFeaturesOf(const Instance& instance);

} // namespace Vulkan
