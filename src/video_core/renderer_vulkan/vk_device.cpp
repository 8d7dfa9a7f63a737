// Logical device creation: the part of Vulkan::Instance's construction that turns the chosen
// physical device into a device with its extensions, features, queue and memory allocator.

#include <algorithm>
#include <cstring>

#include "adapters/vk_memory/vk_memory.h"
#include "common/assert.h"
#include "common/env.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_device_selection.h"
#include "video_core/renderer_vulkan/vk_enumerate.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

/// Appends Vulkan structures to a pNext chain in order.
class Chain {
public:
    // Keeps the address of the pNext field to fill next, starting with the head's own. Whatever
    // the head pointed to before is replaced by the first Link; with no Link at all the head is
    // left as it was.
    explicit Chain(void* head) : tail_{&static_cast<VkBaseOutStructure*>(head)->pNext} {}

    template <typename T>
    void Link(T& record) {
        // Every extensible Vulkan structure starts with sType and pNext, the layout
        // VkBaseOutStructure mirrors, so one cast serves all record types. The chain stores the
        // record's address: the record must stay in place until the Vulkan call that reads the
        // chain has returned, though the Chain object itself may be gone by then.
        auto* base = reinterpret_cast<VkBaseOutStructure*>(&record);
        // Ends the chain at this record. It also clears a pointer left from another chain, which
        // matters for the records that CreateDevice copies out of the query and links again.
        base->pNext = nullptr;
        *tail_ = base;
        // Example: linking A and then B gives head -> A -> B -> null, with the tail now at B's
        // pNext. Linking the same record twice would make it point to itself, so each record goes
        // in once per chain.
        tail_ = &base->pNext;
    }

private:
    VkBaseOutStructure** tail_;
};

/// The feature records the device is asked about. Records of extensions the device does not offer
/// are not chained (they stay all false): structures of unsupported extensions are not valid in
/// the query.
struct FeatureQuery {
    // Head of the query chain; the core 1.0 features are in its nested features member, and the
    // other records hang off its pNext.
    VkPhysicalDeviceFeatures2 features2 =
        MakeStruct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    // Read only while the device is created. Unlike the 1.2 and 1.3 records, it is not copied to a
    // member.
    VkPhysicalDeviceVulkan11Features vk11 = MakeStruct<VkPhysicalDeviceVulkan11Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    VkPhysicalDeviceVulkan12Features vk12 = MakeStruct<VkPhysicalDeviceVulkan12Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    VkPhysicalDeviceVulkan13Features vk13 = MakeStruct<VkPhysicalDeviceVulkan13Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    VkPhysicalDeviceRobustness2FeaturesEXT robustness2 =
        MakeStruct<VkPhysicalDeviceRobustness2FeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT);
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state3 =
        MakeStruct<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT);
    VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart =
        MakeStruct<VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRIMITIVE_TOPOLOGY_LIST_RESTART_FEATURES_EXT);
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2 =
        MakeStruct<VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT);
    VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_layout =
        MakeStruct<VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_FEATURES_KHR);
    VkPhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d =
        MakeStruct<VkPhysicalDeviceImage2DViewOf3DFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_2D_VIEW_OF_3D_FEATURES_EXT);
    VkPhysicalDeviceShaderClockFeaturesKHR shader_clock =
        MakeStruct<VkPhysicalDeviceShaderClockFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR);
    VkPhysicalDevicePipelineBinaryFeaturesKHR pipeline_binary =
        MakeStruct<VkPhysicalDevicePipelineBinaryFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_BINARY_FEATURES_KHR);
    VkPhysicalDeviceMaintenance5FeaturesKHR maintenance5 =
        MakeStruct<VkPhysicalDeviceMaintenance5FeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR);
    // Asked so that features are only switched on where the device reports them.
    VkPhysicalDeviceCustomBorderColorFeaturesEXT custom_border_color =
        MakeStruct<VkPhysicalDeviceCustomBorderColorFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
    VkPhysicalDeviceDepthClipControlFeaturesEXT depth_clip_control =
        MakeStruct<VkPhysicalDeviceDepthClipControlFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT);
    VkPhysicalDeviceDepthClipEnableFeaturesEXT depth_clip_enable =
        MakeStruct<VkPhysicalDeviceDepthClipEnableFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT);
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input_dynamic_state =
        MakeStruct<VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT);
    VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR barycentric =
        MakeStruct<VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_BARYCENTRIC_FEATURES_KHR);
    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking_vertex =
        MakeStruct<VkPhysicalDeviceProvokingVertexFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT);
    VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT attribute_divisor =
        MakeStruct<VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT);
    VkPhysicalDeviceMaintenance8FeaturesKHR maintenance8 =
        MakeStruct<VkPhysicalDeviceMaintenance8FeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_8_FEATURES_KHR);
    VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_loop_layout =
        MakeStruct<VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT);
    VkPhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT feedback_loop_dynamic_state =
        MakeStruct<VkPhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES_EXT);
    VkPhysicalDeviceImageViewMinLodFeaturesEXT min_lod =
        MakeStruct<VkPhysicalDeviceImageViewMinLodFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_VIEW_MIN_LOD_FEATURES_EXT);
};

/// The header version the enabled validation layer was built against, when it is installed.
std::optional<u32> ValidationLayerVersion() {
    // EnumerateAll is given the raw command as a callback with the usual count and data pair, so
    // the same lambda serves both the counting and the filling call.
    std::vector<VkLayerProperties> layers;
    EnumerateAll(layers, [](u32* count, VkLayerProperties* data) {
        return VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceLayerProperties(count, data);
    });
    for (const VkLayerProperties& layer : layers) {
        // The name is a fixed character array, so it is compared by content; comparing pointers
        // would never match.
        if (std::strcmp(layer.layerName, "VK_LAYER_KHRONOS_validation") == 0) {
            // This is the Vulkan version the layer was written to, which CreateDevice uses as the
            // limit when it drops extensions the layer would not know.
            return layer.specVersion;
        }
    }
    // No such layer is installed, so the caller leaves its extension list unfiltered.
    return std::nullopt;
}

} // namespace

// Works in a fixed order: query features and properties, let SelectDeviceExtensions decide on a
// plan, choose the queue family, create the device with the planned features, then load entry
// points, fetch the queue and create the allocator. It returns false when there is no plan, no
// queue family, no graphics family or no device. Members such as the feature records and plan
// flags may already have been written by then, so a false return does not mean the object is
// unchanged.
bool Instance::CreateDevice() {
    // Asks what the physical device offers, not what will be enabled. It is a linear search
    // comparing text, used only during this setup.
    const auto has = [this](const char* name) {
        return std::find(available_extensions_.begin(), available_extensions_.end(), name) !=
               available_extensions_.end();
    };

    FeatureQuery query;
    {
        // The chain is built in its own block, but the records belong to query, which outlives the
        // driver call below.
        Chain chain{&query.features2};
        chain.Link(query.vk11);
        chain.Link(query.vk12);
        chain.Link(query.vk13);
        // An extension that is missing leaves its record zeroed, so later code can read the
        // feature bits without asking again whether the extension exists. Example: without
        // VK_EXT_robustness2, nullDescriptor reads as false. A new extension record needs both a
        // field in FeatureQuery and a line here; without the line its features would look
        // unsupported everywhere.
        const auto link_if = [&](auto& record, const char* extension) {
            if (has(extension)) {
                chain.Link(record);
            }
        };
        link_if(query.robustness2, "VK_EXT_robustness2");
        link_if(query.dynamic_state3, "VK_EXT_extended_dynamic_state3");
        link_if(query.list_restart, "VK_EXT_primitive_topology_list_restart");
        link_if(query.atomic_float2, "VK_EXT_shader_atomic_float2");
        link_if(query.workgroup_layout, "VK_KHR_workgroup_memory_explicit_layout");
        link_if(query.image_2d_view_of_3d, "VK_EXT_image_2d_view_of_3d");
        link_if(query.shader_clock, "VK_KHR_shader_clock");
        link_if(query.pipeline_binary, "VK_KHR_pipeline_binary");
        link_if(query.maintenance5, "VK_KHR_maintenance5");
        link_if(query.custom_border_color, "VK_EXT_custom_border_color");
        link_if(query.depth_clip_control, "VK_EXT_depth_clip_control");
        link_if(query.depth_clip_enable, "VK_EXT_depth_clip_enable");
        link_if(query.vertex_input_dynamic_state, "VK_EXT_vertex_input_dynamic_state");
        link_if(query.barycentric, "VK_KHR_fragment_shader_barycentric");
        link_if(query.provoking_vertex, "VK_EXT_provoking_vertex");
        link_if(query.attribute_divisor, "VK_EXT_vertex_attribute_divisor");
        link_if(query.maintenance8, "VK_KHR_maintenance8");
        link_if(query.feedback_loop_layout, "VK_EXT_attachment_feedback_loop_layout");
        link_if(query.feedback_loop_dynamic_state, "VK_EXT_attachment_feedback_loop_dynamic_state");
        link_if(query.min_lod, "VK_EXT_image_view_min_lod");
    }
    // One call fills the head and every linked record, so all links must be made before it.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceFeatures2(physical_device_, &query.features2);
    // These members hold what the device reports, not what gets enabled. The enabled set is built
    // further down and is smaller, so a true bit here does not prove that the feature may be used.
    features_ = query.features2.features;
    vk12_features_ = query.vk12;
    // The copied pointer leads into the local query, which is gone when this function returns.
    // Each record that is kept in a member has its pointer cleared for the same reason.
    vk12_features_.pNext = nullptr;
    vk13_features_ = query.vk13;
    vk13_features_.pNext = nullptr;

    // Only the head is local. The linked property records are members, so the driver writes
    // straight into their final place and no copy is needed.
    VkPhysicalDeviceProperties2 properties2 =
        MakeStruct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    vk11_props_ = MakeStruct<VkPhysicalDeviceVulkan11Properties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES);
    vk12_props_ = MakeStruct<VkPhysicalDeviceVulkan12Properties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES);
    vk13_props_ = MakeStruct<VkPhysicalDeviceVulkan13Properties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES);
    // Zeroed before the query and linked only when VK_KHR_push_descriptor is offered. Without the
    // extension its maxPushDescriptors therefore stays 0.
    push_descriptor_props_ = MakeStruct<VkPhysicalDevicePushDescriptorPropertiesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR);
    {
        Chain chain{&properties2};
        chain.Link(vk11_props_);
        chain.Link(vk12_props_);
        chain.Link(vk13_props_);
        if (has("VK_KHR_push_descriptor")) {
            chain.Link(push_descriptor_props_);
        }
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties2(physical_device_, &properties2);
    // Takes the members out of the chain again. They would otherwise go on pointing at each other,
    // and a later use of one of them in a new chain could drag the others along.
    vk11_props_.pNext = vk12_props_.pNext = vk13_props_.pNext = push_descriptor_props_.pNext =
        nullptr;
    LOG_INFO(Render_Vulkan, "Physical device subgroup size {}", vk11_props_.subgroupSize);

    // Gathers the feature bits the extension choice depends on, so that SelectDeviceExtensions
    // needs no Vulkan records. Bits from records that were not linked arrive as false, which means
    // an extension that is offered but lacks its feature can be told apart only by these values
    // together with the extension list.
    ReportedDeviceFeatures reported;
    reported.sparse_binding = features_.sparseBinding;
    reported.sparse_residency_buffer = features_.sparseResidencyBuffer;
    reported.robust_buffer_access2 = query.robustness2.robustBufferAccess2;
    reported.robust_image_access2 = query.robustness2.robustImageAccess2;
    reported.null_descriptor = query.robustness2.nullDescriptor;
    reported.maintenance5 = query.maintenance5.maintenance5;
    reported.pipeline_binaries = query.pipeline_binary.pipelineBinaries;
    reported.dynamic_state3_color_write_mask =
        query.dynamic_state3.extendedDynamicState3ColorWriteMask;
    reported.list_restart = query.list_restart.primitiveTopologyListRestart;
    reported.patch_list_restart = query.list_restart.primitiveTopologyPatchListRestart;
    reported.buffer_float32_atomic_min_max = query.atomic_float2.shaderBufferFloat32AtomicMinMax;
    reported.image_float32_atomic_min_max = query.atomic_float2.shaderImageFloat32AtomicMinMax;
    reported.workgroup_memory_explicit_layout =
        query.workgroup_layout.workgroupMemoryExplicitLayout;
    reported.workgroup_memory_explicit_layout_scalar_block_layout =
        query.workgroup_layout.workgroupMemoryExplicitLayoutScalarBlockLayout;
    reported.workgroup_memory_explicit_layout_16bit_access =
        query.workgroup_layout.workgroupMemoryExplicitLayout16BitAccess;
    reported.image_2d_view_of_3d = query.image_2d_view_of_3d.image2DViewOf3D;
    reported.sampler_2d_view_of_3d = query.image_2d_view_of_3d.sampler2DViewOf3D;
    reported.shader_subgroup_clock = query.shader_clock.shaderSubgroupClock;

    // A copy, so that the filter for the validation layer leaves available_extensions_ complete.
    // The feature query above used the complete list, so a record may hold true bits for an
    // extension that is then filtered out; this is why device creation goes by the plan's flags
    // and not by the query.
    std::vector<std::string> usable_extensions = available_extensions_;
    if (validation_enabled_) {
        if (const auto layer_version = ValidationLayerVersion()) {
            // Filtering happens only when validation is on and the layer was found. The set of
            // enabled extensions can therefore differ between runs with and without validation on
            // the same device.
            usable_extensions = WithoutExtensionsNewerThanLayer(usable_extensions, *layer_version);
        }
    }
    // ZQ_PIPELINE_BINARIES defaults to true, so pipeline binaries are considered unless the
    // variable turns them off. An empty result means that no acceptable extension set exists for
    // this device.
    const std::optional<DeviceExtensionPlan> plan = SelectDeviceExtensions(
        usable_extensions, driver_id_, GetEnvBool("ZQ_PIPELINE_BINARIES", true), reported);
    if (!plan) {
        return false;
    }
    // Must come before the tests below and before the create chain is built, since both read the
    // flags set here.
    ApplyExtensionPlan(*plan);
    // Kept only when the plan uses the extension; otherwise the member keeps its earlier value.
    // The kept record lists all that was reported, while the device is created with only the
    // colour write mask from it, so other true bits in the member are not enabled features.
    if (dynamic_state3_) {
        dynamic_state3_features_ = query.dynamic_state3;
        dynamic_state3_features_.pNext = nullptr;
    }
    if (list_restart_) {
        list_restart_features_ = query.list_restart;
        list_restart_features_.pNext = nullptr;
    }
    // The same distinction applies here: the member has every reported bit, while only the 32-bit
    // float minimum and maximum bits for buffers and images are enabled below.
    if (shader_atomic_float2_) {
        shader_atomic_float2_features_ = query.atomic_float2;
        shader_atomic_float2_features_.pNext = nullptr;
    }
    if (workgroup_memory_explicit_layout_) {
        workgroup_memory_explicit_layout_features_ = query.workgroup_layout;
        workgroup_memory_explicit_layout_features_.pNext = nullptr;
    }
    if (image_2d_view_of_3d_) {
        image_2d_view_of_3d_features_ = query.image_2d_view_of_3d;
        image_2d_view_of_3d_features_.pNext = nullptr;
    }
    if (shader_clock_) {
        shader_clock_features_ = query.shader_clock;
        shader_clock_features_.pNext = nullptr;
    }

    // Queue family: the last family that can do graphics; it also presents and computes.
    std::vector<VkQueueFamilyProperties> families;
    u32 family_count = 0;
    // The first call, with a null array, only asks for the count; the second fills the array.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceQueueFamilyProperties(physical_device_,
                                                                           &family_count, nullptr);
    families.resize(family_count);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceQueueFamilyProperties(
        physical_device_, &family_count, families.data());
    // The second call writes back how many entries it filled, so the vector is cut to that number
    // and holds no entry the driver did not write.
    families.resize(family_count);
    if (families.empty()) {
        LOG_CRITICAL(Render_Vulkan, "Physical device reported no queues.");
        return false;
    }
    bool graphics_found = false;
    // There is no break, so a later match replaces an earlier one. Example: with graphics on
    // families 0 and 2 and compute alone on 1, the index ends as 2.
    for (u32 i = 0; i < families.size(); ++i) {
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
            queue_family_index_ = i;
            graphics_found = true;
        }
    }
    if (!graphics_found) {
        LOG_CRITICAL(Render_Vulkan, "Unable to find graphics and/or present queues.");
        return false;
    }

    // The enabled features: exactly the listed ones, each only where the device reported it.
    const VkPhysicalDeviceFeatures& f = features_;
    // Starts with every feature off, so a feature missing from the list below stays off even when
    // the device reports it. Example: pipelineStatisticsQuery is not copied and so is never
    // enabled. To use a new core feature, add its line here.
    VkPhysicalDeviceFeatures2 features2 =
        MakeStruct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    VkPhysicalDeviceFeatures& e = features2.features;
    // Vulkan demands this feature wherever robustBufferAccess2 is enabled, which happens in the
    // robustness2 record below, so the two lines belong together.
    e.robustBufferAccess = f.robustBufferAccess;
    e.imageCubeArray = f.imageCubeArray;
    e.independentBlend = f.independentBlend;
    e.geometryShader = f.geometryShader;
    e.tessellationShader = f.tessellationShader;
    e.sampleRateShading = f.sampleRateShading;
    e.dualSrcBlend = f.dualSrcBlend;
    e.logicOp = f.logicOp;
    e.multiDrawIndirect = f.multiDrawIndirect;
    e.depthClamp = f.depthClamp;
    e.depthBiasClamp = f.depthBiasClamp;
    e.fillModeNonSolid = f.fillModeNonSolid;
    e.depthBounds = f.depthBounds;
    e.wideLines = f.wideLines;
    e.multiViewport = f.multiViewport;
    e.samplerAnisotropy = f.samplerAnisotropy;
    e.vertexPipelineStoresAndAtomics = f.vertexPipelineStoresAndAtomics;
    e.fragmentStoresAndAtomics = f.fragmentStoresAndAtomics;
    e.shaderImageGatherExtended = f.shaderImageGatherExtended;
    e.shaderStorageImageExtendedFormats = f.shaderStorageImageExtendedFormats;
    e.shaderStorageImageMultisample = f.shaderStorageImageMultisample;
    e.shaderStorageImageWriteWithoutFormat = f.shaderStorageImageWriteWithoutFormat;
    e.shaderClipDistance = f.shaderClipDistance;
    // The generated list-tessellation stages declare both distance capabilities.
    e.shaderCullDistance = f.shaderCullDistance;
    e.shaderFloat64 = f.shaderFloat64;
    e.shaderInt64 = f.shaderInt64;
    e.shaderInt16 = f.shaderInt16;
    e.sparseBinding = f.sparseBinding;
    e.sparseResidencyBuffer = f.sparseResidencyBuffer;
    // Buffer-cache arenas share memory between the buffers of a migration (see
    // IsSparseAliasedSupported).
    e.sparseResidencyAliased = f.sparseResidencyAliased;

    // A fresh record rather than a copy of the query's, so just the two features named below can
    // be on. Other 1.1 features, multiview for example, stay off even when reported.
    VkPhysicalDeviceVulkan11Features vk11 = MakeStruct<VkPhysicalDeviceVulkan11Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    vk11.storageBuffer16BitAccess = query.vk11.storageBuffer16BitAccess;
    vk11.shaderDrawParameters = query.vk11.shaderDrawParameters;

    // The r12 and r13 references read the reported values; the new vk12 and vk13 records receive
    // the enabled ones. Keeping these apart is what stops an unlisted feature from being switched
    // on by accident.
    const VkPhysicalDeviceVulkan12Features& r12 = query.vk12;
    VkPhysicalDeviceVulkan12Features vk12 = MakeStruct<VkPhysicalDeviceVulkan12Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    vk12.samplerMirrorClampToEdge = r12.samplerMirrorClampToEdge;
    vk12.drawIndirectCount = r12.drawIndirectCount;
    vk12.storageBuffer8BitAccess = r12.storageBuffer8BitAccess;
    vk12.shaderBufferInt64Atomics = r12.shaderBufferInt64Atomics;
    vk12.shaderSharedInt64Atomics = r12.shaderSharedInt64Atomics;
    vk12.shaderFloat16 = r12.shaderFloat16;
    vk12.shaderInt8 = r12.shaderInt8;
    vk12.scalarBlockLayout = r12.scalarBlockLayout;
    vk12.uniformBufferStandardLayout = r12.uniformBufferStandardLayout;
    vk12.separateDepthStencilLayouts = r12.separateDepthStencilLayouts;
    vk12.hostQueryReset = r12.hostQueryReset;
    vk12.timelineSemaphore = r12.timelineSemaphore;
    // The allocator created at the end is given AllocatorCreateBufferDeviceAddress, which relies
    // on this feature being enabled on the device.
    vk12.bufferDeviceAddress = r12.bufferDeviceAddress;
    // Lets a vertex shader choose the layer to render to, without a geometry shader in between.
    vk12.shaderOutputLayer = r12.shaderOutputLayer;

    const VkPhysicalDeviceVulkan13Features& r13 = query.vk13;
    VkPhysicalDeviceVulkan13Features vk13 = MakeStruct<VkPhysicalDeviceVulkan13Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    vk13.robustImageAccess = r13.robustImageAccess;
    vk13.shaderDemoteToHelperInvocation = r13.shaderDemoteToHelperInvocation;
    vk13.subgroupSizeControl = r13.subgroupSizeControl;
    vk13.synchronization2 = r13.synchronization2;
    // UiRenderer draws inside dynamic rendering, so it depends on this feature.
    vk13.dynamicRendering = r13.dynamicRendering;
    vk13.shaderIntegerDotProduct = r13.shaderIntegerDotProduct;
    vk13.maintenance4 = r13.maintenance4;

    // Records copied whole, like this one, enable every bit the device reported in them. Those
    // built with MakeStruct enable only the bits assigned afterwards. A copy still carries its
    // pNext from the query chain, which Link resets before the copy is used; a copy that is not
    // linked never reaches the driver.
    auto custom_border_color = query.custom_border_color;
    auto dynamic_state3 = MakeStruct<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT);
    dynamic_state3.extendedDynamicState3ColorWriteMask =
        query.dynamic_state3.extendedDynamicState3ColorWriteMask;
    auto depth_clip_control = query.depth_clip_control;
    auto depth_clip_enable = query.depth_clip_enable;
    auto robustness2 = MakeStruct<VkPhysicalDeviceRobustness2FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT);
    robustness2.robustBufferAccess2 = query.robustness2.robustBufferAccess2;
    robustness2.robustImageAccess2 = query.robustness2.robustImageAccess2;
    robustness2.nullDescriptor = query.robustness2.nullDescriptor;
    auto vertex_input_dynamic_state = query.vertex_input_dynamic_state;
    auto list_restart = query.list_restart;
    auto barycentric = query.barycentric;
    // Only provokingVertexLast is taken over; the transform feedback bit of this record stays off.
    auto provoking_vertex = MakeStruct<VkPhysicalDeviceProvokingVertexFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT);
    provoking_vertex.provokingVertexLast = query.provoking_vertex.provokingVertexLast;
    // The divisor itself is enabled, while the separate feature for a divisor of zero stays off.
    auto attribute_divisor = MakeStruct<VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT);
    attribute_divisor.vertexAttributeInstanceRateDivisor =
        query.attribute_divisor.vertexAttributeInstanceRateDivisor;
    auto maintenance5 = query.maintenance5;
    auto pipeline_binary = query.pipeline_binary;
    auto maintenance8 = query.maintenance8;
    auto feedback_loop_layout = query.feedback_loop_layout;
    auto feedback_loop_dynamic_state = query.feedback_loop_dynamic_state;
    auto atomic_float2 = MakeStruct<VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT);
    atomic_float2.shaderBufferFloat32AtomicMinMax =
        query.atomic_float2.shaderBufferFloat32AtomicMinMax;
    atomic_float2.shaderImageFloat32AtomicMinMax =
        query.atomic_float2.shaderImageFloat32AtomicMinMax;
    // Takes three of the record's bits. The one for 8-bit access is left off even if it is
    // reported.
    auto workgroup_layout = MakeStruct<VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_FEATURES_KHR);
    workgroup_layout.workgroupMemoryExplicitLayout =
        query.workgroup_layout.workgroupMemoryExplicitLayout;
    workgroup_layout.workgroupMemoryExplicitLayoutScalarBlockLayout =
        query.workgroup_layout.workgroupMemoryExplicitLayoutScalarBlockLayout;
    workgroup_layout.workgroupMemoryExplicitLayout16BitAccess =
        query.workgroup_layout.workgroupMemoryExplicitLayout16BitAccess;
    auto image_2d_view_of_3d = query.image_2d_view_of_3d;
    auto min_lod = query.min_lod;
    // Only the subgroup clock is enabled; the device-wide clock in the same record stays off.
    auto shader_clock = MakeStruct<VkPhysicalDeviceShaderClockFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR);
    shader_clock.shaderSubgroupClock = query.shader_clock.shaderSubgroupClock;

    VkDeviceCreateInfo create_info =
        MakeStruct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    {
        Chain chain{&create_info};
        // Unlike the query's helper of the same name, this one goes by the plan's flags, so an
        // extension that is offered but was not chosen adds no features. Example: with
        // shader_clock_ false, the record is left out although its bit may have been reported.
        const auto link_if = [&](auto& record, bool linked) {
            if (linked) {
                chain.Link(record);
            }
        };
        // Passing features through VkPhysicalDeviceFeatures2 in the chain replaces the older
        // pEnabledFeatures pointer. Vulkan forbids using both, hence the null pointer set further
        // down.
        chain.Link(features2);
        chain.Link(vk11);
        chain.Link(vk12);
        chain.Link(vk13);
        link_if(custom_border_color, custom_border_color_);
        link_if(dynamic_state3, dynamic_state3_);
        link_if(depth_clip_control, depth_clip_control_);
        link_if(depth_clip_enable, depth_clip_enable_);
        chain.Link(robustness2);
        link_if(vertex_input_dynamic_state, vertex_input_dynamic_state_);
        link_if(list_restart, list_restart_);
        link_if(barycentric, fragment_shader_barycentric_);
        link_if(provoking_vertex, provoking_vertex_);
        chain.Link(attribute_divisor);
        link_if(maintenance5, maintenance5_);
        link_if(pipeline_binary, pipeline_binaries_);
        link_if(maintenance8, maintenance8_);
        // One plan flag governs both feedback loop records, the layout and its dynamic state, so
        // they are linked together or not at all.
        link_if(feedback_loop_layout, attachment_feedback_loop_);
        link_if(feedback_loop_dynamic_state, attachment_feedback_loop_);
        link_if(atomic_float2, shader_atomic_float2_);
        link_if(workgroup_layout, workgroup_memory_explicit_layout_);
        link_if(image_2d_view_of_3d, image_2d_view_of_3d_);
        link_if(min_lod, image_view_min_lod_);
        link_if(shader_clock, shader_clock_);
    }
    // The queue info keeps a pointer to this value and needs one priority per queue, so it must
    // live until vkCreateDevice returns and would have to become an array if queueCount grew.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info =
        MakeStruct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.flags = 0;
    queue_info.queueFamilyIndex = queue_family_index_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    create_info.flags = 0;
    create_info.queueCreateInfoCount = 1;
    create_info.pQueueCreateInfos = &queue_info;
    // Device layers are obsolete in Vulkan; validation is switched on at the instance, so none are
    // named here.
    create_info.enabledLayerCount = 0;
    create_info.ppEnabledLayerNames = nullptr;
    // The names come from ApplyExtensionPlan. Both the list and the feature chain follow the same
    // plan, so they should be changed together.
    create_info.enabledExtensionCount = static_cast<u32>(enabled_extensions_.size());
    create_info.ppEnabledExtensionNames = enabled_extensions_.data();
    create_info.pEnabledFeatures = nullptr;

    VkDevice device = VK_NULL_HANDLE;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDevice(
        physical_device_, &create_info, nullptr, &device);
    if (result != VK_SUCCESS) {
        LOG_CRITICAL(Render_Vulkan, "Failed to create device: {}", ResultName(result));
        return false;
    }
    // Ownership passes to the unique handle before anything else uses the device. The null
    // allocation callbacks match the null passed to vkCreateDevice, as Vulkan requires creation
    // and destruction to agree on them.
    device_ = vk::UniqueDevice{vk::Device{device},
                               vk::ObjectDestroy<vk::NoParent, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
                                   nullptr, VULKAN_HPP_DEFAULT_DISPATCHER}};
    // Reloads the device-level commands for this device, so later calls through the default
    // dispatcher go to it directly. It has to come before the device calls below, and it ties the
    // process-wide dispatcher to this one device.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Device{device});

    // The plan only shows that the extension and its feature are there. This block also checks
    // that the driver exposes the entry points and can supply a usable global key.
    if (pipeline_binaries_) {
        const auto get_proc = [device](const char* name) {
            return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(device, name);
        };
        const auto get_pipeline_key =
            reinterpret_cast<PFN_vkGetPipelineKeyKHR>(get_proc("vkGetPipelineKeyKHR"));
        // All five commands must be present; a single missing one disables the disk cache.
        const bool entry_points = get_pipeline_key != nullptr &&
                                  get_proc("vkCreatePipelineBinariesKHR") != nullptr &&
                                  get_proc("vkGetPipelineBinaryDataKHR") != nullptr &&
                                  get_proc("vkDestroyPipelineBinaryKHR") != nullptr &&
                                  get_proc("vkReleaseCapturedPipelineDataKHR") != nullptr;
        pipeline_binary_key_ =
            MakeStruct<VkPipelineBinaryKeyKHR>(VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR);
        // The order of the tests matters: the key function is called only once entry_points has
        // shown that it is not null. The null create info asks for the global key, which applies
        // to the driver as a whole and not to one pipeline. A size of 0 or one above the Vulkan
        // maximum counts as failure, even if the call itself succeeded.
        const bool key_ok =
            entry_points &&
            get_pipeline_key(device, nullptr, &pipeline_binary_key_) == VK_SUCCESS &&
            pipeline_binary_key_.keySize >= 1 &&
            pipeline_binary_key_.keySize <= VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR;
        pipeline_binary_key_.pNext = nullptr;
        if (key_ok) {
            LOG_INFO(Render_Vulkan, "Pipeline binary disk cache enabled");
        } else {
            // A key size of 0 marks the cache as unavailable, since a valid key has at least one
            // byte. pipeline_binaries_ stays true in this case, as the extension is still enabled
            // on the device, so the flag alone does not tell whether the cache works. Device
            // creation carries on.
            pipeline_binary_key_.keySize = 0;
            LOG_WARNING(Render_Vulkan,
                        "Pipeline binary cache unavailable; using normal compilation");
        }
    }

    VkQueue queue = VK_NULL_HANDLE;
    // Index 0 is the only valid one, because one queue was requested from this family.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceQueue(device, queue_family_index_, 0, &queue);
    // Both members hold the same VkQueue. Vulkan requires access to a queue to be synchronised by
    // the application, so a submission through one and a present through the other must share the
    // same lock.
    graphics_queue_ = vk::Queue{queue};
    present_queue_ = vk::Queue{queue};

    // Created last, because it needs the finished device, the instance and the loaded entry
    // points. The two lookup functions let it resolve its own Vulkan commands.
    VkMemory::AllocatorCreateInfo allocator_info;
    allocator_info.flags = VkMemory::AllocatorCreateBufferDeviceAddress;
    allocator_info.physical_device = physical_device_;
    allocator_info.device = device;
    allocator_info.instance = *instance_;
    // Fixed at 1.3, in line with the Vulkan 1.3 records that are queried and enabled above without
    // any extension test.
    allocator_info.vulkan_api_version = VK_API_VERSION_1_3;
    allocator_info.get_instance_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr;
    allocator_info.get_device_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    VkResult allocator_result = VK_SUCCESS;
    // A null result is the sign of failure; allocator_result only supplies the name for the
    // message. Unlike the earlier failures, this one is not reported by returning false.
    allocator_ = VkMemory::Allocator::Create(allocator_info, &allocator_result);
    // Every buffer and image of the renderer comes from the allocator: without it nothing can run.
    ASSERT_MSG(allocator_ != nullptr, "Failed to create the GPU memory allocator: {}",
               ResultName(allocator_result));
    return true;
}

// Copies the plan into members, since the plan itself is a local of CreateDevice. The flags then
// decide which feature records are kept and which are chained at device creation. A flag added to
// the plan has no effect on this object until it is copied here as well.
void Instance::ApplyExtensionPlan(const DeviceExtensionPlan& plan) {
    // CreateDevice hands this vector's storage to vkCreateDevice, so it must not change between
    // this call and that one.
    enabled_extensions_ = plan.enabled;
    maintenance5_ = plan.maintenance5;
    pipeline_binaries_ = plan.pipeline_binaries;
    maintenance8_ = plan.maintenance8;
    attachment_feedback_loop_ = plan.attachment_feedback_loop;
    depth_range_unrestricted_ = plan.depth_range_unrestricted;
    dynamic_state3_ = plan.dynamic_state3;
    custom_border_color_ = plan.custom_border_color;
    depth_clip_control_ = plan.depth_clip_control;
    depth_clip_enable_ = plan.depth_clip_enable;
    vertex_input_dynamic_state_ = plan.vertex_input_dynamic_state;
    list_restart_ = plan.list_restart;
    amd_explicit_vertex_parameter_ = plan.amd_explicit_vertex_parameter;
    fragment_shader_barycentric_ = plan.fragment_shader_barycentric;
    provoking_vertex_ = plan.provoking_vertex;
    shader_stencil_export_ = plan.shader_stencil_export;
    image_load_store_lod_ = plan.image_load_store_lod;
    amd_gcn_shader_ = plan.amd_gcn_shader;
    amd_trinary_minmax_ = plan.amd_trinary_minmax;
    nv_framebuffer_mixed_samples_ = plan.nv_framebuffer_mixed_samples;
    amd_mixed_attachment_samples_ = plan.amd_mixed_attachment_samples;
    shader_atomic_float_ = plan.shader_atomic_float;
    shader_atomic_float2_ = plan.shader_atomic_float2;
    workgroup_memory_explicit_layout_ = plan.workgroup_memory_explicit_layout;
    image_2d_view_of_3d_ = plan.image_2d_view_of_3d;
    image_view_min_lod_ = plan.image_view_min_lod;
    memory_budget_ = plan.memory_budget;
    shader_clock_ = plan.shader_clock;
}

} // namespace Vulkan
