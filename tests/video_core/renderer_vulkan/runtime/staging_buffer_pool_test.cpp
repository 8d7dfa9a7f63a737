// Releasing dedicated staging buffers: the entry found by buffer and class is stamped with the tick
// being recorded and the pool's use stamp; releasing a buffer the class does not hold stops.
// Obtaining staging memory with real buffers on the machine's device: dedicated sizes and their
// reuse window, busy entries skipped until the GPU passes their tick, and stream buffers used
// round-robin, with a new one when none has room.

#include <memory>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/stream_buffer.h"
#include "video_core/renderer_vulkan/runtime/staging_buffer_pool.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"

namespace {

using VideoCore::MemoryUsage;

// Checks the pool at two levels. The first tests place hand-built entries around FakeBuffer
// objects in the pool's lists and step a bare semaphore, so FreeDeferred runs without a scheduler
// or real buffers. The death tests call helpers that misuse FreeDeferred and expect the process to
// stop. The StagingBufferPoolObtain tests go through PoolRig, where Obtain returns real buffers
// and Finish lets the GPU pass the recorded tick. Their results depend on call order: what was
// obtained, freed and finished before a request decides which buffers can serve it.
struct FakeBuffer {
    int id;
};
using Pool = VideoCore::StagingBufferPool<FakeBuffer>;

/// Adds a dedicated entry of class `usage` as Obtain would leave it.
FakeBuffer& AddEntry(Pool& pool, MemoryUsage usage, int id, bool held) {
    // The zero tick and stamp differ from the values FreeDeferred is expected to write, so a test
    // can tell a stamped entry from a fresh one.
    Pool::DedicatedEntry entry;
    entry.buffer = std::make_unique<FakeBuffer>(FakeBuffer{id});
    entry.release_tick = 0;
    entry.use_stamp = 0;
    entry.held = held;
    pool.Dedicated(usage).push_back(std::move(entry));
    // The reference points at the heap object owned by the entry's unique_ptr, so it stays valid
    // when later entries make the list reallocate.
    return *pool.Dedicated(usage).back().buffer;
}

// The released entry is neither the first of its class nor the only held one, so the lookup has to
// match the buffer itself. The third entry, in another class, shows that the release stays within
// the class passed in.
TEST(StagingBufferPool, FreeDeferredStampsTheEntryWithTheRecordedTick) {
    Vulkan::Semaphore semaphore{SchedulerTest::SharedInstance()};
    Pool pool{semaphore};
    AddEntry(pool, MemoryUsage::HostCached, 1, true);
    FakeBuffer& second = AddEntry(pool, MemoryUsage::HostCached, 2, true);
    AddEntry(pool, MemoryUsage::DeviceLocal, 3, true);
    // No scheduler drives this semaphore, so the test advances it. Two steps bring the recorded
    // tick to 3, which the entry must carry as its release tick.
    semaphore.NextTick();
    semaphore.NextTick();
    // UseStamp returns a reference, so the test can set the counter. The entry must receive
    // exactly 41, which means a release copies the stamp before any change to it.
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

// The first release clears the held flag, so the second finds the buffer in the list but not held.
// If that call returned, _Exit(0) would end the process with status 0 and the expected status 23
// would not match.
void FreeTwice() {
    Vulkan::Semaphore semaphore{SchedulerTest::SharedInstance()};
    Pool pool{semaphore};
    FakeBuffer& buffer = AddEntry(pool, MemoryUsage::HostUncached, 1, true);
    pool.FreeDeferred(buffer, MemoryUsage::HostUncached);
    pool.FreeDeferred(buffer, MemoryUsage::HostUncached);
    std::_Exit(0);
}

// The buffer is held, but in the HostUncached list. The release names DeviceLocal, whose list is
// empty, so being held in another class must not count.
void FreeFromAnotherClass() {
    Vulkan::Semaphore semaphore{SchedulerTest::SharedInstance()};
    Pool pool{semaphore};
    FakeBuffer& buffer = AddEntry(pool, MemoryUsage::HostUncached, 1, true);
    pool.FreeDeferred(buffer, MemoryUsage::DeviceLocal);
    std::_Exit(0);
}

// The class has a held entry, but the released object lives on the stack and was never added. The
// lookup must not settle for whichever entry happens to be held.
void FreeNeverObtained() {
    Vulkan::Semaphore semaphore{SchedulerTest::SharedInstance()};
    Pool pool{semaphore};
    AddEntry(pool, MemoryUsage::HostCached, 1, true);
    const FakeBuffer stranger{9};
    pool.FreeDeferred(stranger, MemoryUsage::HostCached);
    std::_Exit(0);
}

TEST(StagingBufferPoolDeathTest, FreeingWhatIsNotHeldStops) {
    // The threadsafe style runs the test binary anew for the death statement instead of continuing
    // in a bare fork, which matters when the process may already have other threads, such as those
    // of a graphics driver.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* Message = "FreeDeferred on an allocation that is not held";
    EXPECT_EXIT(FreeTwice(), ::testing::ExitedWithCode(23), Message);
    EXPECT_EXIT(FreeFromAnotherClass(), ::testing::ExitedWithCode(23), Message);
    EXPECT_EXIT(FreeNeverObtained(), ::testing::ExitedWithCode(23), Message);
}

using RealPool = VideoCore::StagingBufferPool<VideoCore::Buffer, VideoCore::StreamBuffer>;
constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;

// The scheduler is declared before the pool because the pool's constructor takes it and its master
// semaphore. Members are destroyed in reverse, so the pool also goes first.
struct PoolRig {
    PoolRig()
        : scheduler{SchedulerTest::SharedInstance(), false}, pool{SchedulerTest::SharedInstance(),
                                                                  scheduler,
                                                                  scheduler.GetMasterSemaphore()} {}
    Vulkan::Scheduler scheduler;
    RealPool pool;
};

TEST(StagingBufferPoolObtain, DedicatedSizesRoundAndReuseWithinAQuarter) {
    EXPECT_EQ(VideoCore::StagingDedicatedSize(0), 64 * KiB) << "never an empty buffer";
    EXPECT_EQ(VideoCore::StagingDedicatedSize(1), 64 * KiB);
    EXPECT_EQ(VideoCore::StagingDedicatedSize(300 * KiB), 320 * KiB);
    EXPECT_EQ(VideoCore::StagingDedicatedSize(256 * KiB + 1), 320 * KiB);
    EXPECT_EQ(VideoCore::StagingDedicatedSize(20 * MiB), 20 * MiB);
    EXPECT_EQ(VideoCore::StagingDedicatedSize(17 * MiB), 20 * MiB);

    PoolRig rig;
    for (const auto& [size, expected] :
         {std::pair{u64{1}, 64 * KiB}, {300 * KiB, 320 * KiB}, {20 * MiB, 20 * MiB}}) {
        // The last argument asks for a held allocation, which sends even the 1-byte request to a
        // dedicated buffer and leaves the stream list empty. The allocation reports the requested
        // size, while the buffer behind it has the rounded one.
        const RealPool::Allocation a = rig.pool.Obtain(size, MemoryUsage::HostUncached, 0, true);
        EXPECT_EQ(a.buffer->SizeBytes(), expected) << size;
        EXPECT_EQ(a.offset, 0u);
        EXPECT_EQ(a.size, size);
        EXPECT_EQ(a.mapped, a.buffer->MappedSpan().data());
        EXPECT_EQ(a.usage, MemoryUsage::HostUncached);
        rig.pool.FreeDeferred(*a.buffer, MemoryUsage::HostUncached);
    }
    EXPECT_EQ(rig.pool.Dedicated(MemoryUsage::HostUncached).size(), 3u);
    EXPECT_TRUE(rig.pool.Streams(MemoryUsage::HostUncached).empty());

    // A free 24 MiB buffer serves 20 MiB (24 <= 25); a free 32 MiB one does not.
    PoolRig reuse;
    const auto big = reuse.pool.Obtain(24 * MiB, MemoryUsage::HostCached, 0, true);
    const auto bigger = reuse.pool.Obtain(32 * MiB, MemoryUsage::HostCached, 0, true);
    reuse.pool.FreeDeferred(*big.buffer, MemoryUsage::HostCached);
    reuse.pool.FreeDeferred(*bigger.buffer, MemoryUsage::HostCached);
    // Freed buffers stay busy until the GPU passes their release tick. Without this call both
    // would be skipped, and the size window would not be tested.
    reuse.scheduler.Finish();
    const auto twenty = reuse.pool.Obtain(20 * MiB, MemoryUsage::HostCached, 0, true);
    EXPECT_EQ(twenty.buffer, big.buffer);
    // The 24 MiB buffer is now held by the previous request, which leaves the 32 MiB one as the
    // only free candidate. It exceeds the 25 MiB limit for a 20 MiB request, so a third buffer is
    // created.
    const auto again = reuse.pool.Obtain(20 * MiB, MemoryUsage::HostCached, 0, true);
    EXPECT_NE(again.buffer, bigger.buffer) << "32 MiB is more than a quarter too large";
    EXPECT_EQ(again.buffer->SizeBytes(), 20 * MiB);
    EXPECT_EQ(reuse.pool.Dedicated(MemoryUsage::HostCached).size(), 3u);
}

TEST(StagingBufferPoolObtain, BusyDedicatedBuffersWaitForTheirTick) {
    // Requests of 20 MiB exceed the 16 MiB stream buffers, so they get dedicated buffers even
    // without the hold flag.
    PoolRig rig;
    // Large requests without the flag are not held, only stamped with the tick being recorded.
    const auto first = rig.pool.Obtain(20 * MiB, MemoryUsage::HostUncached, 0, false);
    EXPECT_FALSE(rig.pool.Dedicated(MemoryUsage::HostUncached)[0].held);
    EXPECT_EQ(rig.pool.Dedicated(MemoryUsage::HostUncached)[0].release_tick,
              rig.scheduler.CurrentTick());
    const auto busy = rig.pool.Obtain(20 * MiB, MemoryUsage::HostUncached, 0, false);
    EXPECT_NE(busy.buffer, first.buffer) << "the GPU has not passed the first one's tick";
    rig.scheduler.Finish();
    const auto reused = rig.pool.Obtain(20 * MiB, MemoryUsage::HostUncached, 0, false);
    EXPECT_EQ(reused.buffer, first.buffer) << "the first of two equal free buffers";
    // A held buffer is not handed out even once its tick has passed.
    const auto held = rig.pool.Obtain(20 * MiB, MemoryUsage::HostUncached, 0, true);
    rig.scheduler.Finish();
    const auto other = rig.pool.Obtain(20 * MiB, MemoryUsage::HostUncached, 0, false);
    EXPECT_NE(other.buffer, held.buffer);
}

TEST(StagingBufferPoolObtain, StreamBuffersServeRoundRobinAndGrowWhenFull) {
    PoolRig rig;
    // Kept as a reference, so the size checks below see the list grow as Obtain adds stream
    // buffers.
    auto& streams = rig.pool.Streams(MemoryUsage::HostUncached);
    const auto a = rig.pool.Obtain(4 * KiB, MemoryUsage::HostUncached, 256, false);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(a.buffer, streams[0].stream.get());
    EXPECT_EQ(a.buffer->SizeBytes(), 16 * MiB);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.mapped, streams[0].stream->MappedSpan().data());
    const auto b = rig.pool.Obtain(100, MemoryUsage::HostUncached, 256, false);
    EXPECT_EQ(b.buffer, a.buffer);
    EXPECT_EQ(b.offset, 4 * KiB);
    EXPECT_EQ(b.mapped, a.mapped + 4 * KiB);
    // The 100 bytes before it end at 4196, which the 256-byte alignment raises to 4352. The 10 MiB
    // from there still fit in the 16 MiB ring.
    const auto c = rig.pool.Obtain(10 * MiB, MemoryUsage::HostUncached, 256, false);
    EXPECT_EQ(c.buffer, a.buffer);
    // 10 MiB more would wrap onto bytes the GPU has not released: a second stream buffer.
    const auto d = rig.pool.Obtain(10 * MiB, MemoryUsage::HostUncached, 256, false);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(d.buffer, streams[1].stream.get());
    EXPECT_EQ(d.offset, 0u);
    // The search starts at the buffer that served last.
    const auto e = rig.pool.Obtain(4 * KiB, MemoryUsage::HostUncached, 256, false);
    EXPECT_EQ(e.buffer, streams[1].stream.get());
    EXPECT_EQ(e.offset, 10 * MiB);
    // The second ring is used up to 10 MiB + 4 KiB and the first slightly further, so each has
    // less than 6 MiB left and neither can take 8 MiB.
    const auto f = rig.pool.Obtain(8 * MiB, MemoryUsage::HostUncached, 256, false);
    ASSERT_EQ(streams.size(), 3u) << "both are full until the GPU passes the tick";
    EXPECT_EQ(f.buffer, streams[2].stream.get());
    // Once it has, the ring that served last wraps and serves again.
    rig.scheduler.Finish();
    // The third ring stands at 8 MiB, and 10 MiB more would pass its end at 16 MiB. With its
    // earlier bytes released, it can restart at offset 0 instead of adding a fourth ring.
    const auto g = rig.pool.Obtain(10 * MiB, MemoryUsage::HostUncached, 256, false);
    EXPECT_EQ(g.buffer, streams[2].stream.get());
    EXPECT_EQ(g.offset, 0u);
    EXPECT_EQ(streams.size(), 3u);
    EXPECT_TRUE(rig.pool.Dedicated(MemoryUsage::HostUncached).empty());
    EXPECT_TRUE(rig.pool.Streams(MemoryUsage::HostCached).empty()) << "classes are apart";
}

} // namespace
