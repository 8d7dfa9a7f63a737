/*
 * Gives the renderer the constants, chainable structures and function pointer types it needs to
 * use a few extensions through headers that predate them. A caller fills a structure, tags it with
 * the matching sType constant and links it through pNext; the driver then reads it as raw memory,
 * so member order and types are a binary contract that must not be rearranged. The pipeline binary
 * part follows a cycle: capture a pipeline's data, create binaries from it, read out their keys
 * and bytes, then rebuild pipelines from those.
 */
#pragma once

// Structures and enumerants of Vulkan extensions newer than the installed Vulkan headers, declared
// from the Vulkan registry's definitions. Each block is guarded by its extension's macro so that
// newer headers, which define it, win. Only what the renderer chains or calls is declared.

#include <cstdint>

#include <vulkan/vulkan_core.h>

#ifndef VK_EXT_layer_settings
// Marks the extension as declared for later #ifdef tests. It describes the headers and says
// nothing about whether the driver offers the extension.
#define VK_EXT_layer_settings 1
#define VK_EXT_LAYER_SETTINGS_EXTENSION_NAME "VK_EXT_layer_settings"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT =
    static_cast<VkStructureType>(1000496000);

// Tells the reader of VkLayerSettingEXT how to interpret the untyped pValues; a wrong tag would
// make it read elements of the wrong type or size.
typedef enum VkLayerSettingTypeEXT {
    VK_LAYER_SETTING_TYPE_BOOL32_EXT = 0,
    VK_LAYER_SETTING_TYPE_INT32_EXT = 1,
    VK_LAYER_SETTING_TYPE_INT64_EXT = 2,
    VK_LAYER_SETTING_TYPE_UINT32_EXT = 3,
    VK_LAYER_SETTING_TYPE_UINT64_EXT = 4,
    VK_LAYER_SETTING_TYPE_FLOAT32_EXT = 5,
    VK_LAYER_SETTING_TYPE_FLOAT64_EXT = 6,
    VK_LAYER_SETTING_TYPE_STRING_EXT = 7,
    VK_LAYER_SETTING_TYPE_MAX_ENUM_EXT = 0x7FFFFFFF
} VkLayerSettingTypeEXT;

// One named setting of one layer. pValues points to valueCount consecutive elements of the tagged
// type: a single switch is BOOL32 with valueCount 1 and a pointer to one VkBool32.
typedef struct VkLayerSettingEXT {
    const char* pLayerName;
    const char* pSettingName;
    VkLayerSettingTypeEXT type;
    uint32_t valueCount;
    const void* pValues;
} VkLayerSettingEXT;

typedef struct VkLayerSettingsCreateInfoEXT {
    VkStructureType sType;
    const void* pNext;
    uint32_t settingCount;
    const VkLayerSettingEXT* pSettings;
} VkLayerSettingsCreateInfoEXT;
#endif

#ifndef VK_KHR_maintenance5
#define VK_KHR_maintenance5 1
#define VK_KHR_MAINTENANCE_5_EXTENSION_NAME "VK_KHR_maintenance5"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR =
    static_cast<VkStructureType>(1000470000);

// Serves two directions: chained to a feature query, the driver writes the VkBool32; chained to
// device creation, the same member requests the feature.
typedef struct VkPhysicalDeviceMaintenance5FeaturesKHR {
    VkStructureType sType;
    void* pNext;
    VkBool32 maintenance5;
} VkPhysicalDeviceMaintenance5FeaturesKHR;

// The 64-bit pipeline creation flags; when chained, they replace the create info's 32-bit flags.
typedef VkFlags64 VkPipelineCreateFlags2KHR;
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR =
    static_cast<VkStructureType>(1000470005);
// Makes pipeline creation return VK_PIPELINE_COMPILE_REQUIRED instead of compiling when the driver
// has no ready result.
inline constexpr VkPipelineCreateFlags2KHR
    VK_PIPELINE_CREATE_2_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT_KHR = 0x00000100ULL;

// Since the 32-bit flags are then ignored, bits a caller still wants from them have to be repeated
// here.
typedef struct VkPipelineCreateFlags2CreateInfoKHR {
    VkStructureType sType;
    const void* pNext;
    VkPipelineCreateFlags2KHR flags;
} VkPipelineCreateFlags2CreateInfoKHR;
#endif

#ifndef VK_KHR_pipeline_binary
#define VK_KHR_pipeline_binary 1
#define VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR 32U
#define VK_KHR_PIPELINE_BINARY_EXTENSION_NAME "VK_KHR_pipeline_binary"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_BINARY_FEATURES_KHR =
    static_cast<VkStructureType>(1000483000);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR =
    static_cast<VkStructureType>(1000483003);

typedef struct VkPhysicalDevicePipelineBinaryFeaturesKHR {
    VkStructureType sType;
    void* pNext;
    VkBool32 pipelineBinaries;
} VkPhysicalDevicePipelineBinaryFeaturesKHR;

inline constexpr VkStructureType VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR =
    static_cast<VkStructureType>(1000483001);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR =
    static_cast<VkStructureType>(1000483002);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_RELEASE_CAPTURED_PIPELINE_DATA_INFO_KHR =
    static_cast<VkStructureType>(1000483005);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PIPELINE_BINARY_DATA_INFO_KHR =
    static_cast<VkStructureType>(1000483006);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PIPELINE_CREATE_INFO_KHR =
    static_cast<VkStructureType>(1000483007);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR =
    static_cast<VkStructureType>(1000483009);
// A flag of VK_KHR_maintenance5's 64-bit pipeline creation flags, defined by this extension.
inline constexpr VkFlags64 VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR = 0x80000000ULL;

VK_DEFINE_NON_DISPATCHABLE_HANDLE(VkPipelineBinaryKHR)

typedef struct VkPipelineBinaryKeyKHR {
    VkStructureType sType;
    void* pNext;
    // Count of meaningful bytes in key, at most 32; comparing or storing the rest of the array
    // would include bytes that carry no meaning.
    uint32_t keySize;
    uint8_t key[VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR];
} VkPipelineBinaryKeyKHR;

// Carries no parameters itself: pNext points to the real create info, such as a
// VkGraphicsPipelineCreateInfo.
typedef struct VkPipelineCreateInfoKHR {
    VkStructureType sType;
    void* pNext;
} VkPipelineCreateInfoKHR;

typedef struct VkPipelineBinaryDataKHR {
    size_t dataSize;
    void* pData;
} VkPipelineBinaryDataKHR;

typedef struct VkPipelineBinaryKeysAndDataKHR {
    uint32_t binaryCount;
    const VkPipelineBinaryKeyKHR* pPipelineBinaryKeys;
    const VkPipelineBinaryDataKHR* pPipelineBinaryData;
} VkPipelineBinaryKeysAndDataKHR;

// Exactly one of the three sources is set and the other two are null: stored keys and data, a
// pipeline created with the capture bit, or a create info for binaries the driver holds
// internally.
typedef struct VkPipelineBinaryCreateInfoKHR {
    VkStructureType sType;
    const void* pNext;
    const VkPipelineBinaryKeysAndDataKHR* pKeysAndDataInfo;
    VkPipeline pipeline;
    const VkPipelineCreateInfoKHR* pPipelineCreateInfo;
} VkPipelineBinaryCreateInfoKHR;

typedef struct VkPipelineBinaryInfoKHR {
    VkStructureType sType;
    const void* pNext;
    uint32_t binaryCount;
    const VkPipelineBinaryKHR* pPipelineBinaries;
} VkPipelineBinaryInfoKHR;

// Frees the data kept by the capture bit. The pipeline stays usable, but binaries can no longer be
// created from it, so this comes after their creation.
typedef struct VkReleaseCapturedPipelineDataInfoKHR {
    VkStructureType sType;
    void* pNext;
    VkPipeline pipeline;
} VkReleaseCapturedPipelineDataInfoKHR;

typedef struct VkPipelineBinaryDataInfoKHR {
    VkStructureType sType;
    void* pNext;
    VkPipelineBinaryKHR pipelineBinary;
} VkPipelineBinaryDataInfoKHR;

// With pPipelineBinaries null the create call writes the number of binaries to
// pipelineBinaryCount; a second call with an array of that size receives the handles.
typedef struct VkPipelineBinaryHandlesInfoKHR {
    VkStructureType sType;
    const void* pNext;
    uint32_t pipelineBinaryCount;
    VkPipelineBinaryKHR* pPipelineBinaries;
} VkPipelineBinaryHandlesInfoKHR;

typedef VkResult(VKAPI_PTR* PFN_vkCreatePipelineBinariesKHR)(
    VkDevice device, const VkPipelineBinaryCreateInfoKHR* pCreateInfo,
    const VkAllocationCallbacks* pAllocator, VkPipelineBinaryHandlesInfoKHR* pBinaries);
typedef void(VKAPI_PTR* PFN_vkDestroyPipelineBinaryKHR)(VkDevice device,
                                                        VkPipelineBinaryKHR pipelineBinary,
                                                        const VkAllocationCallbacks* pAllocator);
// A null pPipelineCreateInfo asks for the global key; when that differs from the stored one, saved
// binaries no longer fit the driver.
typedef VkResult(VKAPI_PTR* PFN_vkGetPipelineKeyKHR)(
    VkDevice device, const VkPipelineCreateInfoKHR* pPipelineCreateInfo,
    VkPipelineBinaryKeyKHR* pPipelineKey);
// Sized in two calls: a null pPipelineBinaryData yields the byte count, and a buffer that is too
// small gives VK_ERROR_NOT_ENOUGH_SPACE_KHR rather than VK_INCOMPLETE.
typedef VkResult(VKAPI_PTR* PFN_vkGetPipelineBinaryDataKHR)(
    VkDevice device, const VkPipelineBinaryDataInfoKHR* pInfo,
    VkPipelineBinaryKeyKHR* pPipelineBinaryKey, size_t* pPipelineBinaryDataSize,
    void* pPipelineBinaryData);
typedef VkResult(VKAPI_PTR* PFN_vkReleaseCapturedPipelineDataKHR)(
    VkDevice device, const VkReleaseCapturedPipelineDataInfoKHR* pInfo,
    const VkAllocationCallbacks* pAllocator);
#endif

#ifndef VK_KHR_maintenance8
#define VK_KHR_maintenance8 1
#define VK_KHR_MAINTENANCE_8_EXTENSION_NAME "VK_KHR_maintenance8"
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_8_FEATURES_KHR =
    static_cast<VkStructureType>(1000574000);

typedef struct VkPhysicalDeviceMaintenance8FeaturesKHR {
    VkStructureType sType;
    void* pNext;
    VkBool32 maintenance8;
} VkPhysicalDeviceMaintenance8FeaturesKHR;
#endif

#ifndef VK_EXT_attachment_feedback_loop_dynamic_state
#define VK_EXT_attachment_feedback_loop_dynamic_state 1
#define VK_EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_EXTENSION_NAME                               \
    "VK_EXT_attachment_feedback_loop_dynamic_state"
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES_EXT =
        static_cast<VkStructureType>(1000524000);

typedef struct VkPhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT {
    VkStructureType sType;
    void* pNext;
    VkBool32 attachmentFeedbackLoopDynamicState;
} VkPhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT;

// Aspects absent from aspectMask are turned off, so a mask of 0 disables feedback loops for the
// draws that follow.
typedef void(VKAPI_PTR* PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT)(VkCommandBuffer commandBuffer,
                                                                   VkImageAspectFlags aspectMask);
#endif
