// The GPU-mapped range set: coverage across joined and split ranges, the per-thread recursion
// table, and the gate: a waiting writer holds off new readers, while a thread that already holds
// the shared side enters again without waiting.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/recursive_lock.h"
#include "support/handoff.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_mapped_ranges.h"

namespace {

using TestSupport::Eventually;
using Vulkan::GpuMappedRangeSet;

TEST(GpuMappedRanges, CoverageFollowsJoinsAndSplits) {
    GpuMappedRangeSet set;
    set.Insert(0x10000, 0x10000);
    set.Insert(0x20000, 0x10000); // touches the first: joined
    set.Insert(0x40000, 0x1000);
    set.Insert(0x50000, 0);              // empty: ignored
    set.Insert(~u64{0} - 0xFFF, 0x2000); // wraps: ignored
    struct Case {
        u64 address;
        u64 size;
        bool mapped;
    };
    const Case cases[]{
        {0x10000, 0x20000, true},  // spans the two joined ranges
        {0x1F000, 0x2000, true},   // across the seam
        {0x2F000, 0x12000, false}, // across the gap
        {0x40000, 0x1000, true},
        {0x40000, 0x1001, false},
        {0x8000, 0x9000, false},
        {0x90000, 0, true},      // empty
        {~u64{0}, 2, true},      // wraps: counts as inside
        {0x50000, 0x10, false},  // the empty insert added nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set.IsRegionGpuMapped(c.address, c.size), c.mapped)
            << std::hex << c.address << "+" << c.size;
    }
    set.Erase(0x18000, 0x1000);
    EXPECT_FALSE(set.IsRegionGpuMapped(0x17000, 0x2000));
    EXPECT_TRUE(set.IsRegionGpuMapped(0x19000, 0x17000));
    const std::vector<std::pair<u64, u64>> expected{
        {0x10000, 0x18000}, {0x19000, 0x30000}, {0x40000, 0x41000}};
    EXPECT_EQ(set.Ranges(), expected);
}

TEST(GpuMappedRanges, RecursionTableCountsHoldsPerLock) {
    int a = 0;
    int b = 0;
    EXPECT_TRUE(Common::IncrementRecursiveLock(&a, Common::RecursiveLockType::Shared));
    EXPECT_FALSE(Common::IncrementRecursiveLock(&a, Common::RecursiveLockType::Shared));
    EXPECT_TRUE(Common::IncrementRecursiveLock(&b, Common::RecursiveLockType::Shared));
    EXPECT_FALSE(Common::DecrementRecursiveLock(&a, Common::RecursiveLockType::Shared));
    EXPECT_TRUE(Common::DecrementRecursiveLock(&a, Common::RecursiveLockType::Shared));
    EXPECT_TRUE(Common::DecrementRecursiveLock(&b, Common::RecursiveLockType::Shared));
    // Another thread has a table of its own.
    std::thread{[&] {
        EXPECT_TRUE(Common::IncrementRecursiveLock(&a, Common::RecursiveLockType::Shared));
        EXPECT_TRUE(Common::DecrementRecursiveLock(&a, Common::RecursiveLockType::Shared));
    }}.join();
}

TEST(GpuMappedRangesDeathTest, UnbalancedReleaseStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int lock = 0;
    EXPECT_EXIT(Common::DecrementRecursiveLock(&lock, Common::RecursiveLockType::Shared),
                ::testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(
        {
            Common::IncrementRecursiveLock(&lock, Common::RecursiveLockType::Shared);
            Common::IncrementRecursiveLock(&lock, Common::RecursiveLockType::None);
        },
        ::testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(GpuMappedRanges, WaitingWriterHoldsOffNewReadersButNotReentry) {
    GpuMappedRangeSet set;
    std::atomic<bool> written{false};
    std::atomic<int> reader_result{-1};
    std::thread writer;
    std::thread reader;
    {
        const GpuMappedRangeSet::SharedHold hold{set};
        writer = std::thread{[&] {
            set.Insert(0x1000, 0x1000);
            written = true;
        }};
        ASSERT_TRUE(Eventually([&] { return set.WaitingWriters() == 1; }));
        reader = std::thread{[&] { reader_result = set.IsRegionGpuMapped(0x1000, 0x1000); }};
        // The holder enters again at once although a writer waits (a fault on a thread inside a
        // query must not deadlock), and sees the set as it was.
        EXPECT_FALSE(set.IsRegionGpuMapped(0x1000, 0x1000));
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        EXPECT_FALSE(written.load());
        EXPECT_EQ(reader_result.load(), -1) << "a new reader passed a waiting writer";
    }
    writer.join();
    reader.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(reader_result.load(), 1); // it entered only after the insert
}

} // namespace
