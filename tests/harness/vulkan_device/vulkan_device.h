// What the Vulkan test runners (compute, graphics, images) share: one instance, device and queue,
// optionally under the Khronos validation layer; the buffers and memory of one run; one-shot
// command submission with a bounded wait. Test tree only; the plain Vulkan C API, no project code.

#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ZqTest {

/// "STEP failed with VkResult N".
std::string VkFailed(const char* step, VkResult result);

/// Buffers and memory made for one run, released with it (buffers before their memory).
class RunMemory {
public:
    RunMemory(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties);
    ~RunMemory();
    RunMemory(const RunMemory&) = delete;
    RunMemory& operator=(const RunMemory&) = delete;

    /// Allocates device-local memory for `image` and binds it.
    std::string BindImage(VkImage image);
    /// A host-visible, coherent buffer of `bytes` (at least 4), bound and mapped at `*mapped`.
    /// With `device_address` its memory is allocated for device addresses.
    std::string HostBuffer(VkDeviceSize bytes, VkBufferUsageFlags usage, VkBuffer& buffer,
                           void** mapped, bool device_address = false);

private:
    std::string Allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags flags,
                         bool device_address, VkDeviceMemory& memory);

    VkDevice device_;
    VkPhysicalDeviceMemoryProperties properties_;
    std::vector<VkBuffer> buffers_;
    std::vector<VkDeviceMemory> memories_;
};

/// One instance, device and queue. Every feature the device offers is switched on (so that the
/// modules under test may use any capability it has), and float atomics where present, except
/// robust buffer and image access, which would change the out-of-bounds results tests look at.
class TestDevice {
public:
    TestDevice() = default;
    ~TestDevice();
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    /// Opens a Vulkan 1.3 device, a CPU device (lavapipe) where there is one, with a queue of
    /// `queue_flags`. With `validated`, the Khronos validation layer with synchronisation checks
    /// watches every call and its warnings and errors collect in `messages`. Empty on success,
    /// else why it failed.
    std::string Open(const char* application, bool validated, VkQueueFlags queue_flags);

    /// `error`, or when it is empty and the layer reported anything, the layer's messages.
    std::string Checked(std::string error) const;

    /// Records through `record` into a command buffer begun for one submission, submits it and
    /// waits for it, at most 20 s: a shader that loops forever fails the test instead of hanging
    /// it. Empty on success, else the failing step (or what `record` returned).
    std::string Submit(const std::function<std::string(VkCommandBuffer)>& record);

    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    std::string name;
    VkPhysicalDeviceMemoryProperties memory{};
    /// The validation layer's warnings and errors since they were last cleared.
    std::vector<std::string> messages;

    /// The enabled features (filled by Open).
    VkPhysicalDeviceFeatures2 features{};
    VkPhysicalDeviceVulkan11Features features11{};
    VkPhysicalDeviceVulkan12Features features12{};
    VkPhysicalDeviceVulkan13Features features13{};
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{};
};

} // namespace ZqTest
