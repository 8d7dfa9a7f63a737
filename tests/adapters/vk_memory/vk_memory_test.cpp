// The allocator on the machine's Vulkan device: placement within real memory objects, the device
// reading and writing through suballocated ranges, reuse and budgets.

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "adapters/vk_memory/vk_memory.h"

namespace {

using namespace VkMemory;

// Value-initialisation zeroes every other field, pNext included, so a caller sets just the fields
// it needs and no stray pointer reaches the driver.
template <typename T>
T Make(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

/// A plain instance and device with one queue and buffer device addresses on.
class Device {
public:
    // Every failure returns early and leaves allocator null, which is what the fixture's SetUp
    // checks. The destructor copes with a half-built object because the handles start as
    // VK_NULL_HANDLE.
    Device() {
        auto app = Make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
        app.apiVersion = VK_API_VERSION_1_3;
        auto instance_info = Make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        instance_info.pApplicationInfo = &app;
        if (vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) {
            return;
        }
        // Asks for at most one device, so the tests run on the first one the loader reports. The
        // call writes back the number found, which is 0 on a machine with a loader but no device.
        u32 count = 1;
        vkEnumeratePhysicalDevices(instance, &count, &physical_device);
        if (count == 0) {
            return;
        }
        u32 families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &families, nullptr);
        std::vector<VkQueueFamilyProperties> properties(families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &families, properties.data());
        for (u32 i = 0; i < families; ++i) {
            // Graphics is accepted next to transfer because Vulkan lets a graphics family copy
            // without reporting the transfer bit. The first match wins, and the copy test builds
            // its command pool for this same family.
            if (properties[i].queueFlags & VK_QUEUE_TRANSFER_BIT ||
                properties[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                family = i;
                break;
            }
        }
        const float priority = 1.0f;
        auto queue_info = Make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
        queue_info.queueFamilyIndex = family;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        auto vk12 = Make<VkPhysicalDeviceVulkan12Features>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
        // MakeBuffer asks for device-address usage on every buffer, which Vulkan allows only with
        // this feature enabled. The allocator flag set below has to agree with it.
        vk12.bufferDeviceAddress = VK_TRUE;
        auto device_info = Make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
        device_info.pNext = &vk12;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue_info;
        if (vkCreateDevice(physical_device, &device_info, nullptr, &device) != VK_SUCCESS) {
            return;
        }
        vkGetDeviceQueue(device, family, 0, &queue);
        AllocatorCreateInfo info;
        info.flags = AllocatorCreateBufferDeviceAddress;
        info.physical_device = physical_device;
        info.device = device;
        info.instance = instance;
        info.get_instance_proc_addr = vkGetInstanceProcAddr;
        info.get_device_proc_addr = vkGetDeviceProcAddr;
        VkResult result = VK_SUCCESS;
        allocator = Allocator::Create(info, &result);
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(physical_device, &props);
        granularity = props.limits.bufferImageGranularity;
    }
    ~Device() {
        // The allocator must go first: members are destroyed only after this body has run, by
        // which time the device that its memory objects belong to would be gone.
        allocator.reset();
        if (device != VK_NULL_HANDLE) {
            vkDestroyDevice(device, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 family = 0;
    VkDeviceSize granularity = 1;
    std::unique_ptr<Allocator> allocator;
};

// A plain record that frees nothing by itself. Copies share the same handle and allocation, so
// exactly one of them may be passed to AllocatorTest::Destroy.
struct Buffer {
    VkBuffer handle = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    AllocationInfo info{};
};

// One Device serves the whole suite, so allocator state carries over from test to test. That is
// why the budget checks compare with a snapshot taken at the start of the test instead of with
// fixed totals.
class AllocatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { device_ = std::make_unique<Device>(); }
    static void TearDownTestSuite() { device_.reset(); }
    // A fatal failure here keeps the test body from running, so the tests can use the allocator
    // without checking it again.
    void SetUp() override { ASSERT_NE(device_->allocator, nullptr) << "no Vulkan device"; }

    static Buffer MakeBuffer(VkDeviceSize size, AllocationCreateInfo alloc) {
        auto info = Make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                     VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        Buffer buffer;
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void. A failed creation is therefore reported, but the caller still gets the buffer back
        // and carries on.
        EXPECT_EQ(device_->allocator->CreateBuffer(info, alloc, &buffer.handle, &buffer.allocation,
                                                   &buffer.info),
                  VK_SUCCESS);
        return buffer;
    }
    static void Destroy(Buffer& buffer) {
        device_->allocator->DestroyBuffer(buffer.handle, buffer.allocation);
        buffer = {};
    }

    static inline std::unique_ptr<Device> device_;
};

// The mapped flag is what lets tests write straight through info.mapped_data without a MapMemory
// call.
AllocationCreateInfo HostUpload() {
    AllocationCreateInfo alloc;
    alloc.flags = AllocationCreateMapped | AllocationCreateHostAccessSequentialWrite;
    alloc.usage = MemoryUsage::AutoPreferHost;
    return alloc;
}

AllocationCreateInfo DeviceOnly() {
    AllocationCreateInfo alloc;
    alloc.usage = MemoryUsage::AutoPreferDevice;
    return alloc;
}

TEST_F(AllocatorTest, DeviceCopiesBetweenSuballocatedRangesLandWhereMapped) {
    // Padding buffers first, so the two under test sit at non-zero offsets of a shared block.
    Buffer pad1 = MakeBuffer(1000, HostUpload());
    Buffer source = MakeBuffer(4096, HostUpload());
    Buffer pad2 = MakeBuffer(333, HostUpload());
    Buffer target = MakeBuffer(4096, HostUpload());
    ASSERT_NE(source.info.mapped_data, nullptr);
    ASSERT_NE(target.info.mapped_data, nullptr);
    // These two checks guard the premise of the test: with a zero offset or separate memory
    // objects, a mistake in adding the suballocation offset could go unnoticed.
    EXPECT_NE(source.info.offset, 0u);
    EXPECT_EQ(source.info.device_memory, target.info.device_memory);

    auto* src = static_cast<u32*>(source.info.mapped_data);
    // The multiplier is odd, so the products modulo 2^32 differ for all 1024 words: 0, 2654435761,
    // then 5308871522 - 2^32 = 1013904226. A copy shifted by whole words therefore cannot match.
    for (u32 i = 0; i < 1024; ++i) {
        src[i] = i * 2654435761u;
    }
    std::memset(target.info.mapped_data, 0, 4096);
    std::memset(pad1.info.mapped_data, 0xAB, 1000);
    std::memset(pad2.info.mapped_data, 0xCD, 333);
    // Must come before the submit: on memory that is not host-coherent, the device is only sure to
    // see the host's writes after a flush.
    ASSERT_EQ(device_->allocator->FlushAllocation(source.allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);

    auto pool_info = Make<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool_info.queueFamilyIndex = device_->family;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateCommandPool(device_->device, &pool_info, nullptr, &pool), VK_SUCCESS);
    auto cmd_info =
        Make<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cmd_info.commandPool = pool;
    cmd_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_info.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(device_->device, &cmd_info, &cmd), VK_SUCCESS);
    auto begin = Make<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    vkBeginCommandBuffer(cmd, &begin);
    // Both offsets are relative to the buffers, not to the memory block. The data arrives where
    // the host looks only if each buffer was bound at the same offset that its mapped pointer was
    // computed from.
    const VkBufferCopy copy{0, 0, 4096};
    vkCmdCopyBuffer(cmd, source.handle, target.handle, 1, &copy);
    vkEndCommandBuffer(cmd);
    auto submit = Make<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    ASSERT_EQ(vkQueueSubmit(device_->queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // No fence is used, so this wait is what orders the rest: the pool may not be destroyed while
    // its command buffer is pending, and the host must not compare before the copy has finished.
    vkQueueWaitIdle(device_->queue);
    vkDestroyCommandPool(device_->device, pool, nullptr);

    // Drops stale host cache lines on memory that is not host-coherent, so it has to stand between
    // the wait and the memcmp.
    ASSERT_EQ(device_->allocator->InvalidateAllocation(target.allocation, 0, VK_WHOLE_SIZE),
              VK_SUCCESS);
    EXPECT_EQ(std::memcmp(target.info.mapped_data, source.info.mapped_data, 4096), 0);
    for (u32 i = 0; i < 333; ++i) {
        ASSERT_EQ(static_cast<u8*>(pad2.info.mapped_data)[i], 0xCD) << "neighbour overwritten";
    }
    for (Buffer* buffer : {&pad1, &source, &pad2, &target}) {
        Destroy(*buffer);
    }
}

// Creates 12 buffers and 12 images in turn, so that both kinds compete for neighbouring space,
// then compares every pair of recorded ranges. Vulkan requires linear and optimal resources in one
// memory object to lie on different pages of bufferImageGranularity bytes.
TEST_F(AllocatorTest, BuffersAndOptimalImagesNeverShareAGranularityPage) {
    std::vector<Buffer> buffers;
    std::vector<std::pair<VkImage, Allocation*>> images;
    struct Range {
        VkDeviceMemory memory;
        VkDeviceSize offset;
        VkDeviceSize size;
        bool optimal;
    };
    std::vector<Range> ranges;
    for (int i = 0; i < 12; ++i) {
        // Sizes run from 100 to 507 bytes in steps of 37, so that ends tend to fall inside a page,
        // not on its border.
        buffers.push_back(MakeBuffer(100 + 37 * i, DeviceOnly()));
        ranges.push_back({buffers.back().info.device_memory, buffers.back().info.offset,
                          buffers.back().info.size, false});
        auto info = Make<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {static_cast<u32>(5 + i), 7, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VkImage image = VK_NULL_HANDLE;
        Allocation* allocation = nullptr;
        AllocationInfo alloc_info{};
        ASSERT_EQ(
            device_->allocator->CreateImage(info, DeviceOnly(), &image, &allocation, &alloc_info),
            VK_SUCCESS);
        images.emplace_back(image, allocation);
        ranges.push_back({alloc_info.device_memory, alloc_info.offset, alloc_info.size, true});
    }
    const VkDeviceSize g = device_->granularity;
    for (std::size_t a = 0; a < ranges.size(); ++a) {
        for (std::size_t b = a + 1; b < ranges.size(); ++b) {
            const Range& x = ranges[a];
            const Range& y = ranges[b];
            if (x.memory != y.memory) {
                continue;
            }
            // Ranges are half-open: one that ends at 256 and one that starts at 256 are disjoint.
            const bool disjoint = x.offset + x.size <= y.offset || y.offset + y.size <= x.offset;
            EXPECT_TRUE(disjoint) << a << " overlaps " << b;
            if (x.optimal != y.optimal) {
                const Range& first = x.offset < y.offset ? x : y;
                const Range& second = x.offset < y.offset ? y : x;
                // Compares the page of the first range's last byte with the page of the second's
                // start. With g = 1024 and a buffer at 0 of 100 bytes, an image at 512 fails (0 <
                // 0) and one at 1024 passes (0 < 1). Two resources of the same kind may share a
                // page, so they skip this check.
                EXPECT_LT((first.offset + first.size - 1) / g, second.offset / g)
                    << "linear and optimal resources share a page";
            }
        }
    }
    for (auto& buffer : buffers) {
        Destroy(buffer);
    }
    for (auto& [image, allocation] : images) {
        device_->allocator->DestroyImage(image, allocation);
    }
}

TEST_F(AllocatorTest, FreedRangeIsReusedAndBudgetsFollow) {
    const u32 heap = 0;
    const auto before = device_->allocator->GetHeapBudgets();
    Buffer first = MakeBuffer(8192, DeviceOnly());
    // Copied because Destroy resets the Buffer, and the old memory and offset are needed
    // afterwards to recognise the reused range.
    const AllocationInfo first_info = first.info;
    auto during = device_->allocator->GetHeapBudgets();
    // Growth is measured by the reported size and not by 8192, since Vulkan may require more
    // memory than the buffer's size. The equality also relies on DeviceOnly memory coming from
    // heap 0 and on nothing else being allocated meanwhile.
    EXPECT_EQ(during[heap].allocation_bytes, before[heap].allocation_bytes + first_info.size);
    EXPECT_GE(during[heap].block_bytes, during[heap].allocation_bytes);
    EXPECT_GT(during[heap].budget, 0u);
    Destroy(first);
    Buffer again = MakeBuffer(8192, DeviceOnly());
    EXPECT_EQ(again.info.device_memory, first_info.device_memory);
    EXPECT_EQ(again.info.offset, first_info.offset);
    Destroy(again);
    EXPECT_EQ(device_->allocator->GetHeapBudgets()[heap].allocation_bytes,
              before[heap].allocation_bytes);
}

TEST_F(AllocatorTest, DedicatedAllocationsOwnTheirMemory) {
    AllocationCreateInfo dedicated = HostUpload();
    dedicated.flags |= AllocationCreateDedicatedMemory;
    Buffer shared = MakeBuffer(256, HostUpload());
    Buffer own = MakeBuffer(256, dedicated);
    EXPECT_NE(own.info.device_memory, shared.info.device_memory);
    EXPECT_EQ(own.info.offset, 0u);
    void* mapped = nullptr;
    // The memory is already mapped from creation, and Vulkan forbids mapping a memory object
    // twice, so the call has to return the existing address.
    ASSERT_EQ(device_->allocator->MapMemory(own.allocation, &mapped), VK_SUCCESS);
    EXPECT_EQ(mapped, own.info.mapped_data);
    Destroy(own);
    Destroy(shared);
}

TEST_F(AllocatorTest, RequestsBeyondTheBudgetFailCleanly) {
    const auto budgets = device_->allocator->GetHeapBudgets();
    AllocationCreateInfo alloc = DeviceOnly();
    alloc.flags = AllocationCreateWithinBudget;
    auto info = Make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    // One MiB above the reported budget, so the request cannot fit whatever the device's heap
    // size.
    info.size = budgets[0].budget + (1ull << 20);
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    EXPECT_EQ(device_->allocator->CreateBuffer(info, alloc, &buffer, &allocation),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(buffer, VK_NULL_HANDLE);
    EXPECT_EQ(allocation, nullptr);
    // Unchanged block bytes show that the refused request did not leave a new memory block behind.
    EXPECT_EQ(device_->allocator->GetHeapBudgets()[0].block_bytes, budgets[0].block_bytes);
    // Vulkan does not allow zero-sized buffers. Any error code is accepted here, just not success.
    info.size = 0;
    EXPECT_NE(device_->allocator->CreateBuffer(info, DeviceOnly(), &buffer, &allocation),
              VK_SUCCESS);
}

TEST_F(AllocatorTest, ConcurrentThreadsGetDisjointMemory) {
    // Each thread keeps a window of live mapped buffers filled with its own pattern; a range
    // handed out twice would show up as a foreign byte.
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &corrupted] {
            std::vector<Buffer> live;
            const u8 pattern = static_cast<u8>(0x10 + t);
            for (int i = 0; i < 150; ++i) {
                // Seven sizes from 64 to 352 bytes in rotation, so freed ranges often differ in
                // size from the next request and the threads keep splitting and refilling space.
                Buffer buffer = MakeBuffer(64 + 48 * (i % 7), HostUpload());
                std::memset(buffer.info.mapped_data, pattern, buffer.info.size);
                live.push_back(buffer);
                // The check starts with the ninth buffer, so eight stay live between rounds. Each
                // buffer has thus stood through eight later allocations of its own thread, plus
                // those of the others, before its bytes are compared.
                if (live.size() > 8) {
                    Buffer& oldest = live.front();
                    const auto* bytes = static_cast<const u8*>(oldest.info.mapped_data);
                    for (VkDeviceSize b = 0; b < oldest.info.size; ++b) {
                        if (bytes[b] != pattern) {
                            corrupted.fetch_add(1);
                            break;
                        }
                    }
                    // Destroy must precede the erase: oldest refers to the front element, and
                    // erasing moves the next live buffer into that place.
                    Destroy(oldest);
                    live.erase(live.begin());
                }
            }
            for (Buffer& buffer : live) {
                Destroy(buffer);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(corrupted.load(), 0);
}

} // namespace
