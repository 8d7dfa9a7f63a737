// GPU buffers on the machine's Vulkan device (lavapipe in CI): every memory usage with the mapping,
// coherence and device address its memory type gives, the create info every buffer shares, the
// debug names seen by a naming spy at the dispatcher, moves, and the assertion stops.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_fixture.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

using namespace BufferTest;
using SchedulerTest::ScopedEntry;
using VideoCore::Buffer;
using VideoCore::MemoryUsage;

// Serves both as each buffer's size and as the spacing of the guest addresses in the first test,
// so those ranges never overlap.
constexpr u64 Size = 0x10000;

// The state is static because a Vulkan entry point is a plain function pointer with nowhere to
// carry an object. `real` has to hold the replaced function before a name is forwarded.
struct NameSpy {
    static inline std::mutex mutex;
    static inline std::vector<std::string> buffer_names;
    static inline PFN_vkSetDebugUtilsObjectNameEXT real = nullptr;
    // The name is copied into a string, since the caller's pointer need only be valid during the
    // call. The lock covers just the push, so the real function runs outside it; objects other
    // than buffers are forwarded unrecorded.
    static VkResult VKAPI_CALL Name(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
        if (info->objectType == VK_OBJECT_TYPE_BUFFER) {
            std::scoped_lock lock{mutex};
            buffer_names.emplace_back(info->pObjectName);
        }
        return real(device, info);
    }
};

/// Captures the buffer names given during its lifetime.
class ScopedNameSpy {
public:
    // Members are initialized before this body runs, so `entry` has already replaced the
    // dispatcher's function and can hand out the one that was there.
    ScopedNameSpy() {
        NameSpy::real = entry.Original();
        NameSpy::buffer_names.clear();
    }
    // Returns a copy taken under the lock, so the caller compares a list that later naming calls
    // cannot change.
    std::vector<std::string> Names() const {
        std::scoped_lock lock{NameSpy::mutex};
        return NameSpy::buffer_names;
    }

private:
    ScopedEntry<PFN_vkSetDebugUtilsObjectNameEXT> entry{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT, &NameSpy::Name};
};

// Sees only buffers created through the dispatcher. The test relies on that to tell sparse
// buffers, which are created there directly, from the others, whose creation goes through the
// allocator's own function pointers.
struct SparseCreateSpy {
    static inline std::vector<VkBufferCreateInfo> created;
    static inline PFN_vkCreateBuffer real = nullptr;
    static VkResult VKAPI_CALL Create(VkDevice device, const VkBufferCreateInfo* info,
                                      const VkAllocationCallbacks* callbacks, VkBuffer* buffer) {
        // A shallow copy: flags, usage and size stay valid after the call, but pointers inside the
        // structure may not, so the tests read only plain values.
        created.push_back(*info);
        return real(device, info, callbacks, buffer);
    }
};

TEST(Buffer, EveryMemoryUsageIsMappedCoherentAndAddressedAsItsMemoryTypeSays) {
    Vulkan::Instance& instance = SharedInstance();
    VkMemory::Allocator& allocator = *instance.GetAllocator();
    ScopedEntry<PFN_vkCreateBuffer> create{VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateBuffer,
                                           &SparseCreateSpy::Create};
    SparseCreateSpy::real = create.Original();
    SparseCreateSpy::created.clear();
    struct Case {
        MemoryUsage usage;
        bool mapped;
    };
    for (const Case c : {Case{MemoryUsage::DeviceLocal, false}, Case{MemoryUsage::HostUncached, true},
                         Case{MemoryUsage::HostCached, true}, Case{MemoryUsage::Stream, true},
                         Case{MemoryUsage::Sparse, false}}) {
        SCOPED_TRACE(std::string{VideoCore::MemoryUsageName(c.usage)});
        // The usage's numeric value picks the slot: value 1 gives 0x200010000, value 2 gives
        // 0x200020000. A buffer reporting another case's address would therefore be noticed.
        const u64 guest = 0x2'0000'0000 + static_cast<u64>(c.usage) * Size;
        Buffer buffer{instance, guest, Size, c.usage};
        EXPECT_TRUE(buffer.Handle());
        EXPECT_EQ(buffer.GuestAddress(), guest);
        EXPECT_EQ(buffer.SizeBytes(), Size);
        EXPECT_EQ(buffer.Usage(), c.usage);
        EXPECT_EQ(buffer.IsMapped(), c.mapped);
        if (c.mapped) {
            // Must stop the test on a mismatch, because front() and back() on an empty span are
            // undefined.
            ASSERT_EQ(buffer.MappedSpan().size(), Size);
            // The whole span is host memory of the buffer.
            buffer.MappedSpan().front() = 0x5A;
            buffer.MappedSpan().back() = 0xA5;
            EXPECT_EQ(buffer.MappedSpan()[Size - 1], 0xA5);
        } else {
            EXPECT_TRUE(buffer.MappedSpan().empty());
        }
        // A sparse buffer starts with no memory bound, so it has no allocation and reports itself
        // as not coherent. What can be checked instead is the create info caught by the spy.
        if (c.usage == MemoryUsage::Sparse) {
            EXPECT_EQ(buffer.Allocation(), nullptr);
            EXPECT_FALSE(buffer.IsCoherent());
            ASSERT_EQ(SparseCreateSpy::created.size(), 1u);
            const VkBufferCreateInfo& info = SparseCreateSpy::created[0];
            // Aliased too where the device offers it (lavapipe does): the arenas bind one memory
            // to two buffers while a migration copies between them.
            VkBufferCreateFlags expected =
                VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
            if (instance.IsSparseAliasedSupported()) {
                expected |= VK_BUFFER_CREATE_SPARSE_ALIASED_BIT;
            }
            EXPECT_EQ(info.flags, expected);
            // The same usage set that the next test spells out: transfer source and destination
            // 0x3, uniform 0x10, storage 0x20, index 0x40, vertex 0x80, indirect 0x100 and device
            // address 0x20000 add up to 0x201F3.
            EXPECT_EQ(info.usage, 0x201F3u);
            EXPECT_EQ(info.size, Size);
        } else {
            ASSERT_NE(buffer.Allocation(), nullptr);
            // The expected properties are looked up from the memory type the allocator actually
            // chose, not fixed per usage, so the test holds on devices with different memory
            // types.
            const VkMemory::AllocationInfo info = allocator.GetAllocationInfo(buffer.Allocation());
            const VkMemoryPropertyFlags flags = allocator.GetMemoryTypeProperties(info.memory_type);
            EXPECT_EQ(buffer.MemoryProperties(), flags);
            EXPECT_EQ(buffer.IsCoherent(), (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0);
            EXPECT_NE(buffer.BufferDeviceAddress(), 0u);
            EXPECT_EQ(SparseCreateSpy::created.size(), 0u) << "memory comes from the allocator";
        }
        // Each case counts creations from zero; without this, a record left by one case would
        // break the exact counts of the next.
        SparseCreateSpy::created.clear();
    }
}

TEST(Buffer, EveryBufferSharesOneCreateInfo) {
    // Creating the allocator also empties the record of creations, so it comes before the buffers.
    // Declared outside the loop, it outlives each of them.
    auto allocator = MakeSpiedAllocator(false);
    Vulkan::Instance& instance = SharedInstance();
    for (const MemoryUsage usage : {MemoryUsage::DeviceLocal, MemoryUsage::HostUncached,
                                    MemoryUsage::HostCached, MemoryUsage::Stream}) {
        // Each buffer is destroyed at the end of its iteration, but its create info stays in the
        // record. The size 0x1234 is no round number, so any rounding up before creation would
        // show below.
        Buffer buffer{instance, *allocator, 0, 0x1234, usage};
    }
    ASSERT_EQ(SpiedDevice::created.size(), 4u);
    for (const VkBufferCreateInfo& info : SpiedDevice::created) {
        EXPECT_EQ(info.size, 0x1234u);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.usage, static_cast<VkBufferUsageFlags>(
                                  VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                  VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                  VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                  VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                  VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                  VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT |
                                  VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT));
        EXPECT_EQ(info.sharingMode, VK_SHARING_MODE_EXCLUSIVE);
    }
}

TEST(Buffer, DebugNamesGivenOrByGuestRange) {
    Vulkan::Instance& instance = SharedInstance();
    // Without object naming there may be no calls for the spy to catch, so the test stops here
    // rather than comparing an empty list.
    ASSERT_TRUE(Vulkan::IsObjectNamingAvailable());
    BufferTest::FakeTicks ticks;
    ScopedNameSpy spy;
    {
        Buffer unnamed{instance, 0x7F00'1000, 0x2000, MemoryUsage::DeviceLocal};
        Buffer named{instance, 0x1000, 0x100, MemoryUsage::HostCached, "Fault buffer"};
        Buffer sparse{instance, 0, 0x40000, MemoryUsage::Sparse, {}};
        // The ring accounts for the last two expected names: its underlying buffer is first named
        // by guest range, as address 0 with size 0x10000, and then given the ring's own name.
        VideoCore::StreamBuffer ring{instance, *instance.GetAllocator(), ticks,
                                     MemoryUsage::Stream, 0x10000};
    }
    EXPECT_EQ(spy.Names(), (std::vector<std::string>{
                               "Buffer 0x7f001000:0x2000", "Fault buffer", "Buffer 0x0:0x40000",
                               "Buffer 0x0:0x10000", "StreamBuffer(Stream):0x10000"}));
    // Five is the first value past the usages, so it takes the fallback name.
    EXPECT_EQ(VideoCore::MemoryUsageName(static_cast<MemoryUsage>(5)), "Invalid");
    EXPECT_EQ(VideoCore::MemoryUsageName(MemoryUsage::HostUncached), "HostUncached");
}

TEST(Buffer, MovesHandOverTheOwnership) {
    Vulkan::Instance& instance = SharedInstance();
    Buffer first{instance, 0x4000, 0x1000, MemoryUsage::HostUncached};
    // Handle, address and mapping are saved before the move, as `first` gives them up and could no
    // longer supply them for comparison.
    const vk::Buffer handle = first.Handle();
    const u64 address = first.BufferDeviceAddress();
    const std::span<u8> mapping = first.MappedSpan();
    Buffer second{std::move(first)};
    EXPECT_EQ(second.Handle(), handle);
    EXPECT_EQ(second.BufferDeviceAddress(), address);
    EXPECT_EQ(second.MappedSpan().data(), mapping.data());
    EXPECT_FALSE(first.Handle());
    EXPECT_FALSE(first.IsMapped());

    Buffer third{instance, 0x8000, 0x1000, MemoryUsage::Sparse};
    third = std::move(second); // frees the sparse buffer, takes the mapped one
    // Assignment replaces the description along with the handle: the usage goes from Sparse to
    // HostUncached and the guest address from 0x8000 to 0x4000.
    EXPECT_EQ(third.Handle(), handle);
    EXPECT_EQ(third.Usage(), MemoryUsage::HostUncached);
    EXPECT_EQ(third.GuestAddress(), 0x4000u);
}

// Meant to run inside a death test: asking the emptied buffer for its device address stops the
// process, so the return is there only to complete the function.
Buffer MovedFrom() {
    Buffer buffer{SharedInstance(), 0, 0x100, MemoryUsage::DeviceLocal};
    Buffer taker{std::move(buffer)};
    static_cast<void>(buffer.BufferDeviceAddress());
    return taker;
}

TEST(BufferDeathTest, FailuresStopWithTheirMessage) {
    // The threadsafe style runs the binary afresh for each death check instead of continuing in a
    // bare fork, which matters when the Vulkan driver may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A size of zero makes creation fail, which triggers the assertion. The error name is checked
    // here; the HostCached case below checks only that the same message appears.
    EXPECT_EXIT(Buffer(SharedInstance(), 0x1000, 0, MemoryUsage::DeviceLocal),
                testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed allocating buffer with error ErrorInitializationFailed");
    EXPECT_EXIT(Buffer(SharedInstance(), 0x1000, 0, MemoryUsage::HostCached),
                testing::ExitedWithCode(23), "Failed allocating buffer with error");
    EXPECT_EXIT(MovedFrom(), testing::ExitedWithCode(23),
                "Assertion Failed!\nCan't get BDA from a non BDA buffer");
}

} // namespace
