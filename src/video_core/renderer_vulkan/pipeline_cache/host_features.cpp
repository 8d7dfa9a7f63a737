/*
 * Reads what a Vulkan device offers and flattens it into one HostFeatures value, so that later
 * decisions need neither the instance nor further driver queries. HostFeaturesOf takes facts the
 * instance already holds, then asks the driver itself for the vertex attribute divisor details,
 * and only when that extension is enabled. WithoutExtensions works on such a value alone: it
 * copies it and resets the fields of the chosen extensions to what a device without them would
 * show. A field that depends on an extension therefore has to be handled in both functions.
 */
#include "video_core/renderer_vulkan/pipeline_cache/host_features.h"

#include <algorithm>
#include <cstring>

#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

// Compares the text of the names, because equal extension names may be stored at different
// addresses.
bool Enabled(const Instance& instance, const char* name) {
    const auto& enabled = instance.GetEnabledExtensions();
    return std::any_of(enabled.begin(), enabled.end(),
                       [name](const char* e) { return std::strcmp(e, name) == 0; });
}

} // namespace

HostFeatures HostFeaturesOf(const Instance& instance) {
    HostFeatures f;
    const VkPhysicalDeviceFeatures& features = instance.GetFeatures();
    const VkPhysicalDeviceLimits& limits = instance.GetProperties().limits;
    f.tessellation_shader = features.tessellationShader != VK_FALSE;
    f.geometry_shader = features.geometryShader != VK_FALSE;
    f.logic_op = features.logicOp != VK_FALSE;
    f.depth_bounds = features.depthBounds != VK_FALSE;
    // Subgroup size control is read from the Vulkan 1.3 structures, so no extension check goes
    // with it.
    f.subgroup_size_control = instance.GetVulkan13Features().subgroupSizeControl != VK_FALSE;
    f.max_subgroup_size = instance.GetVulkan13Properties().maxSubgroupSize;
    f.required_subgroup_size_stages = instance.GetVulkan13Properties().requiredSubgroupSizeStages;
    f.max_vertex_input_binding_stride = limits.maxVertexInputBindingStride;
    // The sample counts are bit masks with one bit per count: 1 | 4 = 5 means that 1 and 4 samples
    // are supported.
    f.framebuffer_color_samples = limits.framebufferColorSampleCounts;
    f.framebuffer_depth_samples = limits.framebufferDepthSampleCounts;
    f.framebuffer_stencil_samples = limits.framebufferStencilSampleCounts;
    f.vertex_input_dynamic_state = instance.IsVertexInputDynamicStateSupported();
    f.extended_dynamic_state3 = instance.IsDynamicState3Supported();
    // The write mask is an optional feature within the extension, so both must hold. With the
    // extension off, the feature structure is not read at all.
    f.dynamic_color_write_mask =
        f.extended_dynamic_state3 &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask != VK_FALSE;
    f.depth_clip_control = instance.IsDepthClipControlSupported();
    f.depth_clip_enable = instance.IsDepthClipEnableSupported();
    f.provoking_vertex = instance.IsProvokingVertexSupported();
    f.nv_framebuffer_mixed_samples = instance.IsNvFramebufferMixedSamplesSupported();
    f.amd_mixed_attachment_samples = instance.IsAmdMixedAttachmentSamplesSupported();
    // Device selection enables the EXT extension only, so the EXT structures below are the ones
    // its queries fill.
    f.vertex_attribute_divisor = Enabled(instance, "VK_EXT_vertex_attribute_divisor");
    // Without the extension the two dependent fields keep their defaults, false and 0, and the
    // driver is not asked.
    if (f.vertex_attribute_divisor) {
        VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor =
            MakeStruct<VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT);
        VkPhysicalDeviceFeatures2 features2 =
            MakeStruct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
        // The driver fills the chained structure through this pointer, so divisor must stay alive
        // until the call returns and is read only after it.
        features2.pNext = &divisor;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceFeatures2(instance.GetPhysicalDevice(),
                                                                   &features2);
        f.vertex_attribute_zero_divisor =
            divisor.vertexAttributeInstanceRateZeroDivisor != VK_FALSE;
        VkPhysicalDeviceVertexAttributeDivisorPropertiesEXT divisor_limits =
            MakeStruct<VkPhysicalDeviceVertexAttributeDivisorPropertiesEXT>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_PROPERTIES_EXT);
        VkPhysicalDeviceProperties2 properties2 =
            MakeStruct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
        // The limit is a property and not a feature, hence the second query with its own chain.
        properties2.pNext = &divisor_limits;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties2(instance.GetPhysicalDevice(),
                                                                     &properties2);
        f.max_vertex_attrib_divisor = divisor_limits.maxVertexAttribDivisor;
    }
    return f;
}

// Each set bit resets its fields in a copy, and the original is untouched. A mask of 0 gives an
// equal copy, and bits can be combined: (1 << 2) | (1 << 4) = 20 clears depth clip control and
// provoking vertex together.
HostFeatures HostFeatures::WithoutExtensions(u32 mask) const {
    HostFeatures f = *this;
    if (mask & VertexInputDynamicState) {
        f.vertex_input_dynamic_state = false;
    }
    if (mask & ExtendedDynamicState3) {
        f.extended_dynamic_state3 = false;
        // This flag implies the extension, so leaving it set would describe a device that
        // HostFeaturesOf cannot produce.
        f.dynamic_color_write_mask = false;
    }
    if (mask & DepthClipControl) {
        f.depth_clip_control = false;
    }
    if (mask & DepthClipEnable) {
        f.depth_clip_enable = false;
    }
    if (mask & ProvokingVertex) {
        f.provoking_vertex = false;
    }
    // One bit covers both vendors' extensions, so no mixed-sample path remains whichever of them
    // the device has.
    if (mask & MixedSamples) {
        f.nv_framebuffer_mixed_samples = false;
        f.amd_mixed_attachment_samples = false;
    }
    if (mask & VertexAttributeDivisor) {
        f.vertex_attribute_divisor = false;
        f.vertex_attribute_zero_divisor = false;
        // Goes back to 0 as well, the value HostFeaturesOf leaves when the extension is not
        // enabled.
        f.max_vertex_attrib_divisor = 0;
    }
    return f;
}

} // namespace Vulkan
