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

using ThisLayer = LayerChain::Layer<&LabelCommand>;

} // namespace

// The entry points the manifest names; unique names, so that they never resolve to the loader's.
extern "C" {

VK_LAYER_EXPORT PFN_vkVoidFunction VKAPI_CALL ZqLabelTraceGetInstanceProcAddr(VkInstance instance,
                                                                              const char* name) {
    return ThisLayer::GetInstanceProc(instance, name);
}

VK_LAYER_EXPORT PFN_vkVoidFunction VKAPI_CALL ZqLabelTraceGetDeviceProcAddr(VkDevice device,
                                                                            const char* name) {
    return ThisLayer::GetDeviceProc(device, name);
}

} // extern "C"
