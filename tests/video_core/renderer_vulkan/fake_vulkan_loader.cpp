// A stand-in for the system's Vulkan loader, for testing how instance creation treats old or
// broken loaders. Built as libvulkan.so.1 in a directory of its own and found through
// LD_LIBRARY_PATH by a child process. Its behaviour comes from the environment:
//   ZQ_FAKE_VULKAN_VERSION  "none" (no vkEnumerateInstanceVersion) or "major.minor"
// It offers no layers and no extensions, and refuses to create an instance.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vulkan/vulkan_core.h>

namespace {

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceVersion(uint32_t* version) {
    unsigned major = 0;
    unsigned minor = 0;
    std::sscanf(std::getenv("ZQ_FAKE_VULKAN_VERSION"), "%u.%u", &major, &minor);
    *version = VK_MAKE_API_VERSION(0, major, minor, 0);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceLayerProperties(uint32_t* count,
                                                                VkLayerProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceExtensionProperties(const char*, uint32_t* count,
                                                                    VkExtensionProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo*,
                                              const VkAllocationCallbacks*, VkInstance*) {
    return VK_ERROR_INCOMPATIBLE_DRIVER;
}

} // namespace

extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance,
                                                                          const char* name) {
    const char* version = std::getenv("ZQ_FAKE_VULKAN_VERSION");
    if (std::strcmp(name, "vkEnumerateInstanceVersion") == 0) {
        return version == nullptr || std::strcmp(version, "none") == 0
                   ? nullptr
                   : reinterpret_cast<PFN_vkVoidFunction>(EnumerateInstanceVersion);
    }
    if (std::strcmp(name, "vkEnumerateInstanceLayerProperties") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(EnumerateInstanceLayerProperties);
    }
    if (std::strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(EnumerateInstanceExtensionProperties);
    }
    if (std::strcmp(name, "vkCreateInstance") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CreateInstance);
    }
    return nullptr;
}
