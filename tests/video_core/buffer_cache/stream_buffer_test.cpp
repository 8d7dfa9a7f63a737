// Stream buffers: one table of scripted cases against a fake tick source (waits, wraps, refusals,
// merged commits, non-coherent rounding with the flushes and invalidates the allocator really
// makes), the assertion stops of Copy, and one ring on a real scheduler.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer_fixture.h"
#include "video_core/buffer_cache/stream_buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {
// Plays scripted steps against a ring allocator and compares its write offset, mapped size,
// recorded ranges, waits and memory calls with expected values. Each Case holds Step values built
// by the small helpers, and FollowsItsScript runs them on a fresh ring whose ticks come from a
// FakeTicks object set by hand. Separate tests cover a long lap and Copy with its assertion stops,
// and the last one uses a real scheduler instead of the fake. PrintTo has to stay in VideoCore,
// because GoogleTest finds it by argument-dependent lookup when it prints a Range.
void PrintTo(const StreamBuffer::Range& range, std::ostream* os) {
    *os << "{tick " << range.tick << ", end " << range.end_offset << "}";
}
} // namespace VideoCore

namespace {

using namespace BufferTest;
using VideoCore::MemoryUsage;
using VideoCore::StreamBuffer;
using Range = StreamBuffer::Range;

enum class Op {
    Map,    ///< Map(size, alignment, may wait)
    TryMap, ///< Map(size, alignment, may not wait)
    Commit,
    Flush, ///< FlushRange(size, alignment) as (offset, size)
    Tick,  ///< the scheduler records tick `size` from now on
    Gpu,   ///< the GPU reaches tick `size` (seen on the next refresh)
};

// One action and what must hold after it. The two number fields are reused by kind: Flush(64, 0)
// stores offset 64 in size and 0 in alignment, while Tick and Gpu keep their tick in size.
struct Step {
    Op op;
    u64 size = 0;
    u64 alignment = 0;
    // Expected after Map and TryMap: its result, the write offset and the mapped size.
    bool ok = true;
    // Compared after Map and TryMap even when the call is refused, so a scripted refusal has to
    // give the offset and size the ring is left with.
    u64 offset = 0;
    u64 mapped = 0;
    /// The ticks this step waits for, in order.
    std::vector<u64> waits = {};
};

Step Map(u64 size, u64 alignment, u64 offset, u64 mapped, std::vector<u64> waits = {}) {
    return {Op::Map, size, alignment, true, offset, mapped, std::move(waits)};
}
Step TryMap(u64 size, bool ok, u64 offset, u64 mapped) {
    return {Op::TryMap, size, 0, ok, offset, mapped};
}
Step Commit() {
    return {Op::Commit};
}
Step Flush(u64 offset, u64 size) {
    return {Op::Flush, offset, size};
}
Step Tick(u64 tick) {
    return {Op::Tick, tick};
}
Step Gpu(u64 tick) {
    return {Op::Gpu, tick};
}

struct Case {
    const char* name;
    MemoryUsage usage;
    u64 size;
    bool non_coherent; ///< memory from an allocator that sees no coherent memory type
    std::vector<Step> steps;
    std::vector<Range> lap;          ///< the current lap at the end
    std::vector<MemoryCall> memory;  ///< flushes and invalidates, in order
};

// In the first case three commits fill 1024 bytes with stretches ending at 256, 512 and 1024 for
// ticks 1, 2 and 3. The next 256 bytes wrap to 0 and wait for tick 1 alone; the 300 bytes after
// them end at 556, inside the stretch of tick 3, so ticks 2 and 3 are waited for. The last Map is
// not committed, so the lap ends at 556, not 656.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases{
        {"no wait before the first wrap, then waits in commit order",
         MemoryUsage::HostUncached,
         1024,
         false,
         {Tick(1), Map(256, 0, 0, 256), Commit(), Tick(2), Map(256, 0, 256, 256), Commit(),
          Tick(3), Map(512, 0, 512, 512), Commit(), Tick(4),
          // Wraps: the first stretch of the previous lap is waited for, then two more.
          Map(256, 0, 0, 256, {1}), Commit(), Map(300, 0, 256, 300, {2, 3}), Commit(),
          Map(100, 0, 556, 100)},
         {{4, 556}},
         {}},
        {"a GPU found past a stretch by the refresh is not waited for",
         MemoryUsage::Stream,
         1024,
         false,
         {Tick(1), Map(512, 0, 0, 512), Commit(), Tick(2), Map(512, 0, 512, 512), Commit(),
          Gpu(1), Tick(3), Map(600, 0, 0, 600, {2})},
         {},
         {}},
        {"a Map that may not wait returns false, with its wrap left done",
         MemoryUsage::Stream,
         1024,
         false,
         {Tick(1), Map(600, 0, 0, 600), Commit(), Tick(2), TryMap(600, false, 0, 600),
          TryMap(100, false, 0, 600), Gpu(1), TryMap(100, true, 0, 100), Commit()},
         {{2, 100}},
         {}},
        {"commits in the same tick share one entry",
         MemoryUsage::HostUncached,
         4096,
         false,
         {Tick(5), Map(100, 0, 0, 100), Commit(), Map(100, 0, 100, 100), Commit(),
          Map(100, 0, 200, 100), Commit(), Tick(6), Map(50, 0, 300, 50), Commit()},
         {{5, 300}, {6, 350}},
         {}},
        {"a request as large as the ring wraps to offset 0; one byte more is refused",
         MemoryUsage::Stream,
         1024,
         false,
         {Tick(1), Map(100, 0, 0, 100), Commit(), Tick(2), Map(1024, 0, 0, 1024, {1}), Commit(),
          TryMap(1025, false, 1024, 1024)},
         {{2, 1024}},
         {}},
        {"coherent memory takes the caller's alignment as is",
         MemoryUsage::HostUncached,
         1024,
         false,
         {Map(100, 48, 0, 100), Commit(), Map(10, 48, 144, 10), Commit(), Flush(0, 64)},
         {{1, 154}},
         {}},
        {"non-coherent memory with atom 64: alignment 48 becomes 192, 100 bytes 128",
         MemoryUsage::Stream,
         4096,
         true,
         {Map(100, 48, 0, 128), Commit(), Map(10, 48, 192, 64), Commit(), Map(1, 256, 256, 64),
          Commit(), Map(1, 0, 320, 64), Flush(64, 0), Flush(1024, 64)},
         {{1, 320}},
         {{true, 0, 128}, {true, 192, 64}, {true, 256, 64}, {true, 1024, 64}}},
        {"HostCached invalidates on commit",
         MemoryUsage::HostCached,
         4096,
         true,
         {Map(100, 0, 0, 128), Commit(), Map(64, 0, 128, 64), Commit()},
         {{1, 192}},
         {{false, 0, 128}, {false, 128, 64}}},
    };
    return cases;
}

class StreamBufferCase : public testing::TestWithParam<std::size_t> {};

TEST_P(StreamBufferCase, FollowsItsScript) {
    const Case& c = Cases()[GetParam()];
    SCOPED_TRACE(c.name);
    Vulkan::Instance& instance = SharedInstance();
    std::unique_ptr<VkMemory::Allocator> allocator = MakeSpiedAllocator(c.non_coherent);
    FakeTicks ticks;
    StreamBuffer ring{instance, *allocator, ticks, c.usage, c.size};
    ASSERT_TRUE(ring.IsMapped());
    ASSERT_EQ(ring.IsCoherent(), !c.non_coherent);
    // The non-coherent numbers in the table assume this atom: 100 bytes round up to 128, and the
    // least common multiple of 48 and 64 is 192, so the next Map starts at 192 instead of 128.
    // Another atom size would need other expected values.
    ASSERT_EQ(instance.GetProperties().limits.nonCoherentAtomSize, 64u);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(i);
        // ticks.waits grows over the whole script; its length before the step marks where this
        // step's own waits begin.
        const std::size_t waits_before = ticks.waits.size();
        switch (step.op) {
        case Op::Map:
        case Op::TryMap:
            EXPECT_EQ(ring.Map(step.size, step.alignment, step.op == Op::Map), step.ok);
            EXPECT_EQ(ring.WriteOffset(), step.offset);
            EXPECT_EQ(ring.MappedSize(), step.mapped);
            break;
        case Op::Commit:
            ring.Commit();
            EXPECT_EQ(ring.LastTick(), ticks.current);
            break;
        case Op::Flush:
            ring.FlushRange(step.size, step.alignment);
            break;
        case Op::Tick:
            ticks.current = step.size;
            break;
        case Op::Gpu:
            ticks.device = step.size;
            break;
        }
        const std::vector<u64> waited(ticks.waits.begin() + static_cast<long>(waits_before),
                                      ticks.waits.end());
        EXPECT_EQ(waited, step.waits);
    }
    // A Map without a Commit leaves no entry: the case that ends with a wrapping Map of 600 bytes
    // expects an empty lap.
    EXPECT_EQ(std::vector<Range>(ring.CurrentLap().begin(), ring.CurrentLap().end()), c.lap);
    // The whole list is compared in order, so an extra call fails too: a Flush of size 0 must add
    // none, nor may any step on coherent memory.
    EXPECT_EQ(SpiedDevice::calls, c.memory);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamBufferCase, testing::Range<std::size_t>(0, Cases().size()));

// Each 4-byte commit gets its own tick, which keeps entries from merging, and 600 of them take
// 2400 of the 4096 bytes, so the ring does not wrap and no Map needs to wait.
TEST(StreamBuffer, LapVectorsGrowBy256Entries) {
    FakeTicks ticks;
    StreamBuffer ring{SharedInstance(), *SharedInstance().GetAllocator(), ticks,
                      MemoryUsage::HostUncached, 4096};
    for (u64 i = 0; i < 600; ++i) {
        ticks.current = i + 1;
        ASSERT_TRUE(ring.Map(4, 0, false));
        ring.Commit();
    }
    ASSERT_EQ(ring.CurrentLap().size(), 600u);
    EXPECT_EQ(ring.CurrentLap()[599], (Range{600, 2400}));
    // The first entry past the 256th: tick 257, ending at 257 * 4 = 1028.
    EXPECT_EQ(ring.CurrentLap()[256], (Range{257, 1028}));
}

// The first 5 bytes end at offset 5, alignment 16 moves the second copy up to 16, and that one
// ends at 21.
TEST(StreamBuffer, CopyWritesAtTheReservedOffset) {
    FakeTicks ticks;
    StreamBuffer ring{SharedInstance(), *SharedInstance().GetAllocator(), ticks,
                      MemoryUsage::Stream, 256};
    const std::vector<u8> bytes{1, 2, 3, 4, 5};
    EXPECT_EQ(ring.Copy(bytes.data(), bytes.size(), 0), 0u);
    EXPECT_EQ(ring.Copy(bytes.data(), bytes.size(), 16), 16u);
    EXPECT_EQ(std::vector<u8>(ring.MappedSpan().begin() + 16, ring.MappedSpan().begin() + 21),
              bytes);
    EXPECT_EQ(ring.WriteOffset(), 21u);
}

void CopyInto(MemoryUsage usage, u64 size) {
    FakeTicks ticks;
    StreamBuffer ring{SharedInstance(), *SharedInstance().GetAllocator(), ticks, usage, 1024};
    const std::vector<u8> bytes(size);
    ring.Copy(bytes.data(), size, 0);
}

TEST(StreamBufferDeathTest, CopyLargerThanTheRingOrIntoAnUnmappedOneStops) {
    // The threadsafe style starts the test binary anew for each death statement instead of
    // carrying on from a bare fork, which would copy only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 1025 is 0x401, one byte more than the ring holds. The 16 bytes of the second check would
    // fit, so there it is the unmapped DeviceLocal memory that stops the copy.
    EXPECT_EXIT(CopyInto(MemoryUsage::Stream, 1025), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to copy 0x401 bytes");
    EXPECT_EXIT(CopyInto(MemoryUsage::DeviceLocal, 16), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to copy 0x10 bytes");
}

// The copy fills all 4096 bytes under a tick still being recorded, so any further Map has to wrap
// onto a stretch the GPU has not finished.
TEST(StreamBuffer, WaitsThroughARealScheduler) {
    Vulkan::Instance& instance = SharedInstance();
    Vulkan::Scheduler scheduler{instance, true};
    {
        StreamBuffer ring{instance, scheduler, MemoryUsage::Stream, 4096};
        const std::vector<u8> bytes(4096, 0x11);
        ring.Copy(bytes.data(), bytes.size(), 0);
        const u64 tick = ring.LastTick();
        EXPECT_EQ(tick, scheduler.CurrentTick());
        // Not yet submitted: the GPU cannot have passed it.
        EXPECT_FALSE(ring.Map(1024, 0, false));
        EXPECT_TRUE(ring.HasWrapped());
        EXPECT_TRUE(ring.Map(1024, 0, true)); // submits and waits
        EXPECT_GE(scheduler.GetMasterSemaphore().KnownGpuTick(), tick);
        // Waiting for a tick that was still being recorded forces a submission, which moves the
        // scheduler on to a later tick.
        EXPECT_GT(scheduler.CurrentTick(), tick);
    }
    scheduler.Finish();
}

} // namespace
