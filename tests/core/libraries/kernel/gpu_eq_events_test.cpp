/*
 * Tests how GPU interrupts reach guest event queues. Each delivery test registers an identifier
 * with sceGnmAddEqEvent, raises an interrupt through the process-wide IrqController and checks
 * what the queue hands back, either to a thread already blocked in a wait or to a later poll.
 * Identifier 64 answers to GfxEop and 0 to Compute0RelMem, and the identifier also comes back as
 * the event's data. Because the controller outlives a single test, handlers are normally deleted
 * before their queue; the exceptions are the test about a leftover handler and the stops, which
 * run in child processes.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue_test_util.h"
#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/kernel/gpu_eq_events.h"
#include "core/platform.h"

namespace {

using namespace Kernel;
using namespace Libraries::GnmDriver;
using EqueueTest::NewQueue;
using EqueueTest::Poll;
using Platform::InterruptId;
using Platform::IrqController;
using namespace std::chrono_literals;

void Signal(InterruptId id) {
    IrqController::Instance().Signal(id);
}

// A game thread blocked in a wait without a time-out; the future holds what it returned.
std::future<std::vector<GuestEvent>> WaitInThread(s64 queue) {
    // The async policy forces a real thread; a deferred task would not start until get() and
    // wait_for would never report a time-out. The future's destructor also waits for that thread,
    // so the queue must receive an event before the future goes out of scope.
    return std::async(std::launch::async, [queue] {
        // Four slots leave room for unexpected extra events, which then show up in the size the
        // tests compare with 1.
        std::vector<GuestEvent> events(4);
        int count = 0;
        const s32 result = sceKernelWaitEqueue(queue, events.data(), 4, &count, nullptr);
        EXPECT_EQ(result, 0);
        events.resize(static_cast<std::size_t>(count));
        return events;
    });
}

TEST(GpuEqEvents, EndOfPipeWakesTheWaiterWithItsNumber) {
    const s64 queue = NewQueue("gfx");
    int user = 0;
    ASSERT_EQ(sceGnmAddEqEvent(queue, 64, &user), 0);
    auto waiter = WaitInThread(queue);
    // The time-out shows that the thread is really blocked and that adding the event does not
    // trigger it by itself.
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    Signal(InterruptId::GfxEop);
    ASSERT_EQ(waiter.wait_for(TestSupport::kHangGuard), std::future_status::ready);
    const auto got = waiter.get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ident, 64u);
    EXPECT_EQ(got[0].filter, EventFilter::GraphicsCore);
    EXPECT_EQ(got[0].data, 64);
    EXPECT_EQ(got[0].udata, reinterpret_cast<u64>(&user));
    EXPECT_EQ(sceGnmGetEqEventType(&got[0]), 64u);
    EXPECT_EQ(sceGnmDeleteEqEvent(queue, 64), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

TEST(GpuEqEvents, TwoQueuesWakeOnOneSignalAndGpuIdleTriggersNeither) {
    const s64 a = NewQueue("a");
    const s64 b = NewQueue("b");
    for (const s64 queue : {a, b}) {
        ASSERT_EQ(sceGnmAddEqEvent(queue, 64, nullptr), 0);
        ASSERT_EQ(sceGnmAddEqEvent(queue, 9, nullptr), 0);
    }
    // Polled before the waiters start, so a stray event from GpuIdle would be seen here and could
    // not end their waits early.
    Signal(InterruptId::GpuIdle);
    EXPECT_TRUE(Poll(a).empty());
    EXPECT_TRUE(Poll(b).empty());

    auto wait_a = WaitInThread(a);
    auto wait_b = WaitInThread(b);
    // Gives both threads time to block. The result does not hinge on it, since an event triggered
    // before a wait is still returned by it.
    std::this_thread::sleep_for(10ms);
    Signal(InterruptId::GfxEop);
    ASSERT_EQ(wait_a.wait_for(TestSupport::kHangGuard), std::future_status::ready);
    ASSERT_EQ(wait_b.wait_for(TestSupport::kHangGuard), std::future_status::ready);
    for (auto* future : {&wait_a, &wait_b}) {
        const auto got = future->get();
        // Exactly one event: identifier 9 is registered on the same queue but stays quiet on
        // GfxEop.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ident, 64u);
        EXPECT_EQ(got[0].data, 64);
    }
    for (const s64 queue : {a, b}) {
        EXPECT_EQ(sceGnmDeleteEqEvent(queue, 64), 0);
        EXPECT_EQ(sceGnmDeleteEqEvent(queue, 9), 0);
        EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
    }
}

TEST(GpuEqEvents, ComputeAndEndOfPipeOnOneQueue) {
    const s64 queue = NewQueue();
    ASSERT_EQ(sceGnmAddEqEvent(queue, 0, nullptr), 0);
    ASSERT_EQ(sceGnmAddEqEvent(queue, 64, nullptr), 0);
    Signal(InterruptId::Compute0RelMem);
    auto got = Poll(queue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ident, 0u);

    // Three signals before the wait: returned once.
    Signal(InterruptId::GfxEop);
    // GfxEop fires first, yet identifier 0 is expected first below, so the results do not follow
    // the order of the signals. The three GfxEop signals merge into one event.
    Signal(InterruptId::Compute0RelMem);
    Signal(InterruptId::GfxEop);
    Signal(InterruptId::GfxEop);
    got = Poll(queue);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ident, 0u);
    EXPECT_EQ(got[0].data, 0);
    EXPECT_EQ(got[1].ident, 64u);
    EXPECT_EQ(got[1].data, 64);
    // Reading an event clears it, so a second poll finds nothing until the next signal.
    EXPECT_TRUE(Poll(queue).empty());

    // After the delete, signals leave the queue alone; adding again works.
    EXPECT_EQ(sceGnmDeleteEqEvent(queue, 64), 0);
    Signal(InterruptId::GfxEop);
    EXPECT_TRUE(Poll(queue).empty());
    EXPECT_EQ(sceGnmDeleteEqEvent(queue, 64), 0); // nothing there: still 0
    ASSERT_EQ(sceGnmAddEqEvent(queue, 64, nullptr), 0);
    Signal(InterruptId::GfxEop);
    EXPECT_EQ(Poll(queue).size(), 1u);
    EXPECT_EQ(sceGnmDeleteEqEvent(queue, 64), 0);
    EXPECT_EQ(sceGnmDeleteEqEvent(queue, 0), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

TEST(GpuEqEvents, UnknownQueue) {
    // The literal is unsigned and does not fit a positive s32, so the cast gives the negative
    // value the function returns.
    EXPECT_EQ(sceGnmAddEqEvent(0x3FFFF, 64, nullptr), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceGnmDeleteEqEvent(0x3FFFF, 64), static_cast<s32>(0x80020009));
}

// A queue deleted with its handler still installed: signals do not touch it, and a later queue
// can watch the same interrupt.
TEST(GpuEqEvents, DeletedQueueWithItsHandlerInstalled) {
    const s64 old_queue = NewQueue();
    ASSERT_EQ(sceGnmAddEqEvent(old_queue, 64, nullptr), 0);
    ASSERT_EQ(sceKernelDeleteEqueue(old_queue), 0);
    Signal(InterruptId::GfxEop);
    const s64 queue = NewQueue();
    // This add succeeds although the old queue's handler was never deleted, whereas a second add
    // on the same live queue stops the process, as the Stops test shows.
    ASSERT_EQ(sceGnmAddEqEvent(queue, 64, nullptr), 0);
    Signal(InterruptId::GfxEop);
    EXPECT_EQ(Poll(queue).size(), 1u);
    EXPECT_EQ(sceGnmDeleteEqEvent(queue, 64), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// Each statement runs in a child process that must exit with code 23 and print the message, so the
// queues and handlers made there never reach the other tests.
TEST(GpuEqEvents, Stops) {
    EXPECT_EXIT(
        {
            const s64 queue = NewQueue();
            sceGnmAddEqEvent(queue, 64, nullptr);
            sceGnmAddEqEvent(queue, 64, nullptr);
        },
        ::testing::ExitedWithCode(23), "The handler is already registered!");
    EXPECT_EXIT(sceGnmDeleteEqEvent(NewQueue(), 65), ::testing::ExitedWithCode(23),
                "Invalid IRQ number");
    // Cut to 32 bits this identifier would be 64 and pass, so the stop proves that the whole
    // 64-bit value is checked.
    EXPECT_EXIT(sceGnmAddEqEvent(NewQueue(), (u64{1} << 32) + 64, nullptr),
                ::testing::ExitedWithCode(23), "Invalid IRQ number");
    // The handler is called directly, without the controller: one made for 64 must reject an
    // interrupt other than its own.
    EXPECT_EXIT(MakeEqEventHandler(64, {})(InterruptId::GfxFlip), ::testing::ExitedWithCode(23),
                "An unexpected IRQ occured");
}

} // namespace
