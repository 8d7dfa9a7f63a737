/*
 * Turns device facts into the shader recompiler's profile and sizes the worker pools.
 * HostProfileSourceOf is the step that touches the instance: it copies limits, feature structures
 * and extension flags into a plain record. MakeHostProfile then derives the profile from that
 * record and its other arguments, mostly by direct copies, with a few values chosen by driver or
 * by a switch. Feature structures are copied whether or not their extension is enabled, so the
 * check of flag and feature together happens in MakeHostProfile.
 */
#include "video_core/renderer_vulkan/pipeline_cache/host_profile.h"

#include <algorithm>

#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

constexpr VkDriverId AmdProprietary = VK_DRIVER_ID_AMD_PROPRIETARY;       // 1
constexpr VkDriverId NvidiaProprietary = VK_DRIVER_ID_NVIDIA_PROPRIETARY; // 4
// The cast gives the plain number the enum's type, so it compares directly with the reported
// driver ID.
constexpr VkDriverId Driver28 = static_cast<VkDriverId>(28);

/// A switch that is on exactly when its value begins with '1'; `unset` when the variable is unset.
bool SwitchValue(const char* value, bool unset) {
    // Null and empty differ: null takes the default, while "" has the terminator as its first
    // character and is off. "1" and "10" are on; "true" and " 1" are off.
    return value != nullptr ? value[0] == '1' : unset;
}

// Any nonzero value counts as on, not just VK_TRUE.
bool On(VkBool32 value) {
    return value != VK_FALSE;
}

} // namespace

HostProfileSource HostProfileSourceOf(const Instance& instance) {
    HostProfileSource source;
    source.limits = instance.GetProperties().limits;
    source.subgroup_size = instance.GetSubgroupSize();
    source.features = instance.GetFeatures();
    source.vk12_features = instance.GetVulkan12Features();
    source.vk12_properties = instance.GetVulkan12Properties();
    source.atomic_float2_features = instance.GetShaderAtomicFloat2Features();
    source.explicit_layout_features = instance.GetWorkgroupMemoryExplicitLayoutFeatures();
    source.shader_clock_features = instance.GetShaderClockFeatures();
    source.image_load_store_lod = instance.IsImageLoadStoreLodSupported();
    source.amd_gcn_shader = instance.IsAmdGcnShaderSupported();
    source.trinary_minmax = instance.IsAmdTrinaryMinMaxSupported();
    source.atomic_float2 = instance.IsShaderAtomicFloat2Supported();
    source.workgroup_explicit_layout = instance.IsWorkgroupMemoryExplicitLayoutSupported();
    source.amd_explicit_vertex_parameter = instance.IsAmdExplicitVertexParameterSupported();
    source.fragment_shader_barycentric = instance.IsFragmentShaderBarycentricSupported();
    source.shader_clock = instance.IsShaderClockSupported();
    source.stencil_export = instance.IsShaderStencilExportSupported();
    return source;
}

// Pure function of its arguments: equal inputs give equal profiles. The two strings are only
// looked at during the call and may be null.
Shader::Profile MakeHostProfile(const HostProfileSource& source, u32 buffer_page_shift,
                                const char* interp_int_fix, const char* relaxed_float) {
    const VkPhysicalDeviceVulkan12Properties& fc = source.vk12_properties;
    const VkDriverId driver = fc.driverID;
    // Value initialization gives fields not assigned below a defined value.
    Shader::Profile p{};
    // Element 0 is the width and element 1 the height.
    p.max_viewport_width = source.limits.maxViewportDimensions[0];
    p.max_viewport_height = source.limits.maxViewportDimensions[1];
    p.max_shared_memory_size = source.limits.maxComputeSharedMemorySize;
    p.spirv_version = 0x00010600;
    p.subgroup_size = source.subgroup_size;
    p.dma_page_bits = buffer_page_shift;
    p.supports_int8 = On(source.vk12_features.shaderInt8);
    p.supports_int16 = On(source.features.shaderInt16);
    p.supports_int64 = On(source.features.shaderInt64);
    p.supports_float16 = On(source.vk12_features.shaderFloat16);
    p.float64_supported = On(source.features.shaderFloat64);
    // Tested against NONE by name because the enum is no boolean: the value for 32-bit-only
    // independence is 0. Independence of the 32-bit mode alone already counts as supported, here
    // and for rounding.
    p.supports_independent_denorm_modes =
        fc.denormBehaviorIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE;
    p.supports_independent_rounding_modes =
        fc.roundingModeIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE;
    p.supports_fp16_denorm_preserve = On(fc.shaderDenormPreserveFloat16);
    p.supports_fp16_denorm_flush = On(fc.shaderDenormFlushToZeroFloat16);
    p.supports_fp16_round_to_zero = On(fc.shaderRoundingModeRTZFloat16);
    p.supports_fp32_denorm_preserve = On(fc.shaderDenormPreserveFloat32);
    p.supports_fp32_denorm_flush = On(fc.shaderDenormFlushToZeroFloat32);
    p.supports_fp32_round_to_zero = On(fc.shaderRoundingModeRTZFloat32);
    p.supports_fp64_denorm_preserve = On(fc.shaderDenormPreserveFloat64);
    p.supports_fp64_denorm_flush = On(fc.shaderDenormFlushToZeroFloat64);
    p.supports_fp64_round_to_zero = On(fc.shaderRoundingModeRTZFloat64);
    p.supports_fp16_signed_zero_inf_nan_preserve = On(fc.shaderSignedZeroInfNanPreserveFloat16);
    p.supports_fp32_signed_zero_inf_nan_preserve = On(fc.shaderSignedZeroInfNanPreserveFloat32);
    p.supports_fp64_signed_zero_inf_nan_preserve = On(fc.shaderSignedZeroInfNanPreserveFloat64);
    p.supports_image_load_store_lod = source.image_load_store_lod;
    p.supports_amd_gcn_shader = source.amd_gcn_shader;
    p.supports_trinary_minmax = source.trinary_minmax;
    // The extension flag and the feature bit must both hold. An enabled extension may still lack
    // this one operation, and the feature structure alone does not show that the extension is
    // enabled.
    p.supports_buffer_atomic_float_min_max =
        source.atomic_float2 && On(source.atomic_float2_features.shaderBufferFloat32AtomicMinMax);
    p.supports_image_atomic_float_min_max =
        source.atomic_float2 && On(source.atomic_float2_features.shaderImageFloat32AtomicMinMax);
    p.supports_buffer_int64_atomics = On(source.vk12_features.shaderBufferInt64Atomics);
    p.supports_shared_int64_atomics = On(source.vk12_features.shaderSharedInt64Atomics);
    // The 16-bit access feature decides here; the structure's other features are not looked at.
    p.supports_workgroup_explicit_memory_layout =
        source.workgroup_explicit_layout &&
        On(source.explicit_layout_features.workgroupMemoryExplicitLayout16BitAccess);
    p.supports_amd_explicit_vertex_parameter = source.amd_explicit_vertex_parameter;
    p.supports_fragment_shader_barycentric = source.fragment_shader_barycentric;
    // Needs the subgroup clock; a device that offers only the device clock gets false.
    p.supports_shader_clock =
        source.shader_clock && On(source.shader_clock_features.shaderSubgroupClock);
    p.needs_integer_clamp_emulation = false;
    p.lower_left_origin = false;
    // On the NVIDIA proprietary driver the barycentric extension selects between two paths: with
    // it interpolation is manual, without it the integer fix below is on by default.
    p.manual_interpolation = source.fragment_shader_barycentric && driver == NvidiaProprietary;
    // A set switch overrides the driver's default both ways: "1" turns the fix on for any driver,
    // and "0" turns it off even on NVIDIA without barycentrics.
    p.interpolated_integer_fix = SwitchValue(
        interp_int_fix, driver == NvidiaProprietary && !source.fragment_shader_barycentric);
    p.needs_lds_barriers = driver == NvidiaProprietary || driver == Driver28;
    // The limit is in bytes. With an alignment of 4 any dword-aligned offset can be bound directly
    // and this is false; with 16, an offset of 20 cannot be bound, so this is true.
    p.needs_buffer_offsets = source.limits.minStorageBufferOffsetAlignment > 4;
    p.driver_id_28 = driver == Driver28;
    p.clip_distance_emulation = driver == NvidiaProprietary;
    p.supports_stencil_export = source.stencil_export;
    // Unset means on for the AMD proprietary driver and off elsewhere.
    p.relaxed_float_modes = SwitchValue(relaxed_float, driver == AmdProprietary);
    return p;
}

// The division rounds down: 3 CPUs give 1 worker, 8 give 4, and 12 or more give 6. An input of 0
// gives 1, so the pool is never empty.
u32 CompileWorkerCount(u32 usable_cpus) {
    if (usable_cpus <= 1) {
        return 1;
    }
    return std::clamp<u32>(usable_cpus / 2, 1, 6);
}

// 7 CPUs give 1 worker and 8 give 2; an input of 0 also gives 1.
u32 CaptureWorkerCount(u32 usable_cpus) {
    return usable_cpus < 8 ? 1 : 2;
}

} // namespace Vulkan
