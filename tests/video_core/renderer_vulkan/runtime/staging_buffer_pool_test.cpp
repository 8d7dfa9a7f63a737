// Releasing dedicated staging buffers: the entry found by buffer and class is stamped with the tick
// being recorded and the pool's use stamp; releasing a buffer the class does not hold stops.

#include <memory>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/runtime/staging_buffer_pool.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"

namespace {

using VideoCore::MemoryUsage;

struct FakeBuffer {
    int id;
};
using Pool = VideoCore::StagingBufferPool<FakeBuffer>;

/// Adds a dedicated entry of class `usage` as Obtain would leave it.
FakeBuffer& AddEntry(Pool& pool, MemoryUsage usage, int id, bool held) {
    Pool::DedicatedEntry entry;
    entry.buffer = std::make_unique<FakeBuffer>(FakeBuffer{id});
    entry.release_tick = 0;
    entry.use_stamp = 0;
    entry.held = held;
    pool.Dedicated(usage).push_back(std::move(entry));
    return *pool.Dedicated(usage).back().buffer;
}

TEST(StagingBufferPool, FreeDeferredStampsTheEntryWithTheRecordedTick) {
    Vulkan::Semaphore semaphore{SchedulerTest::SharedInstance()};
    Pool pool{semaphore};
    AddEntry(pool, MemoryUsage::HostCached, 1, true);
    FakeBuffer& second = AddEntry(pool, MemoryUsage::HostCached, 2, true);
    AddEntry(pool, MemoryUsage::DeviceLocal, 3, true);
    semaphore.NextTick();
    semaphore.NextTick();
    pool.UseStamp() = 41;
    pool.FreeDeferred(second, MemoryUsage::HostCached);
    const auto& list = pool.Dedicated(MemoryUsage::HostCached);
    EXPECT_TRUE(list[0].held) << "other entries are untouched";
    EXPECT_FALSE(list[1].held);
    EXPECT_EQ(list[1].release_tick, semaphore.CurrentTick());
    EXPECT_EQ(list[1].release_tick, 3u);
    EXPECT_EQ(list[1].use_stamp, 41u);
    EXPECT_TRUE(pool.Dedicated(MemoryUsage::DeviceLocal)[0].held);
}

void FreeTwice() {
    Vulkan::Semaphore semaphore{SchedulerTest::SharedInstance()};
    Pool pool{semaphore};
    FakeBuffer& buffer = AddEntry(pool, MemoryUsage::HostUncached, 1, true);
    pool.FreeDeferred(buffer, MemoryUsage::HostUncached);
    pool.FreeDeferred(buffer, MemoryUsage::HostUncached);
    std::_Exit(0);
}

void FreeFromAnotherClass() {
    Vulkan::Semaphore semaphore{SchedulerTest::SharedInstance()};
    Pool pool{semaphore};
    FakeBuffer& buffer = AddEntry(pool, MemoryUsage::HostUncached, 1, true);
    pool.FreeDeferred(buffer, MemoryUsage::DeviceLocal);
    std::_Exit(0);
}

void FreeNeverObtained() {
    Vulkan::Semaphore semaphore{SchedulerTest::SharedInstance()};
    Pool pool{semaphore};
    AddEntry(pool, MemoryUsage::HostCached, 1, true);
    const FakeBuffer stranger{9};
    pool.FreeDeferred(stranger, MemoryUsage::HostCached);
    std::_Exit(0);
}

TEST(StagingBufferPoolDeathTest, FreeingWhatIsNotHeldStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* Message = "FreeDeferred on an allocation that is not held";
    EXPECT_EXIT(FreeTwice(), ::testing::ExitedWithCode(23), Message);
    EXPECT_EXIT(FreeFromAnotherClass(), ::testing::ExitedWithCode(23), Message);
    EXPECT_EXIT(FreeNeverObtained(), ::testing::ExitedWithCode(23), Message);
}

} // namespace
