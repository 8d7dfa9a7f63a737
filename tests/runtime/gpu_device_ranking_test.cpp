// The preferred-device ranking of the GPU device report, on made-up device records.
#include <vector>

#include <gtest/gtest.h>

#include "runtime/vulkan_selftest.h"

namespace {

using Runtime::ChoosePreferredGpu;
using Runtime::GpuDeviceRecord;

// Feeds hand-built device records to ChoosePreferredGpu and compares the index it returns with the
// expected one. The helpers leave only the version, the discrete and CPU flags and the heap size
// to vary, and each table row sets those fields against each other to show which one takes
// precedence.
constexpr u32 V12 = (1u << 22) | (2u << 12);
// Vulkan's packed version layout: major from bit 22, minor from bit 12, so 1.3 is 0x403000.
constexpr u32 V13 = (1u << 22) | (3u << 12);
constexpr u32 V14 = (1u << 22) | (4u << 12);
constexpr u64 GiB = 1ull << 30;

GpuDeviceRecord Integrated(u32 version, u64 heap) {
    return {version, false, false, heap};
}
GpuDeviceRecord Discrete(u32 version, u64 heap) {
    return {version, true, false, heap};
}
GpuDeviceRecord Cpu(u32 version, u64 heap) {
    return {version, false, true, heap};
}

TEST(GpuDeviceRanking, FirstRuleThatTellsDevicesApartDecides) {
    struct Case {
        const char* name;
        std::vector<GpuDeviceRecord> devices;
        std::size_t chosen;
    };
    // Losers are often given the larger heap, so a rule applied too early shows. An empty list
    // yields 0, the same as choosing the first device.
    const std::vector<Case> cases = {
        {"empty list", {}, 0},
        {"one device", {Cpu(V12, GiB)}, 0},
        {"1.3 integrated beats 1.2 discrete", {Discrete(V12, 16 * GiB), Integrated(V13, GiB)}, 1},
        {"newer than 1.3 counts as 1.3", {Integrated(V13, 8 * GiB), Integrated(V14, GiB)}, 0},
        {"discrete beats integrated", {Integrated(V13, 32 * GiB), Discrete(V13, GiB)}, 1},
        {"not-CPU beats CPU", {Cpu(V13, 64 * GiB), Integrated(V13, GiB)}, 1},
        {"larger local heap wins", {Discrete(V13, 8 * GiB), Discrete(V13, 16 * GiB)}, 1},
        {"equal heaps keep the earlier", {Discrete(V13, 8 * GiB), Discrete(V13, 8 * GiB)}, 0},
        {"the choice moves along the list",
         {Cpu(V12, GiB), Integrated(V12, GiB), Integrated(V13, GiB), Discrete(V13, GiB),
          Discrete(V12, 64 * GiB), Discrete(V13, 2 * GiB), Cpu(V14, 128 * GiB)},
         5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChoosePreferredGpu(c.devices), c.chosen) << c.name;
    }
}

} // namespace
