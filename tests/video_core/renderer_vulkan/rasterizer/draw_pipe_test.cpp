// The draw pipe's ring between the test thread (producer) and the record thread: laps of mixed
// packet sizes run once each and in order, the packet size limit, batching and the consumer's
// sleep, the entry check's counting and its sleep on a long wait, and teardown running what is
// queued.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/handoff.h"
#include "support/scoped_env.h"
#include "video_core/copy_pool.h"
#include "video_core/renderer_vulkan/rasterizer/draw_pipe.h"

namespace {

using Vulkan::DrawPipe;
using Vulkan::DrawPipeOptions;

using TestSupport::Eventually;
using TestSupport::ScopedEnv;

/// What the record thread saw: each packet's sequence number, and the first damaged packet.
struct Seen {
    std::vector<u64> sequence;
    u64 bad_packets = 0;
    std::atomic<u64> count{0};
    bool on_record_thread = true;
    /// When set, the packet of each sequence number is held on the record thread until this
    /// holds for it.
    std::function<bool(u64 sequence)> hold;
};

/// Body: u32 kind, u32 fill byte count, u64 sequence, then fill bytes equal to the sequence's low
/// byte.
void CheckPacket(void* user, const u8* body, u32 length) {
    Seen& seen = *static_cast<Seen*>(user);
    u32 fill = 0;
    u64 sequence = 0;
    std::memcpy(&fill, body + 4, 4);
    std::memcpy(&sequence, body + 8, 8);
    bool good = length == 16 + fill;
    for (u32 i = 0; good && i < fill; ++i) {
        good = body[16 + i] == static_cast<u8>(sequence);
    }
    seen.bad_packets += good ? 0 : 1;
    seen.on_record_thread = seen.on_record_thread && Vulkan::IsDrawPipeRecordThread();
    seen.sequence.push_back(sequence);
    if (seen.hold) {
        EXPECT_TRUE(Eventually([&] { return seen.hold(sequence); })) << "packet " << sequence;
    }
    seen.count.fetch_add(1, std::memory_order_release);
}

/// Queues one packet of `fill` pattern bytes.
void Enqueue(DrawPipe& pipe, u64 sequence, u32 fill) {
    const u32 reserved = (DrawPipe::HeaderBytes + 16 + fill + 63) / 64 * 64;
    u8* packet = pipe.Begin(reserved);
    const u32 kind = 0;
    std::memcpy(packet + 8, &kind, 4);
    std::memcpy(packet + 12, &fill, 4);
    std::memcpy(packet + 16, &sequence, 8);
    std::memset(packet + 24, static_cast<u8>(sequence), fill);
    pipe.Commit(packet + 24 + fill);
}

TEST(DrawPipe, LapsOfMixedSizesRunEachPacketOnceInOrder) {
    Seen seen;
    std::mt19937 random{1234};
    // Mostly small packets, some large ones, a few near the 4 MiB limit: ends of laps fall at
    // varied offsets.
    std::uniform_int_distribution<u32> choice{0, 99};
    std::uniform_int_distribution<u32> small{0, 2000};
    std::uniform_int_distribution<u32> large{0, 600000};
    std::uniform_int_distribution<u32> huge{3000000, DrawPipe::MaxPacketBytes - 64};
    u64 packets = 0;
    {
        DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{4, 20}};
        while (pipe.WritePosition() < 11 * DrawPipe::RingBytes) {
            const u32 pick = choice(random);
            const u32 fill = pick < 80 ? small(random) : pick < 97 ? large(random) : huge(random);
            Enqueue(pipe, packets++, fill);
            if (packets % 997 == 0) {
                pipe.Drain(300, __LINE__, "test");
                EXPECT_EQ(pipe.ConsumedPosition(), pipe.WritePosition());
            }
        }
        pipe.Drain(0, __LINE__, "test");
        EXPECT_EQ(pipe.ConsumedPosition(), pipe.WritePosition());
        EXPECT_EQ(pipe.PacketsEnqueued(), packets);
    }
    EXPECT_EQ(seen.bad_packets, 0u);
    EXPECT_TRUE(seen.on_record_thread);
    ASSERT_EQ(seen.sequence.size(), packets);
    for (u64 i = 0; i < packets; ++i) {
        ASSERT_EQ(seen.sequence[i], i);
    }
    EXPECT_FALSE(Vulkan::IsDrawPipeRecordThread());
}

TEST(DrawPipe, APacketOfFourMebibytesFits) {
    Seen seen;
    DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{16, 0}};
    // Four maximal packets fill the ring exactly; the fifth starts the next lap.
    for (u64 i = 0; i < 5; ++i) {
        Enqueue(pipe, i, DrawPipe::MaxPacketBytes - 64);
    }
    pipe.Drain(0, __LINE__, "test");
    EXPECT_EQ(seen.sequence.size(), 5u);
    EXPECT_EQ(seen.bad_packets, 0u);
    EXPECT_EQ(pipe.WritePosition(), 5 * u64{DrawPipe::MaxPacketBytes});
}

void BeginTooLarge() {
    Seen seen;
    DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{16, 0}};
    pipe.Begin(DrawPipe::MaxPacketBytes + 64);
}

TEST(DrawPipeDeathTest, ALargerPacketStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        BeginTooLarge(), ::testing::ExitedWithCode(23),
        ::testing::AllOf(::testing::HasSubstr("Assertion Failed!"), ::testing::HasSubstr("Begin")));
}

TEST(DrawPipe, EnvironmentSettings) {
    struct Case {
        const char* setting;
        u32 batch;
        u32 spin_4_cpus;
        u32 spin_12_cpus;
        u32 verify;
    };
    const Case cases[] = {
        {nullptr, 16, 50, 200, 0}, {"", 1, 0, 0, 0},             {"x", 1, 0, 0, 0},
        {"0", 1, 0, 0, 0},         {"-3", 1, 0, 0, 0},          {"-1", 1, 0, 0, 0},
        {"1", 1, 1, 1, 1},         {"300", 300, 300, 300, 300}, {"7us", 7, 7, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting == nullptr ? "unset" : c.setting);
        ScopedEnv batch{"ZQ_PIPE_BATCH", c.setting};
        ScopedEnv spin{"ZQ_PIPE_SPIN_US", c.setting};
        ScopedEnv verify{"ZQ_PIPE_VERIFY", c.setting};
        EXPECT_EQ(Vulkan::PipeBatchSize(), c.batch);
        EXPECT_EQ(Vulkan::PipeSpinMicros(4), c.spin_4_cpus);
        EXPECT_EQ(Vulkan::PipeSpinMicros(12), c.spin_12_cpus);
        EXPECT_EQ(Vulkan::PipeVerifyInterval(), c.verify);
    }
}

// A batch of 1 publishes every packet at its commit; a batch of 3 publishes the third.
TEST(DrawPipe, BatchesArePublishedWhenFull) {
    Seen seen;
    {
        ScopedEnv zero{"ZQ_PIPE_BATCH", "0"};
        DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{Vulkan::PipeBatchSize(), 0}};
        Enqueue(pipe, 0, 10);
        EXPECT_EQ(pipe.PublishedPosition(), pipe.WritePosition());
        EXPECT_TRUE(Eventually([&] { return seen.count.load(std::memory_order_acquire) == 1; }));
    }
    seen.sequence.clear();
    DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{3, 0}};
    Enqueue(pipe, 0, 10);
    Enqueue(pipe, 1, 10);
    EXPECT_EQ(pipe.PublishedPosition(), 0u);
    Enqueue(pipe, 2, 10);
    EXPECT_EQ(pipe.PublishedPosition(), pipe.WritePosition());
    pipe.Drain(0, __LINE__, "test");
    EXPECT_EQ(seen.sequence, (std::vector<u64>{0, 1, 2}));
}

// With no spin time the record thread goes to sleep at its first clock check, and a publication
// wakes it.
TEST(DrawPipe, ARecordThreadWithoutSpinTimeSleepsAndIsWoken) {
    Seen seen;
    ScopedEnv negative{"ZQ_PIPE_SPIN_US", "-5"};
    DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{16, Vulkan::PipeSpinMicros(4)}};
    for (u64 round = 0; round < 3; ++round) {
        ASSERT_TRUE(Eventually([&] { return pipe.ConsumerSleeping(); }));
        Enqueue(pipe, round, 100);
        pipe.PublishWrites();
        ASSERT_TRUE(
            Eventually([&] { return seen.count.load(std::memory_order_acquire) == round + 1; }));
    }
    pipe.Drain(0, __LINE__, "test");
    EXPECT_EQ(seen.sequence, (std::vector<u64>{0, 1, 2}));
}

TEST(DrawPipe, TheEntryCheckCountsOnlyWaits) {
    Seen seen;
    DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{16, 0}};
    pipe.Drain(5, __LINE__, "test");
    EXPECT_EQ(pipe.WaitedDrains(), 0u) << "an empty pipe counts nothing";
    EXPECT_EQ(pipe.DrainCount(5), 0u);
    EXPECT_EQ(pipe.StageAWaitTicks(), 0u);

    // Packet n stays on the record thread until the (n + 1)th check has counted its wait, so each
    // check finds its packet queued.
    seen.hold = [&pipe](u64 sequence) { return pipe.WaitedDrains() > sequence; };
    Enqueue(pipe, 0, 10);
    pipe.Drain(300, __LINE__, "test");
    EXPECT_EQ(pipe.DrainCount(DrawPipe::RasterizerSlot), 1u) << "slot 300 counts as 261";
    Enqueue(pipe, 1, 10);
    pipe.Drain(0x3C, __LINE__, "test");
    EXPECT_EQ(pipe.DrainCount(0x3C), 1u);
    EXPECT_EQ(pipe.WaitedDrains(), 2u);
    EXPECT_GT(pipe.DrainTicks(0x3C), 0u);
    EXPECT_EQ(DrawPipe::SlotLabel(256), "ConstRam");
    EXPECT_EQ(DrawPipe::SlotLabel(261), "rasterizer");
    EXPECT_EQ(DrawPipe::SlotLabel(0x3C), "WaitRegMem");
}

// The statistics' busy share: with packet timing on, the ticks of a packet that takes a while
// are counted; without it (no report reads them) the record thread leaves the counter alone.
TEST(DrawPipe, PacketsAreTimedOnlyForTheStatistics) {
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed" : "not timed");
        Seen seen;
        seen.hold = [start = std::chrono::steady_clock::now()](u64) {
            return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds{2};
        };
        DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{1, 0, timed}};
        Enqueue(pipe, 0, 8);
        pipe.Drain(0, __LINE__, "test");
        EXPECT_EQ(seen.count.load(), 1u);
        if (timed) {
            EXPECT_GT(pipe.StageBBusyTicks(), 0u);
        } else {
            EXPECT_EQ(pipe.StageBBusyTicks(), 0u);
        }
    }
}

// A drain whose packets take long stops spinning and sleeps; the record thread wakes it once it
// has run the last packet the drain waits for (a lost wake leaves the drain asleep for ever).
TEST(DrawPipe, AnEntryCheckThatWaitsLongSleepsUntilTheRecordThreadCatchesUp) {
    Seen seen;
    DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{16, 0}};
    for (u64 round = 0; round < 3; ++round) {
        const u64 last = round * 8 + 7;
        // The packets before the last run at once; the last waits until the drain sleeps.
        seen.hold = [&pipe, last](u64 sequence) {
            return sequence < last || pipe.DrainSleeping();
        };
        for (u64 i = round * 8; i <= last; ++i) {
            Enqueue(pipe, i, 8);
        }
        pipe.Drain(0, __LINE__, "test");
        EXPECT_EQ(seen.count.load(), last + 1) << "round " << round;
        EXPECT_EQ(pipe.ConsumedPosition(), pipe.WritePosition());
        EXPECT_FALSE(pipe.DrainSleeping());
    }
    EXPECT_EQ(pipe.WaitedDrains(), 3u);
    EXPECT_EQ(seen.bad_packets, 0u);
}

TEST(DrawPipe, TeardownRunsEverythingQueued) {
    Seen seen;
    {
        DrawPipe pipe{&CheckPacket, &seen, DrawPipeOptions{1000, 0}};
        // Nothing runs before the teardown has found the packets queued and waits for them.
        seen.hold = [&pipe](u64) { return pipe.WaitedDrains() != 0; };
        for (u64 i = 0; i < 40; ++i) {
            Enqueue(pipe, i, static_cast<u32>(i * 31));
        }
    }
    ASSERT_EQ(seen.sequence.size(), 40u);
    for (u64 i = 0; i < 40; ++i) {
        EXPECT_EQ(seen.sequence[i], i);
    }
    EXPECT_EQ(seen.bad_packets, 0u);
}

/// A packet that batches small guest copies on the record thread, as the rasterizer's buffer
/// uploads do when no Vulkan record thread takes them.
struct Copies {
    ZqCopy::Pool* pool;
    std::atomic<u64> done{0};
};

void CountCopy(ZqCopy::Item& item) {
    reinterpret_cast<std::atomic<u64>*>(item.destination)->fetch_add(1);
}

void BatchTwoCopies(void* user, const u8*, u32) {
    Copies& copies = *static_cast<Copies*>(user);
    ZqCopy::Item item{};
    item.copy = &CountCopy;
    item.destination = reinterpret_cast<u8*>(&copies.done);
    item.size = 64;
    copies.pool->BatchCopy(item);
    copies.pool->BatchCopy(item);
}

// Once a drain has seen the packets executed, the copies they batched are the pool's: a fence
// written then waits for them by draining the pool (as waiting for host copies does) and cannot
// overtake them.
TEST(DrawPipe, CopiesBatchedByExecutedPacketsAreThePoolsAfterADrain) {
    ZqCopy::Pool pool{2};
    Copies copies{&pool};
    {
        DrawPipe pipe{&BatchTwoCopies, &copies, DrawPipeOptions{4, 0}};
        for (u64 round = 1; round <= 5; ++round) {
            for (u64 i = 0; i < 3; ++i) {
                Enqueue(pipe, i, 0);
            }
            pipe.Drain(0, __LINE__, "test");
            pool.Drain();
            EXPECT_EQ(copies.done.load(), 6 * round) << "round " << round;
        }
    }
}

} // namespace
