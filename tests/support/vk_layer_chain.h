#pragma once

// What a Vulkan layer of our tests and benchmarks needs to sit in the loader's chain: finding the
// loader's link information in a create call and creating the instance or device through the next
// layer, keeping the next layer's proc-address entry for passing calls on. Header-only, for layer
// modules that link nothing of ours. Enough for one instance and one device per process.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

namespace LayerChain {

/// The loader's link entry of type `type` in a create call's chain; none when it is missing.
template <typename Info>
Info* FindLink(const void* next, VkStructureType type) {
    auto* info = static_cast<Info*>(const_cast<void*>(next));
    while (info != nullptr && !(info->sType == type && info->function == VK_LAYER_LINK_INFO)) {
        info = static_cast<Info*>(const_cast<void*>(info->pNext));
    }
    return info;
}

/// vkCreateInstance through the next layer, whose vkGetInstanceProcAddr is stored in `next_proc`.
inline VkResult CreateInstance(const VkInstanceCreateInfo* create_info,
                               const VkAllocationCallbacks* allocator, VkInstance* instance,
                               PFN_vkGetInstanceProcAddr& next_proc) {
    auto* link = FindLink<VkLayerInstanceCreateInfo>(create_info->pNext,
                                                     VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    next_proc = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto create =
        reinterpret_cast<PFN_vkCreateInstance>(next_proc(nullptr, "vkCreateInstance"));
    return create(create_info, allocator, instance);
}

/// vkCreateDevice through the next layer, whose vkGetDeviceProcAddr is stored in `next_proc`.
inline VkResult CreateDevice(VkPhysicalDevice physical_device, const VkDeviceCreateInfo* create_info,
                             const VkAllocationCallbacks* allocator, VkDevice* device,
                             PFN_vkGetDeviceProcAddr& next_proc) {
    auto* link = FindLink<VkLayerDeviceCreateInfo>(create_info->pNext,
                                                   VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr instance_proc = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    next_proc = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto create =
        reinterpret_cast<PFN_vkCreateDevice>(instance_proc(nullptr, "vkCreateDevice"));
    return create(physical_device, create_info, allocator, device);
}

} // namespace LayerChain
