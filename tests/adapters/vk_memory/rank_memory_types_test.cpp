#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/vk_memory/vk_memory.h"

namespace {

using namespace VkMemory;

constexpr VkMemoryPropertyFlags Local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags Visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags Coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags Cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

/// A typical discrete GPU: VRAM, host write-combined, host cached, and a small host-visible VRAM
/// window; plus a lazily allocated type nobody may get by accident.
VkPhysicalDeviceMemoryProperties DiscreteGpu() {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[0] = {8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {32ull << 30, 0};
    memory.memoryTypeCount = 5;
    memory.memoryTypes[0] = {Local, 0};
    memory.memoryTypes[1] = {Visible | Coherent, 1};
    memory.memoryTypes[2] = {Visible | Coherent | Cached, 1};
    memory.memoryTypes[3] = {Local | Visible | Coherent, 0};
    memory.memoryTypes[4] = {Local | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, 0};
    return memory;
}

AllocationCreateInfo Usage(u32 flags, MemoryUsage usage) {
    AllocationCreateInfo info;
    info.flags = flags;
    info.usage = usage;
    info.preferred_flags = flags != 0 ? Coherent : 0;
    return info;
}

TEST(RankMemoryTypes, IntentPicksTheExpectedTypeFirst) {
    const auto memory = DiscreteGpu();
    const u32 all = 0x1F;
    // Device-only buffers and images.
    EXPECT_EQ(RankMemoryTypes(memory, all, Usage(0, MemoryUsage::AutoPreferDevice)).front(), 0u);
    // Upload memory written in order from the host.
    EXPECT_EQ(
        RankMemoryTypes(memory, all,
                        Usage(AllocationCreateMapped | AllocationCreateHostAccessSequentialWrite,
                              MemoryUsage::AutoPreferHost))
            .front(),
        1u);
    // Read-back memory.
    EXPECT_EQ(RankMemoryTypes(memory, all,
                              Usage(AllocationCreateMapped | AllocationCreateHostAccessRandom,
                                    MemoryUsage::AutoPreferHost))
                  .front(),
              2u);
    // Streamed data the device reads: host-visible device memory.
    EXPECT_EQ(
        RankMemoryTypes(memory, all,
                        Usage(AllocationCreateMapped | AllocationCreateHostAccessSequentialWrite,
                              MemoryUsage::AutoPreferDevice))
            .front(),
        3u);
}

TEST(RankMemoryTypes, RequirementsAndTypeBitsFilter) {
    const auto memory = DiscreteGpu();
    // Host access can never land in device-only memory, whatever the order.
    const auto host = RankMemoryTypes(
        memory, 0x1F, Usage(AllocationCreateHostAccessRandom, MemoryUsage::AutoPreferDevice));
    for (const u32 type : host) {
        EXPECT_NE(memory.memoryTypes[type].propertyFlags & Visible, 0u) << type;
    }
    // A resource that only fits types 1 and 4 gets type 1: lazy memory is never chosen.
    EXPECT_EQ(RankMemoryTypes(memory, 0x12, Usage(0, MemoryUsage::AutoPreferDevice)),
              std::vector<u32>{1});
    EXPECT_TRUE(
        RankMemoryTypes(memory, 0x01,
                        Usage(AllocationCreateHostAccessRandom, MemoryUsage::AutoPreferHost))
            .empty());
}

TEST(FindMemoryType, FirstTypeInTheBitsWithEveryRequiredFlag) {
    const auto memory = DiscreteGpu();
    struct Case {
        u32 type_bits;
        VkMemoryPropertyFlags required;
        std::optional<u32> type;
    };
    const Case cases[] = {
        {0x1F, 0, 0u},                  // no flags: the lowest allowed type
        {0x1E, 0, 1u},                  // type 0 not allowed by the resource
        {0x1F, Visible | Coherent, 1u}, // the first that has both
        {0x1F, Local | Visible, 3u},    // flags spread over types do not add up
        {0x04, Visible, 2u},            // the only allowed type qualifies
        {0x01, Visible, std::nullopt},  // the only allowed type lacks a flag
        {0x00, 0, std::nullopt},        // no type allowed at all
        {0x20, 0, std::nullopt},        // a bit past the device's types
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindMemoryType(memory, c.type_bits, c.required), c.type)
            << std::hex << "bits 0x" << c.type_bits << ", flags 0x" << c.required;
    }
}

} // namespace
