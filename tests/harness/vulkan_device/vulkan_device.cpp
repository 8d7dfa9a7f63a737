/*
 * Opens a Vulkan device for the test runners, supplies the memory of a single run and pushes
 * one-off command buffers through the queue. A runner calls Open first, since Submit and RunMemory
 * work on the device, queue and memory properties it fills in. Failures travel as strings, with
 * empty meaning success, so each step returns at the first error and leaves cleanup to
 * destructors. Under validation, the layer's callback appends to the device's message list during
 * any Vulkan call, and Checked turns that list into an error afterwards.
 */
#include "harness/vulkan_device/vulkan_device.h"

// Vulkan structures are written as {sType} with the rest zeroed, the C API's own idiom.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "adapters/vk_memory/vk_memory.h"

namespace ZqTest {

namespace {

// Runs inside whichever Vulkan call triggered the message. `user` is the address of the
// TestDevice's `messages`, set in Open, so that object must stay at the same address while the
// instance lives.
VKAPI_ATTR VkBool32 VKAPI_CALL
CollectValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                         const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    auto* messages = static_cast<std::vector<std::string>*>(user);
    // A null pMessage needs the fallback text, because building a std::string from a null pointer
    // is undefined.
    messages->emplace_back(data->pMessage ? data->pMessage : "(no message)");
    // VK_FALSE lets the call that triggered the message carry on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}

} // namespace

// For example, a step "vkAllocateMemory" with result -2 gives "vkAllocateMemory failed with
// VkResult -2".
std::string VkFailed(const char* step, VkResult result) {
    return std::string{step} + " failed with VkResult " + std::to_string(static_cast<int>(result));
}

// Keeps its own copy of the memory properties but only the handle of the device, which must
// therefore outlive this object.
RunMemory::RunMemory(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties)
    : device_{device}, properties_{properties} {
}

// The device must have finished with the buffers by now. Nothing is unmapped explicitly: freeing
// mapped memory unmaps it, so the pointers handed out by HostBuffer die here.
RunMemory::~RunMemory() {
    for (VkBuffer buffer : buffers_) {
        vkDestroyBuffer(device_, buffer, nullptr);
    }
    for (VkDeviceMemory memory : memories_) {
        vkFreeMemory(device_, memory, nullptr);
    }
}

// Picks a memory type allowed by both the resource's type bits and `flags`, and allocates exactly
// the required size. The new memory is recorded for release here, so callers never free it, even
// when their later bind or map fails.
std::string RunMemory::Allocate(const VkMemoryRequirements& requirements,
                                VkMemoryPropertyFlags flags, bool device_address,
                                VkDeviceMemory& memory) {
    const std::optional<std::uint32_t> type =
        VkMemory::FindMemoryType(properties_, requirements.memoryTypeBits, flags);
    if (!type) {
        // Tells the two callers apart by their flags: HostBuffer asks for host-visible memory,
        // BindImage for device-local.
        return (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
                   ? "no host-visible coherent memory type"
                   : "no device-local memory type";
    }
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = *type;
    VkMemoryAllocateFlagsInfo alloc_flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    alloc_flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    // A buffer created with the device-address usage must be bound to memory allocated with this
    // flag, so HostBuffer passes the same `device_address` to both places.
    if (device_address) {
        alloc.pNext = &alloc_flags;
    }
    if (VkResult r = vkAllocateMemory(device_, &alloc, nullptr, &memory); r != VK_SUCCESS) {
        return VkFailed("vkAllocateMemory", r);
    }
    memories_.push_back(memory);
    return {};
}

// Only the memory becomes this object's; the image handle is not recorded, so destroying it stays
// with the caller.
std::string RunMemory::BindImage(VkImage image) {
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device_, image, &requirements);
    VkDeviceMemory memory;
    if (std::string e = Allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, memory);
        !e.empty()) {
        return e;
    }
    if (VkResult r = vkBindImageMemory(device_, image, memory, 0); r != VK_SUCCESS) {
        return VkFailed("vkBindImageMemory", r);
    }
    return {};
}

std::string RunMemory::HostBuffer(VkDeviceSize bytes, VkBufferUsageFlags usage, VkBuffer& buffer,
                                  void** mapped, bool device_address) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan forbids buffers of size zero, so 0 bytes becomes 4, while 100 stays 100.
    info.size = std::max<VkDeviceSize>(bytes, 4);
    info.usage = usage | (device_address ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
    if (VkResult r = vkCreateBuffer(device_, &info, nullptr, &buffer); r != VK_SUCCESS) {
        return VkFailed("vkCreateBuffer", r);
    }
    // Recorded straight after creation, so that a failure in any later step still gets the buffer
    // destroyed.
    buffers_.push_back(buffer);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device_, buffer, &requirements);
    VkDeviceMemory memory;
    // Coherent memory lets the host write and read through the mapping without flush or invalidate
    // calls.
    if (std::string e =
            Allocate(requirements,
                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                     device_address, memory);
        !e.empty()) {
        return e;
    }
    if (VkResult r = vkBindBufferMemory(device_, buffer, memory, 0); r != VK_SUCCESS) {
        return VkFailed("vkBindBufferMemory", r);
    }
    if (VkResult r = vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, mapped); r != VK_SUCCESS) {
        return VkFailed("vkMapMemory", r);
    }
    return {};
}

// Tears down in dependency order: the device and messenger belong to the instance and must go
// before it. Each handle is tested because Open may have stopped halfway. Messages reported during
// teardown still have a live list, as members are destroyed only after this body.
TestDevice::~TestDevice() {
    if (device) {
        vkDestroyDevice(device, nullptr);
    }
    if (messenger) {
        const auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) {
            destroy(instance, messenger, nullptr);
        }
    }
    if (instance) {
        vkDestroyInstance(instance, nullptr);
    }
}

std::string TestDevice::Open(const char* application, bool validated, VkQueueFlags queue_flags) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = application;
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    if (validated) {
        // This layer version takes no layer settings: synchronisation validation is switched on
        // through its environment variable, before the instance exists.
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
               1);
        messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        messenger_info.pfnUserCallback = &CollectValidationMessage;
        messenger_info.pUserData = &messages;
        // Chaining the messenger settings here also catches messages from creating and destroying
        // the instance, which the separate messenger created below cannot see.
        instance_info.pNext = &messenger_info;
        instance_info.enabledLayerCount = 1;
        instance_info.ppEnabledLayerNames = &layer;
        instance_info.enabledExtensionCount = 1;
        instance_info.ppEnabledExtensionNames = &extension;
    }
    // With validation on, a missing layer surfaces here as a failed instance creation, hence the
    // layer's name in the text.
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &instance); r != VK_SUCCESS) {
        return VkFailed(validated ? "vkCreateInstance with VK_LAYER_KHRONOS_validation"
                                  : "vkCreateInstance",
                        r);
    }
    if (validated) {
        // The debug-utils functions come from an extension, so they are looked up at run time
        // through the instance.
        const auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        if (!create_messenger ||
            create_messenger(instance, &messenger_info, nullptr, &messenger) != VK_SUCCESS) {
            return "cannot create the debug messenger";
        }
    }

    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // Prefer a CPU device (lavapipe), which is what the tests are meant to run on.
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(candidate, &props);
        if (props.apiVersion < VK_API_VERSION_1_3) {
            continue;
        }
        // The first suitable device is kept until a CPU device replaces it. With a discrete GPU,
        // an integrated GPU and a CPU device listed in that order, the discrete one is taken
        // first, the integrated one is passed over and the CPU device wins.
        if (!physical || props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            physical = candidate;
            name = props.deviceName;
        }
    }
    if (!physical) {
        return "no Vulkan 1.3 device";
    }
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);

    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    // Takes the first family that has all the requested bits, not just some. Asking for graphics
    // and compute (1 | 2 = 3), a compute-only family gives 2 & 3 = 2 and is rejected, while one
    // with flags 7 gives 3 and matches.
    const auto family = std::find_if(families.begin(), families.end(),
                                     [queue_flags](const VkQueueFamilyProperties& f) {
                                         return (f.queueFlags & queue_flags) == queue_flags;
                                     });
    if (family == families.end()) {
        return (queue_flags & VK_QUEUE_GRAPHICS_BIT) ? "no graphics queue" : "no compute queue";
    }
    queue_family = static_cast<std::uint32_t>(family - families.begin());

    std::uint32_t extension_count = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &extension_count, nullptr);
    std::vector<VkExtensionProperties> extensions(extension_count);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &extension_count, extensions.data());
    const auto has_extension = [&extensions](const char* wanted) {
        return std::any_of(extensions.begin(), extensions.end(),
                           [wanted](const VkExtensionProperties& e) {
                               return std::strcmp(e.extensionName, wanted) == 0;
                           });
    };
    // Float min and max atomics on buffers and images, where the device has them
    // (VK_EXT_shader_atomic_float2 requires VK_EXT_shader_atomic_float).
    const bool has_atomic_float2 = has_extension(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME) &&
                                   has_extension(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    // Links the feature structures into one pNext chain. Each assignment also zeroes the rest of
    // its structure, so all of them must precede the query. The links point at members of this
    // object, which is another reason it must not be copied. The float-atomics structure joins
    // only when its extensions are present.
    features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &features11};
    features11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &features12};
    features12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &features13};
    features13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
                  has_atomic_float2 ? &atomic_float2 : nullptr};
    atomic_float2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT};
    vkGetPhysicalDeviceFeatures2(physical, &features);
    // Cleared after the query, which would overwrite it, and before vkCreateDevice, which reads
    // the same chain.
    features.features.robustBufferAccess = VK_FALSE;
    features13.robustImageAccess = VK_FALSE;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The queried chain doubles as the request, so each supported feature left set gets enabled.
    // pEnabledFeatures must stay null when VkPhysicalDeviceFeatures2 is chained.
    device_info.pNext = &features;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    const char* const atomic_float_extensions[] = {VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME,
                                                   VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME};
    if (has_atomic_float2) {
        device_info.enabledExtensionCount = 2;
        device_info.ppEnabledExtensionNames = atomic_float_extensions;
    }
    if (VkResult r = vkCreateDevice(physical, &device_info, nullptr, &device); r != VK_SUCCESS) {
        return VkFailed("vkCreateDevice", r);
    }
    vkGetDeviceQueue(device, queue_family, 0, &queue);
    // Any message fails the opening, so a successful Open leaves the list empty. Without
    // validation nothing fills it.
    if (!messages.empty()) {
        return "validation messages while opening the device: " + messages.front();
    }
    return {};
}

// A real error takes precedence and is returned without the messages. Messages "a" and "b" with no
// error give "validation layer:", then each on its own line. The list is not cleared here, so old
// messages would fail a later run unless the caller empties it.
std::string TestDevice::Checked(std::string error) const {
    if (error.empty() && !messages.empty()) {
        error = "validation layer:";
        for (const std::string& message : messages) {
            error += "\n" + message;
        }
    }
    return error;
}

// Blocks until the work is done. There is no lock, and Vulkan requires queue access to be
// serialised, so callers must not overlap calls on one device.
std::string TestDevice::Submit(const std::function<std::string(VkCommandBuffer)>& record) {
    struct Objects {
        VkDevice device;
        VkCommandPool pool = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        // Runs on every return path. Destroying a null handle is allowed, so early exits need no
        // checks, and destroying the pool also frees its command buffer.
        ~Objects() {
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, pool, nullptr);
        }
    } objects{device};
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = queue_family;
    if (VkResult r = vkCreateCommandPool(device, &pool_info, nullptr, &objects.pool);
        r != VK_SUCCESS) {
        return VkFailed("vkCreateCommandPool", r);
    }
    VkCommandBufferAllocateInfo cmd_alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmd_alloc.commandPool = objects.pool;
    cmd_alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_alloc.commandBufferCount = 1;
    VkCommandBuffer cmd;
    if (VkResult r = vkAllocateCommandBuffers(device, &cmd_alloc, &cmd); r != VK_SUCCESS) {
        return VkFailed("vkAllocateCommandBuffers", r);
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = vkBeginCommandBuffer(cmd, &begin); r != VK_SUCCESS) {
        return VkFailed("vkBeginCommandBuffer", r);
    }
    // An error from `record` abandons the command buffer unsubmitted. Commands whose results the
    // host reads must end with a barrier to the host stage, as the fence wait alone does not make
    // device writes visible to it.
    if (std::string e = record(cmd); !e.empty()) {
        return e;
    }
    if (VkResult r = vkEndCommandBuffer(cmd); r != VK_SUCCESS) {
        return VkFailed("vkEndCommandBuffer", r);
    }
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (VkResult r = vkCreateFence(device, &fence_info, nullptr, &objects.fence); r != VK_SUCCESS) {
        return VkFailed("vkCreateFence", r);
    }
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (VkResult r = vkQueueSubmit(queue, 1, &submit, objects.fence); r != VK_SUCCESS) {
        return VkFailed("vkQueueSubmit", r);
    }
    // A hang guard only: a dispatch on a CPU device shared with a loaded machine can take minutes.
    constexpr uint64_t HangGuardNs = 300'000'000'000ull;
    // The timeout is in nanoseconds: 300,000,000,000 is 300 s. VK_TIMEOUT differs from VK_SUCCESS,
    // so it is reported as a failure too.
    if (VkResult r = vkWaitForFences(device, 1, &objects.fence, VK_TRUE, HangGuardNs);
        r != VK_SUCCESS) {
        vkDeviceWaitIdle(device);
        return VkFailed("vkWaitForFences", r);
    }
    return {};
}

} // namespace ZqTest
