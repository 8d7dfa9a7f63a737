/*
 * Provides two short Vulkan checks that run without the game. RunVulkanSelfTest takes the first
 * listed device, has it fill a small buffer, reads the buffer back through mapped memory and
 * returns 0 only when each word matches. ReportGpuDevice prints the vendor ID and name of one
 * device, picked by ZQ_GPU_ID or else by ChoosePreferredGpu from the records that DescribeDevice
 * builds. They share CreateInstance but fail differently: the self-test mostly exits the process
 * through Check, while the report destroys its instance and returns 1.
 */
#include "runtime/vulkan_selftest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <unistd.h>
#include <vulkan/vulkan.h>

#include "adapters/vk_memory/vk_memory.h"

namespace Runtime {

namespace {

constexpr u32 FillPattern = 0xB100DB0E;
// Must stay a multiple of 4, because vkCmdFillBuffer writes whole 32-bit words; 4096 bytes make
// 1024 of them. The map call and the printed result spell out 4096 themselves and have to follow a
// change here.
constexpr VkDeviceSize BufferBytes = 4096;

// A failing Vulkan call of the self-test: its text and code, then the process ends (nothing is
// released; the process is going anyway).
void Check(VkResult result, const char* call) {
    // Vulkan errors are negative. Positive codes such as VK_INCOMPLETE report a partial success
    // and pass.
    if (result < 0) {
        std::fprintf(stderr, "Vulkan: %s returned %d\n", call, static_cast<int>(result));
        std::fflush(nullptr);
        std::exit(1);
    }
}

// The self-test's device and family lists; a host that cannot allocate them ends the process
// without a message.
template <typename T>
std::vector<T> SelfTestList(u32 count) {
    try {
        return std::vector<T>(count);
    } catch (const std::bad_alloc&) {
        std::exit(1);
    }
}

// Hands the result code back instead of calling Check, so that each caller can react in its own
// way. On failure the returned handle must not be used.
VkInstance CreateInstance(const char* application, u32 api_version, VkResult& result) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = application;
    app.apiVersion = api_version;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    result = vkCreateInstance(&ici, nullptr, &instance);
    return instance;
}

GpuDeviceRecord DescribeDevice(VkPhysicalDevice physical) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    GpuDeviceRecord record;
    record.api_version = properties.apiVersion;
    record.discrete = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    record.cpu = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        const VkMemoryHeap& heap = memory.memoryHeaps[i];
        // Only device-local heaps count, and the largest one is kept rather than their sum: heaps
        // of 256 MiB and 8 GiB are recorded as 8 GiB.
        if ((heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0 &&
            heap.size > record.largest_local_heap) {
            record.largest_local_heap = heap.size;
        }
    }
    return record;
}

// The first rule that tells `a` and `b` apart; true when it favours `b`.
bool IsBetter(const GpuDeviceRecord& b, const GpuDeviceRecord& a) {
    // The candidate `b` comes first and the current choice `a` second. Packed versions compare as
    // plain numbers because the major and minor parts sit above the patch part, so any 1.3.x
    // passes this test.
    const bool a_modern = a.api_version >= VK_API_VERSION_1_3;
    const bool b_modern = b.api_version >= VK_API_VERSION_1_3;
    if (a_modern != b_modern) {
        // Version support outranks the device type: an integrated GPU with 1.3 beats a discrete
        // one with 1.2.
        return b_modern;
    }
    if (a.discrete != b.discrete) {
        return b.discrete;
    }
    // Reached when both or neither are discrete, so it places software devices below integrated
    // and virtual ones.
    if (a.cpu != b.cpu) {
        return !b.cpu;
    }
    // A full tie gives false, which leaves the current choice in place.
    return b.largest_local_heap > a.largest_local_heap;
}

// ZQ_GPU_ID as the report reads it: -1 when unset or negative, else the index it names.
s64 RequestedDeviceIndex() {
    const char* value = std::getenv("ZQ_GPU_ID");
    if (value == nullptr) {
        return -1;
    }
    // The sign decides whether the variable applies; "no digits" reads as 0.
    if (std::strtoll(value, nullptr, 10) < 0) {
        return -1;
    }
    // Parsed again as unsigned because strtoll stops at INT64_MAX. 9223372036854775808 is read in
    // full here and then limited to INT64_MAX, which the caller's range check rejects.
    const unsigned long long index = std::strtoull(value, nullptr, 10);
    return index > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<s64>(index);
}

} // namespace

std::size_t ChoosePreferredGpu(std::span<const GpuDeviceRecord> devices) {
    // An empty span also returns 0, so the caller must make sure there is at least one device
    // before using the index.
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < devices.size(); ++i) {
        // Keeps the best device so far. Among equal devices the earliest stays, so for an
        // integrated GPU followed by two identical discrete ones the result is 1.
        if (IsBetter(devices[i], devices[chosen])) {
            chosen = i;
        }
    }
    return chosen;
}

int RunVulkanSelfTest() {
    VkResult created = VK_SUCCESS;
    // Version 1.0 is enough, since the self-test uses only core 1.0 calls.
    VkInstance instance = CreateInstance("zqport", VK_API_VERSION_1_0, created);
    Check(created, "vkCreateInstance(&ici, NULL, &instance)");

    u32 count = 0;
    Check(vkEnumeratePhysicalDevices(instance, &count, nullptr),
          "vkEnumeratePhysicalDevices(instance, &count, NULL)");
    if (count == 0) {
        std::fputs("Vulkan: no physical devices\n", stderr);
        vkDestroyInstance(instance, nullptr);
        return 1;
    }
    std::vector<VkPhysicalDevice> list = SelfTestList<VkPhysicalDevice>(count);
    VkPhysicalDevice* devices = list.data();
    Check(vkEnumeratePhysicalDevices(instance, &count, devices),
          "vkEnumeratePhysicalDevices(instance, &count, devices)");
    // Takes the first device without ranking; ZQ_GPU_ID has no effect on the self-test.
    VkPhysicalDevice physical = devices[0];

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);
    u32 family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families =
        SelfTestList<VkQueueFamilyProperties>(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    // family_count serves as "not found", since valid indices end one below it.
    u32 family = family_count;
    for (u32 i = 0; i < family_count; ++i) {
        // A graphics family is sufficient for the whole test: Vulkan 1.0 allows vkCmdFillBuffer on
        // graphics and compute queues.
        if (families[i].queueCount != 0 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
            family = i;
            break;
        }
    }
    if (family == family_count) {
        std::fputs("Vulkan: no graphics queue\n", stderr);
        vkDestroyInstance(instance, nullptr);
        return 1;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkDevice device = VK_NULL_HANDLE;
    Check(vkCreateDevice(physical, &dci, nullptr, &device),
          "vkCreateDevice(physical, &dci, NULL, &device)");
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = BufferBytes;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    Check(vkCreateBuffer(device, &bci, nullptr, &buffer),
          "vkCreateBuffer(device, &bci, NULL, &buffer)");
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);

    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    // Host-visible memory can be mapped, and coherent memory can be read after mapping without
    // vkInvalidateMappedMemoryRanges, which this test does not call.
    constexpr VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Bit i of memoryTypeBits says whether the buffer may live in memory type i, so the type has
    // to satisfy both this mask and the wanted flags.
    const std::optional<u32> type =
        VkMemory::FindMemoryType(memory, requirements.memoryTypeBits, wanted);
    if (!type) {
        std::fputs("Vulkan: no coherent host memory\n", stderr);
        std::fflush(nullptr);
        std::exit(1);
    }

    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's required size can be larger than BufferBytes because of alignment, so the
    // allocation follows the requirement.
    mai.allocationSize = requirements.size;
    mai.memoryTypeIndex = *type;
    VkDeviceMemory allocation = VK_NULL_HANDLE;
    Check(vkAllocateMemory(device, &mai, nullptr, &allocation),
          "vkAllocateMemory(device, &mai, NULL, &allocation)");
    Check(vkBindBufferMemory(device, buffer, allocation, 0),
          "vkBindBufferMemory(device, buffer, allocation, 0)");

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    Check(vkCreateCommandPool(device, &pci, nullptr, &pool),
          "vkCreateCommandPool(device, &pci, NULL, &pool)");
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer command = VK_NULL_HANDLE;
    Check(vkAllocateCommandBuffers(device, &cai, &command),
          "vkAllocateCommandBuffers(device, &cai, &command)");
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    Check(vkBeginCommandBuffer(command, &begin), "vkBeginCommandBuffer(command, &begin)");

    vkCmdFillBuffer(command, buffer, 0, BufferBytes, FillPattern);
    // Makes the fill visible to the host. Waiting for the queue only proves that the command has
    // finished; without this barrier the mapped read could still miss the written data.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    Check(vkEndCommandBuffer(command), "vkEndCommandBuffer(command)");

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command;
    Check(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE),
          "vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE)");
    // No fence is submitted, so this wait is what guarantees that the fill is complete before the
    // mapping is read and that nothing is in use when the objects are destroyed.
    Check(vkQueueWaitIdle(queue), "vkQueueWaitIdle(queue)");

    u32* pixels = nullptr;
    Check(vkMapMemory(device, allocation, 0, 4096, 0, reinterpret_cast<void**>(&pixels)),
          "vkMapMemory(device, allocation, 0, 4096, 0, (void **)&pixels)");
    bool matched = true;
    for (std::size_t i = 0; i < BufferBytes / sizeof(u32); ++i) {
        // After the first mismatch the && stops reading further words and the result stays false.
        matched = matched && pixels[i] == FillPattern;
    }
    vkUnmapMemory(device, allocation);

    std::printf("Vulkan: %s; command submission + 4096-byte readback %s\n", properties.deviceName,
                matched ? "PASS" : "FAIL");

    // Children go before their parents: the pool takes its command buffer with it, the buffer goes
    // before the memory bound to it, and the device before the instance.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, allocation, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    return matched ? 0 : 1;
}

int ReportGpuDevice() {
    VkResult result = VK_SUCCESS;
    VkInstance instance = CreateInstance("zqport --gpu-device", VK_API_VERSION_1_3, result);
    if (result < 0) {
        std::fputs("gpu-device: cannot create Vulkan instance\n", stderr);
        return 1;
    }
    u32 count = 0;
    if (vkEnumeratePhysicalDevices(instance, &count, nullptr) < 0 || count == 0) {
        std::fputs("gpu-device: no Vulkan device\n", stderr);
        vkDestroyInstance(instance, nullptr);
        return 1;
    }
    std::vector<VkPhysicalDevice> devices;
    try {
        devices.resize(count);
    } catch (const std::bad_alloc&) {
        // Turns a failed allocation into a zero count, so the test below reports it without
        // calling Vulkan on an empty list.
        count = 0;
    }
    // The second call rewrites `count` with the number of handles it stored, which can be lower
    // than the first answer, even zero, if devices have gone.
    if (count == 0 || vkEnumeratePhysicalDevices(instance, &count, devices.data()) < 0 ||
        count == 0) {
        std::fputs("gpu-device: cannot enumerate Vulkan devices\n", stderr);
        vkDestroyInstance(instance, nullptr);
        return 1;
    }
    // Drops the unfilled entries at the end, so that the range check and the ranking see only real
    // handles.
    devices.resize(count);

    std::size_t chosen = 0;
    if (const s64 requested = RequestedDeviceIndex(); requested >= 0) {
        // `requested` is not negative here, so the cast keeps its value. With two devices, 1 is
        // accepted and 2 is refused; there is no fallback to the automatic choice.
        if (static_cast<u64>(requested) >= devices.size()) {
            std::fputs("gpu-device: ZQ_GPU_ID is outside the device list\n", stderr);
            vkDestroyInstance(instance, nullptr);
            return 1;
        }
        chosen = static_cast<std::size_t>(requested);
    } else {
        std::vector<GpuDeviceRecord> records;
        records.reserve(devices.size());
        // Records are added in device order, so the index that ChoosePreferredGpu returns is valid
        // for `devices` too.
        for (VkPhysicalDevice physical : devices) {
            records.push_back(DescribeDevice(physical));
        }
        chosen = ChoosePreferredGpu(records);
    }

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(devices[chosen], &properties);
    // One line with a tab between the two fields; the vendor ID is padded to at least four
    // hexadecimal digits.
    std::printf("0x%04x\t%s\n", properties.vendorID, properties.deviceName);
    vkDestroyInstance(instance, nullptr);
    return 0;
}

} // namespace Runtime
