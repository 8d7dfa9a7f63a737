// The draw pipe's publication between a producer (the test thread) and a consumer thread: what a
// publication changes, and that a consumer that announced its sleep is woken exactly once.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/hang_guard.h"
#include "video_core/amdgpu/draw_pipe_publication.h"
#include "video_core/amdgpu/liverpool_fixture.h"

namespace {

using AmdGpu::DrawPipePublication;
using TestSupport::WaitFor;

TEST(DrawPipePublication, NothingNewOnlyResetsTheCount) {
    DrawPipePublication pipe;
    pipe.PublishWrites();
    EXPECT_EQ(pipe.PublishedPosition(), 0u);

    pipe.NoteAppended(48);
    pipe.NoteAppended(16);
    EXPECT_EQ(pipe.UnpublishedCount(), 2u);
    EXPECT_EQ(pipe.PublishedPosition(), 0u) << "appending alone publishes nothing";
    pipe.PublishWrites();
    EXPECT_EQ(pipe.PublishedPosition(), 64u);
    EXPECT_EQ(pipe.UnpublishedCount(), 0u);

    // Counted packets of no bytes: the count resets, the position and the wake word stay.
    pipe.NoteAppended(0);
    const u32 word = pipe.WakeWord();
    pipe.PublishWrites();
    EXPECT_EQ(pipe.UnpublishedCount(), 0u);
    EXPECT_EQ(pipe.PublishedPosition(), 64u);
    EXPECT_EQ(pipe.WakeWord(), word);
}

// A consumer that spins on the published position (its flag clear) sees every publication and
// is never woken through the wake word.
TEST(DrawPipePublication, SpinningConsumerLeavesTheWakeWordAlone) {
    DrawPipePublication pipe;
    constexpr u64 packets = 1000;
    std::atomic<u64> seen{0};
    std::thread consumer{[&] {
        while (seen.load() != packets * 32) {
            seen.store(pipe.PublishedPosition());
        }
    }};
    for (u64 i = 0; i < packets; ++i) {
        pipe.NoteAppended(32);
        pipe.PublishWrites();
    }
    consumer.join();
    EXPECT_EQ(pipe.PublishedPosition(), packets * 32);
    EXPECT_EQ(pipe.WakeWord(), 0u);
}

// A consumer asleep on the wake word: one publication adds exactly 1 and wakes it. Nothing after
// it wakes the consumer again: neither publishing the same position again nor new positions
// published before the woken consumer has run (it may wait a while for a processor, and each
// further wake was a system call on the producer's thread).
TEST(DrawPipePublication, SleepingConsumerIsWokenOnce) {
    for (const u32 later_packets : {0u, 200u}) {
        SCOPED_TRACE(later_packets);
        DrawPipePublication pipe;
        std::atomic<u64> woke_at{~u64{0}};
        std::jthread consumer{
            [&](std::stop_token stop) { woke_at.store(pipe.WaitForPublication(0, stop)); }};
        ASSERT_TRUE(WaitFor([&] { return pipe.ConsumerSleeping(); }));
        const u32 word = pipe.WakeWord();
        pipe.NoteAppended(24);
        pipe.PublishWrites();
        // The wake is given: the flag no longer asks for one, whether or not the consumer has run.
        EXPECT_FALSE(pipe.ConsumerSleeping());
        pipe.PublishWrites();
        for (u32 i = 0; i < later_packets; ++i) {
            pipe.NoteAppended(16);
            pipe.PublishWrites();
        }
        consumer.join();
        EXPECT_GE(woke_at.load(), 24u);
        EXPECT_EQ(pipe.WakeWord(), word + 1);
        EXPECT_FALSE(pipe.ConsumerSleeping());
    }
}

// Many publications against a consumer that sleeps whenever it has caught up: it reaches the
// last position, whatever the interleaving (the lost-wake-up race of the sleep announcement).
TEST(DrawPipePublication, ConsumerThatSleepsWhenCaughtUpReachesTheEnd) {
    DrawPipePublication pipe;
    constexpr u64 packets = 20000;
    std::jthread consumer{[&](std::stop_token stop) {
        u64 seen = 0;
        while (seen != packets * 16 && !stop.stop_requested()) {
            seen = pipe.WaitForPublication(seen, stop);
        }
    }};
    for (u64 i = 0; i < packets; ++i) {
        pipe.NoteAppended(16);
        if (i % 3 != 0) {
            pipe.PublishWrites();
        }
    }
    pipe.PublishWrites();
    const auto joined = std::async(std::launch::async, [&] { consumer.join(); });
    ASSERT_EQ(joined.wait_for(TestSupport::kHangGuard), std::future_status::ready);
}

// Stopping a sleeping consumer: the stop request and a wake release it.
TEST(DrawPipePublication, StopReleasesASleepingConsumer) {
    DrawPipePublication pipe;
    std::atomic<bool> returned{false};
    std::jthread consumer{[&](std::stop_token stop) {
        pipe.WaitForPublication(0, stop);
        returned = true;
    }};
    ASSERT_TRUE(WaitFor([&] { return pipe.ConsumerSleeping(); }));
    consumer.request_stop();
    pipe.WakeConsumer();
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
}

} // namespace
