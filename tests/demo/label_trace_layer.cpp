// A Vulkan layer for the tests: it passes every call on and writes each debug-utils label command
// that reaches it to the file named by ZQ_TEST_LABEL_TRACE, one line each: "begin <name>",
// "insert <name> <r> <g> <b> <a>" or "end". It lets a test see, from outside zqport, which labels
// zqport recorded into its command buffers. Enough for one instance and one device per process,
// as zqport makes them.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include "support/vk_layer_chain.h"

namespace {

std::mutex mutex;
PFN_vkGetInstanceProcAddr next_instance_proc = nullptr;
PFN_vkGetDeviceProcAddr next_device_proc = nullptr;
PFN_vkCmdBeginDebugUtilsLabelEXT next_begin = nullptr;
PFN_vkCmdEndDebugUtilsLabelEXT next_end = nullptr;
PFN_vkCmdInsertDebugUtilsLabelEXT next_insert = nullptr;

void Trace(const char* format, const char* name, const float* colour) {
    const char* path = std::getenv("ZQ_TEST_LABEL_TRACE");
    if (path == nullptr) {
        return;
    }
    const std::scoped_lock lock{mutex};
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, format, name != nullptr ? name : "", colour[0], colour[1], colour[2],
                     colour[3]);
        std::fclose(file);
    }
}

VKAPI_ATTR void VKAPI_CALL BeginLabel(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
    Trace("begin %s\n", label->pLabelName, label->color);
    if (next_begin != nullptr) {
        next_begin(cmd, label);
    }
}

VKAPI_ATTR void VKAPI_CALL EndLabel(VkCommandBuffer cmd) {
    const float none[4]{};
    Trace("end%s\n", "", none);
    if (next_end != nullptr) {
        next_end(cmd);
    }
}

VKAPI_ATTR void VKAPI_CALL InsertLabel(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
    Trace("insert %s %.3f %.3f %.3f %.3f\n", label->pLabelName, label->color);
    if (next_insert != nullptr) {
        next_insert(cmd, label);
    }
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* create_info,
                                              const VkAllocationCallbacks* allocator,
                                              VkInstance* instance) {
    return LayerChain::CreateInstance(create_info, allocator, instance, next_instance_proc);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical_device,
                                            const VkDeviceCreateInfo* create_info,
                                            const VkAllocationCallbacks* allocator,
                                            VkDevice* device) {
    return LayerChain::CreateDevice(physical_device, create_info, allocator, device,
                                    next_device_proc);
}

/// The label commands, intercepted whenever the next layer or driver has them (`next`, kept
/// for passing the call on). The layer above may ask for them at the instance or the device.
PFN_vkVoidFunction LabelCommand(const char* name, PFN_vkVoidFunction next) {
    if (next == nullptr) {
        return nullptr;
    }
    const std::scoped_lock lock{mutex};
    if (std::strcmp(name, "vkCmdBeginDebugUtilsLabelEXT") == 0) {
        next_begin = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(next);
        return reinterpret_cast<PFN_vkVoidFunction>(&BeginLabel);
    }
    if (std::strcmp(name, "vkCmdEndDebugUtilsLabelEXT") == 0) {
        next_end = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(next);
        return reinterpret_cast<PFN_vkVoidFunction>(&EndLabel);
    }
    if (std::strcmp(name, "vkCmdInsertDebugUtilsLabelEXT") == 0) {
        next_insert = reinterpret_cast<PFN_vkCmdInsertDebugUtilsLabelEXT>(next);
        return reinterpret_cast<PFN_vkVoidFunction>(&InsertLabel);
    }
    return next;
}

PFN_vkVoidFunction VKAPI_CALL GetDeviceProc(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceProc);
    }
    return LabelCommand(name,
                        next_device_proc != nullptr ? next_device_proc(device, name) : nullptr);
}

PFN_vkVoidFunction VKAPI_CALL GetInstanceProc(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetInstanceProc);
    }
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceProc);
    }
    if (std::strcmp(name, "vkCreateInstance") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&CreateInstance);
    }
    if (std::strcmp(name, "vkCreateDevice") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&CreateDevice);
    }
    return LabelCommand(name, next_instance_proc != nullptr ? next_instance_proc(instance, name)
                                                            : nullptr);
}

} // namespace

// The entry points the manifest names; unique names, so that they never resolve to the loader's.
extern "C" {

VK_LAYER_EXPORT PFN_vkVoidFunction VKAPI_CALL ZqLabelTraceGetInstanceProcAddr(VkInstance instance,
                                                                              const char* name) {
    return GetInstanceProc(instance, name);
}

VK_LAYER_EXPORT PFN_vkVoidFunction VKAPI_CALL ZqLabelTraceGetDeviceProcAddr(VkDevice device,
                                                                            const char* name) {
    return GetDeviceProc(device, name);
}

} // extern "C"
