#pragma once

// What a Vulkan layer of our tests and benchmarks needs to sit in the loader's chain: finding the
// loader's link information in a create call and creating the instance or device through the next
// layer, keeping the next layer's proc-address entry for passing calls on. Header-only, for layer
// modules that link nothing of ours. Enough for one instance and one device per process.

#include <cstring>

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

/// A whole layer's place in the chain: its create calls and its two proc-address entries, which
/// answer for themselves and the create calls and let `Wrap(name, next)` give the layer's own
/// entry for a command (or `next`, the next layer's, to pass it on).
template <PFN_vkVoidFunction (*Wrap)(const char* name, PFN_vkVoidFunction next)>
struct Layer {
    static inline PFN_vkGetInstanceProcAddr next_instance_proc = nullptr;
    static inline PFN_vkGetDeviceProcAddr next_device_proc = nullptr;

    static VKAPI_ATTR VkResult VKAPI_CALL CreateInstanceEntry(
        const VkInstanceCreateInfo* create_info, const VkAllocationCallbacks* allocator,
        VkInstance* instance) {
        return CreateInstance(create_info, allocator, instance, next_instance_proc);
    }

    static VKAPI_ATTR VkResult VKAPI_CALL CreateDeviceEntry(VkPhysicalDevice physical_device,
                                                            const VkDeviceCreateInfo* create_info,
                                                            const VkAllocationCallbacks* allocator,
                                                            VkDevice* device) {
        return CreateDevice(physical_device, create_info, allocator, device, next_device_proc);
    }

    static PFN_vkVoidFunction VKAPI_CALL GetDeviceProc(VkDevice device, const char* name) {
        if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
            return reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceProc);
        }
        return Wrap(name, next_device_proc != nullptr ? next_device_proc(device, name) : nullptr);
    }

    static PFN_vkVoidFunction VKAPI_CALL GetInstanceProc(VkInstance instance, const char* name) {
        if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
            return reinterpret_cast<PFN_vkVoidFunction>(&GetInstanceProc);
        }
        if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
            return reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceProc);
        }
        if (std::strcmp(name, "vkCreateInstance") == 0) {
            return reinterpret_cast<PFN_vkVoidFunction>(&CreateInstanceEntry);
        }
        if (std::strcmp(name, "vkCreateDevice") == 0) {
            return reinterpret_cast<PFN_vkVoidFunction>(&CreateDeviceEntry);
        }
        return Wrap(name,
                    next_instance_proc != nullptr ? next_instance_proc(instance, name) : nullptr);
    }
};

} // namespace LayerChain
