/*
 * Drives the event queues from two sides: through the calls a game makes, which take a handle, and
 * through the queue object behind that handle, which host code adds to and triggers directly. Most
 * tests follow one path: create a queue, add an event, trigger it, then collect it with a wait or
 * a poll and look at what the queue still holds. Events are matched by ident and filter together,
 * and their flags decide whether a collected event stays, is reset or goes away. The kevent tests
 * send the same steps through one call and read failures from the guest errno instead of the
 * result. Tests that need untouched process state, or that end the process, run their body in a
 * child and judge it by exit code and error output.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "core/libraries/kernel/equeue_test_util.h"
#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/kernel/guest_errno_seam.h"
#include "support/handoff.h"
#include "support/hang_guard.h"

namespace {

using namespace Kernel;
using EqueueTest::NewQueue;
using EqueueTest::Poll;
using EqueueTest::Wait;
using namespace std::chrono_literals;

// Builds a change record or an event template. `data` is left at 0, so a test that needs a Timer
// period sets it afterwards.
GuestEvent Change(u64 ident, EventFilter filter, u16 flags, u32 fflags = 0, u64 udata = 0) {
    return GuestEvent{.ident = ident,
                      .filter = filter,
                      .flags = flags,
                      .fflags = fflags,
                      .data = 0,
                      .udata = udata};
}

// Adds an event the way an event source does and returns the queue.
std::shared_ptr<EventQueue> QueueOf(s64 handle) {
    // The lookup takes an int, so the cast keeps the low half of the 64-bit handle. The shared
    // pointer returned keeps the queue object alive even after its handle is deleted, which the
    // deletion test relies on.
    auto queue = FindEqueue(static_cast<int>(handle));
    // A value-returning function can't use the ASSERT macros, which return void, so a failed
    // lookup is reported here and the null pointer still goes back to the caller.
    EXPECT_NE(queue, nullptr);
    return queue;
}

// Goes straight to the queue object, past the guest calls, so a test can choose filter and flags
// freely. A failed ASSERT leaves this helper only; the calling test runs on.
void AddSourceEvent(s64 handle, u64 ident, EventFilter filter, u16 flags) {
    EqueueEvent event;
    event.event = Change(ident, filter, flags);
    ASSERT_TRUE(AddEqueueEvent(*QueueOf(handle), std::move(event)));
}

// The exact numbers hold only while no other queue has been created in the process, hence the
// fresh child. Both kinds of creation draw from one sequence: 262144 for the first queue, 262145
// for the kqueue, whose name is built from its own handle.
TEST(EventQueueHandles, FirstHandlesOfAProcessAndKqueueNames) {
    TestSupport::FreshProcess fresh;
    // A failed expectation inside the child would not reach the parent's test result, so
    // everything is folded into one flag and returned as the exit code.
    EXPECT_EXIT(
        {
            s64 first = 0;
            const s32 result = sceKernelCreateEqueue(&first, "first");
            const int second = posix_kqueue();
            const auto kqueue = FindEqueue(second);
            const bool ok = result == 0 && first == 262144 && second == 262145 && kqueue &&
                            kqueue->name == "kqueue262145" && FindEqueue(262144)->name == "first";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EventQueueFunctions, CreateChecksItsArguments) {
    // Starts at a value no successful create gives, so the check after the refusals shows that
    // they wrote nothing through the pointer.
    s64 handle = -1;
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "q"), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceKernelCreateEqueue(&handle, nullptr), static_cast<s32>(0x80020016));

    // Gives the baseline for the numbering check: if the refused 33-character name had used up a
    // handle, the next queue would get `before + 2`.
    const s64 before = NewQueue("before");
    // The limit counts characters without the terminating zero: 32 are accepted and 33 are
    // refused.
    const std::string name32(32, 'n');
    const std::string name33(33, 'n');
    EXPECT_EQ(sceKernelCreateEqueue(&handle, name33.c_str()), static_cast<s32>(0x8002003F));
    EXPECT_EQ(handle, -1);
    // The refused name took no handle.
    ASSERT_EQ(sceKernelCreateEqueue(&handle, name32.c_str()), 0);
    EXPECT_EQ(handle, before + 1);
    EXPECT_EQ(FindEqueue(static_cast<int>(handle))->name, name32);
    // The handle travels in 64 bits; only the low 32 are looked at.
    EXPECT_EQ(sceKernelDeleteEqueue(handle | (s64{0x7FFF} << 32)), 0);
    // The delete above, with extra high bits set, already removed this queue, so the plain handle
    // is now unknown.
    EXPECT_EQ(sceKernelDeleteEqueue(handle), static_cast<s32>(0x80020009));
}

// Runs each argument error against one live queue that holds no events, and checks the returned
// count as well as the result.
TEST(EventQueueFunctions, WaitErrorTable) {
    const s64 queue = NewQueue();
    GuestEvent events[4]{};
    // With a zero time-out the last row returns at once instead of blocking on a queue where
    // nothing will trigger.
    u32 zero = 0;
    struct Case {
        s64 queue;
        GuestEvent* events;
        int count;
        s32 result;
        int out_count; // -7: left untouched
    };
    // The rows show two kinds of refusal: an unknown queue or a null event array leaves the count
    // alone, while a capacity of 0 or less sets it to 0, as a wait that finds nothing does.
    const Case cases[] = {
        {0x12345, events, 4, static_cast<s32>(0x80020009), -7},
        {queue, nullptr, 4, static_cast<s32>(0x8002000E), -7},
        {queue, events, 0, static_cast<s32>(0x80020016), 0},
        {queue, events, -3, static_cast<s32>(0x80020016), 0},
        {queue, events, 4, static_cast<s32>(0x8002003C), 0}, // nothing triggered: a poll
    };
    for (const Case& c : cases) {
        // Reset for each row, so that an untouched count can be told from a written 0.
        int out = -7;
        EXPECT_EQ(sceKernelWaitEqueue(c.queue, c.events, c.count, &out, &zero), c.result)
            << c.count;
        EXPECT_EQ(out, c.out_count) << c.count;
    }
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// Takes a level and a clearing user event through add, trigger, collect and delete, then tries
// each call on an event and a queue that don't exist.
TEST(EventQueueFunctions, UserEvents) {
    const s64 queue = NewQueue();
    ASSERT_EQ(EqueueAddUserEvent(queue, 1), 0);
    ASSERT_EQ(EqueueAddClearingUserEvent(queue, -2), 0);
    EXPECT_TRUE(Poll(queue).empty());

    // A level event is returned by every wait once triggered; a clearing one once per trigger.
    ASSERT_EQ(EqueueTriggerUserEvent(queue, 1, 0xAA), 0);
    // The last argument of a trigger comes back as the event's `udata`, not as its `data`, which
    // stays 0 for user events.
    ASSERT_EQ(EqueueTriggerUserEvent(queue, -2, 0xBB), 0);
    auto got = Poll(queue);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ident, 1u);
    EXPECT_EQ(got[0].filter, EventFilter::User);
    // The add flag is not reported back: a level event shows no flags at all, the clearing one
    // just the clear flag.
    EXPECT_EQ(got[0].flags, 0);
    EXPECT_EQ(got[0].udata, 0xAAu);
    EXPECT_EQ(got[0].data, 0);
    // The int ident is widened with its sign.
    EXPECT_EQ(got[1].ident, ~u64{1});
    EXPECT_EQ(got[1].flags, kEventFlagClear);
    EXPECT_EQ(sceKernelGetEventUserData(&got[1]), 0xBBu);
    // Only the level event is left to return. The clearing event was reset when the first poll
    // collected it, and nothing has triggered it since.
    for (int i = 0; i < 3; ++i) {
        got = Poll(queue);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(EqueueGetEventIdent(&got[0]), 1u);
        EXPECT_EQ(EqueueGetEventFilter(&got[0]), -11);
        EXPECT_EQ(EqueueGetEventData(&got[0]), 0);
    }

    // Ident 7 was not added to this queue, so trigger and delete both fail with the code for a
    // missing event, which differs from the one for a missing queue below.
    EXPECT_EQ(EqueueTriggerUserEvent(queue, 7, 0), static_cast<s32>(0x80020002));
    EXPECT_EQ(EqueueDeleteUserEvent(queue, 7), static_cast<s32>(0x80020002));
    EXPECT_EQ(EqueueDeleteUserEvent(queue, 1), 0);
    EXPECT_TRUE(Poll(queue).empty());
    const s64 gone = 0x7654321;
    EXPECT_EQ(EqueueAddUserEvent(gone, 1), static_cast<s32>(0x80020009));
    EXPECT_EQ(EqueueAddClearingUserEvent(gone, 1), static_cast<s32>(0x80020009));
    EXPECT_EQ(EqueueTriggerUserEvent(gone, 1, 0), static_cast<s32>(0x80020009));
    EXPECT_EQ(EqueueDeleteUserEvent(gone, 1), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// Flags and data of collected events, by the way they were stored.
TEST(EventQueueCore, ClearOneShotAndLevelCombinations) {
    // Puts a one-shot event and a Timer in one queue and triggers each twice before collecting, to
    // show how repeated triggers merge: the one-shot keeps the latest data, the Timer a count.
    const s64 handle = NewQueue();
    auto queue = QueueOf(handle);
    // One-shot + clear, triggered twice: returned once, then gone.
    AddSourceEvent(handle, 1, EventFilter::GraphicsCore, kEventFlagAdd | kEventFlagOneShot);
    // A periodic Timer (a minute: only the triggers by hand below count) counts expiries.
    {
        // For a Timer the `data` given to the add is the period in milliseconds; the queue stores
        // it as an interval in nanoseconds, 60'000 becoming 60'000'000'000, and starts `data`
        // again as a counter.
        EqueueEvent timer;
        timer.event = Change(2, EventFilter::Timer, kEventFlagAdd);
        timer.event.data = 60'000; // milliseconds
        ASSERT_TRUE(AddEqueueEvent(*queue, std::move(timer)));
    }
    // Two triggers before a wait leave one pending event: 65 replaces 64, and one entry is
    // returned.
    EXPECT_TRUE(TriggerEqueueEvent(*queue, 1, EventFilter::GraphicsCore, 64));
    EXPECT_TRUE(TriggerEqueueEvent(*queue, 1, EventFilter::GraphicsCore, 65));
    // The data passed here is 0 both times, yet the event reports 2, because a Timer trigger adds
    // one to its count instead of storing the argument.
    EXPECT_TRUE(TriggerEqueueEvent(*queue, 2, EventFilter::Timer, 0));
    EXPECT_TRUE(TriggerEqueueEvent(*queue, 2, EventFilter::Timer, 0));
    // No Timer with ident 3 exists, so the trigger reports that it found nothing to mark.
    EXPECT_FALSE(TriggerEqueueEvent(*queue, 3, EventFilter::Timer, 0));

    auto got = Poll(handle);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ident, 1u);
    EXPECT_EQ(got[0].data, 65);
    // The event was added without the clear flag and still carries it here: adding a one-shot
    // event sets it. The same goes for the Timer below, which was added with the add flag alone.
    EXPECT_EQ(got[0].flags, kEventFlagOneShot | kEventFlagClear);
    EXPECT_EQ(got[1].ident, 2u);
    EXPECT_EQ(got[1].data, 2);
    EXPECT_EQ(got[1].flags, kEventFlagClear);
    EXPECT_TRUE(Poll(handle).empty());
    {
        // The event list is read directly, so the queue's mutex must be held.
        std::scoped_lock guard{queue->mutex};
        ASSERT_EQ(queue->events.size(), 1u); // the one-shot event went, the timer stayed
        EXPECT_EQ(queue->events[0].event.ident, 2u);
        // Collecting the Timer set its count from 2 back to 0, so the next wait reports just the
        // expiries since then.
        EXPECT_EQ(queue->events[0].event.data, 0);
        EXPECT_EQ(queue->events[0].interval, 60'000'000'000);
    }
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
}

// The second add differs from the first in two ways, a missing clear flag and a new `udata`. Only
// the `udata` gets through; flags and pending trigger stay as they were.
TEST(EventQueueCore, AddingAnExistingEventUpdatesOnlyIntervalAndUdata) {
    const s64 handle = NewQueue();
    auto queue = QueueOf(handle);
    AddSourceEvent(handle, 4, EventFilter::User, kEventFlagAdd | kEventFlagClear);
    // Leaves the event pending with `udata` 0x11, which the second add then overwrites with 0x22.
    EXPECT_TRUE(TriggerEqueueEvent(*queue, 4, EventFilter::User, 0x11));
    EqueueEvent again;
    again.event = Change(4, EventFilter::User, kEventFlagAdd, 0, 0x22);
    EXPECT_TRUE(AddEqueueEvent(*queue, std::move(again)));
    auto got = Poll(handle);
    ASSERT_EQ(got.size(), 1u); // still triggered, still clearing
    EXPECT_EQ(got[0].udata, 0x22u);
    EXPECT_EQ(got[0].flags, kEventFlagClear);
    EXPECT_TRUE(Poll(handle).empty());
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
}

TEST(EventQueueCore, CapacityOneReturnsEventsInTheOrderAdded) {
    const s64 handle = NewQueue();
    auto queue = QueueOf(handle);
    AddSourceEvent(handle, 1, EventFilter::User, kEventFlagAdd | kEventFlagClear);
    AddSourceEvent(handle, 2, EventFilter::User, kEventFlagAdd | kEventFlagClear);
    // Triggered in the opposite order to the adds, so that getting ident 1 first can't be
    // explained by trigger order.
    TriggerEqueueEvent(*queue, 2, EventFilter::User, 0);
    TriggerEqueueEvent(*queue, 1, EventFilter::User, 0);
    auto got = Poll(handle, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ident, 1u);
    // Event 1 was reset when it was collected, so event 2 comes up now. It stayed pending although
    // the earlier poll had no room for it.
    got = Poll(handle, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ident, 2u);

    // A level event first in line is returned by every wait of capacity 1.
    const s64 level_handle = NewQueue();
    auto level = QueueOf(level_handle);
    AddSourceEvent(level_handle, 1, EventFilter::User, kEventFlagAdd);
    AddSourceEvent(level_handle, 2, EventFilter::User, kEventFlagAdd | kEventFlagClear);
    TriggerEqueueEvent(*level, 1, EventFilter::User, 0);
    TriggerEqueueEvent(*level, 2, EventFilter::User, 0);
    // Event 1 stays triggered after each poll and fills the single slot again, so event 2 doesn't
    // get its turn even though it is pending.
    for (int i = 0; i < 3; ++i) {
        got = Poll(level_handle, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ident, 1u);
    }
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(level_handle), 0);
}

// Checks how a flip value is packed into the event's `data`: the value's bits from 16 up are kept
// there, and bits 12 to 15 count the triggers since the last collection.
TEST(EventQueueCore, VideoOutTriggerData) {
    const s64 handle = NewQueue();
    auto queue = QueueOf(handle);
    AddSourceEvent(handle, 6, EventFilter::VideoOut, kEventFlagAdd);
    // The low byte has to equal the event's ident, 6, for the data to be taken; 0x1234 is the part
    // expected back from bit 16 up.
    const u64 flip = (u64{0x1234} << 16) + 6;

    // Data 0 and a low byte other than the ident mark the event but leave its data.
    TriggerVideoOutEventsLocked(*queue, 6, 0);
    TriggerVideoOutEventsLocked(*queue, 6, (u64{0x1234} << 16) + 7);
    auto got = Poll(handle);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 0);

    TriggerVideoOutEventsLocked(*queue, 6, flip);
    got = Poll(handle);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(static_cast<u64>(got[0].data) >> 16, 0x1234u);
    EXPECT_EQ((got[0].data >> 12) & 0xF, 1);

    // Collecting restarts the count: after the one trigger reported above, two more give 2, not 3.
    TriggerVideoOutEventsLocked(*queue, 6, flip);
    TriggerVideoOutEventsLocked(*queue, 6, flip);
    got = Poll(handle);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ((got[0].data >> 12) & 0xF, 2);

    // The count has four bits and stops at 15. If it wrapped, 20 triggers would show 4.
    for (int i = 0; i < 20; ++i) {
        TriggerVideoOutEventsLocked(*queue, 6, flip);
    }
    got = Poll(handle);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ((got[0].data >> 12) & 0xF, 15);
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
}

TEST(EventQueueCore, WaitWakesOnTriggerAndTimesOut) {
    const s64 handle = NewQueue();
    ASSERT_EQ(EqueueAddClearingUserEvent(handle, 9), 0);
    // The pause makes it likely that the main thread is already blocked when the trigger comes. If
    // it isn't, the event stays pending and the wait still returns it.
    std::thread trigger{[&] {
        std::this_thread::sleep_for(30ms);
        EqueueTriggerUserEvent(handle, 9, 1);
    }};
    GuestEvent event{};
    int count = 0;
    EXPECT_EQ(sceKernelWaitEqueue(handle, &event, 1, &count, nullptr), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(event.ident, 9u);
    trigger.join();

    const auto start = std::chrono::steady_clock::now();
    // The clearing event was used up by the first wait, so this one has nothing to collect and
    // runs its full 50'000 microseconds.
    EXPECT_TRUE(Wait(handle, 50'000).empty());
    // Checked from below only, since a busy machine may return later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
}

// Deleting a queue while other threads wait on it and trigger it: the waiters return, the
// triggers find nothing, nothing touches freed memory (this test runs under AddressSanitizer).
TEST(EventQueueCore, DeletingAQueueUnderWaitersAndTriggers) {
    const s64 handle = NewQueue();
    // This event is not triggered before the queue goes, so the waiters have nothing to collect
    // and deletion alone can end their unlimited waits.
    ASSERT_EQ(EqueueAddUserEvent(handle, 1), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> returned{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            GuestEvent event{};
            int count = 0;
            const s32 result = sceKernelWaitEqueue(handle, &event, 1, &count, nullptr);
            EXPECT_EQ(result, static_cast<s32>(0x8002003C));
            returned.fetch_add(1);
        });
    }
    // Holds the queue object past the deletion of its handle, so the checks at the end can still
    // call into it.
    auto queue = QueueOf(handle);
    // All three are in their wait before the triggers start and the queue goes.
    EXPECT_TRUE(TestSupport::Eventually([&] {
        // A thread that reached its wait after the deletion would get the unknown-queue code
        // instead of the expected 0x8002003C, so the test goes on only once all three are counted,
        // read under the mutex.
        std::scoped_lock lock{queue->mutex};
        return queue->waiters == 3;
    }));
    // Captures the shared pointer by value, so the thread owns a reference of its own while it
    // keeps triggering across the deletion.
    threads.emplace_back([&, queue] {
        while (!stop.load()) {
            TriggerEqueueEvent(*queue, 2, EventFilter::User, 0); // matches nothing: no wake-up use
        }
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
    // The waiters are joined while the trigger thread is still running; it was added last, so
    // `threads.back()` is the one stopped afterwards.
    for (int i = 0; i < 3; ++i) {
        threads[static_cast<std::size_t>(i)].join();
    }
    stop.store(true);
    threads.back().join();
    EXPECT_EQ(returned.load(), 3);
    // Event 1 was in the queue before the deletion. The object still exists through `queue`, but
    // it finds no event to trigger and takes no new ones.
    EXPECT_FALSE(TriggerEqueueEvent(*queue, 1, EventFilter::User, 0));
    EqueueEvent late;
    late.event = Change(5, EventFilter::User, kEventFlagAdd);
    EXPECT_FALSE(AddEqueueEvent(*queue, std::move(late)));
    EXPECT_EQ(EqueueTriggerUserEvent(handle, 1, 0), static_cast<s32>(0x80020009));
}

// The changes are applied in array order before events are collected, so the second entry finds
// the event the first one added, and the same call returns it.
TEST(Kevent, AddAndTriggerInOneCall) {
    const int queue = posix_kqueue();
    const GuestEvent changes[] = {
        Change(5, EventFilter::User, kEventFlagAdd | kEventFlagClear),
        Change(5, EventFilter::User, 0, kUserEventTrigger, 0xFEED),
    };
    GuestEvent out[2]{};
    const GuestTimespec no_wait{0, 0};
    EXPECT_EQ(posix_kevent(queue, changes, 2, out, 2, &no_wait), 1);
    EXPECT_EQ(out[0].ident, 5u);
    EXPECT_EQ(out[0].udata, 0xFEEDu);
    // The clearing event was reset by the call above, so a call without changes finds nothing and
    // returns 0, which is a success and not an error.
    EXPECT_EQ(posix_kevent(queue, nullptr, 0, out, 2, &no_wait), 0);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// Each row sends its changes in one call and checks result and errno together. The errno values
// match the low byte of the codes the other calls return: 9 for an unknown queue, 2 for a missing
// event.
TEST(Kevent, ErrorsSetTheGuestErrno) {
    const int queue = posix_kqueue();
    s32* guest_errno = GuestErrnoLocation();
    GuestEvent out[1]{};
    struct Case {
        int queue;
        std::vector<GuestEvent> changes;
        s64 nevents;
        int result;
        s32 error; // -1: unchanged
    };
    // 0x3FFFF is one below 262144, the first handle a process gives out, so no queue has it. In
    // the last row the low 32 bits of the count are all zero: cut to 32 bits it would pass as 0,
    // so the sign has to be tested on the full 64 bits.
    const Case cases[] = {
        {0x3FFFF, {}, 0, -1, 9},
        // An unsupported filter (and -8, which has no name) is skipped.
        {queue,
         {Change(1, EventFilter::Read, kEventFlagAdd), Change(1, EventFilter{-8}, kEventFlagAdd)},
         0,
         0,
         -1},
        // The add before the failing delete stays applied.
        {queue,
         {Change(3, EventFilter::User, kEventFlagAdd),
          Change(4, EventFilter::User, kEventFlagDelete)},
         1,
         -1,
         2},
        {queue, {Change(8, EventFilter::User, 0, kUserEventTrigger)}, 0, -1, 2},
        {queue, {}, -1, -1, 22},
        {queue, {}, s64{-1} << 40, -1, 22},
    };
    for (const Case& c : cases) {
        *guest_errno = -1;
        const GuestTimespec no_wait{0, 0};
        EXPECT_EQ(posix_kevent(c.queue, c.changes.data(), static_cast<s64>(c.changes.size()), out,
                               c.nevents, &no_wait),
                  c.result);
        EXPECT_EQ(*guest_errno, c.error);
    }
    EXPECT_EQ(EqueueDeleteUserEvent(queue, 3), 0); // added by the call that failed later
    *guest_errno = 0;
    // One change is announced but the array is null, which gives 14, the low byte of the
    // 0x8002000E that a wait returns for a null event array.
    EXPECT_EQ(posix_kevent(queue, nullptr, 1, out, 0, nullptr), -1);
    EXPECT_EQ(*guest_errno, 14);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// A time-out of 4,295 s computed in 32 bits would wrap to about 33 ms.
TEST(Kevent, LongTimeoutsDoNotWrap) {
    const int queue = posix_kqueue();
    ASSERT_EQ(EqueueAddClearingUserEvent(queue, 1), 0);
    // Triggers long after the 33 ms at which a wrapped time-out would have returned 0: 4,295 s is
    // 4,295,000,000 microseconds, 32,704 more than 2^32.
    std::thread trigger{[&] {
        std::this_thread::sleep_for(300ms);
        EqueueTriggerUserEvent(queue, 1, 0);
    }};
    GuestEvent out[1]{};
    const GuestTimespec long_wait{4295, 0};
    EXPECT_EQ(posix_kevent(queue, nullptr, 0, out, 1, &long_wait), 1);
    trigger.join();

    // Unnormalised nanoseconds count in full; huge seconds saturate.
    const GuestTimespec unnormalised{0, 40'000'000'000};
    // 2^62 seconds don't fit in 64 bits as nanoseconds. An overflow to a negative time would turn
    // the wait into a poll that returns 0 before the trigger.
    const GuestTimespec huge{s64{1} << 62, 999'999'999};
    // One trigger for each of the two waits below. The gap gives the first wait time to collect
    // its event, since a clearing event has to be triggered again before it is returned again.
    std::thread trigger2{[&] {
        std::this_thread::sleep_for(100ms);
        EqueueTriggerUserEvent(queue, 1, 0);
        std::this_thread::sleep_for(100ms);
        EqueueTriggerUserEvent(queue, 1, 0);
    }};
    EXPECT_EQ(posix_kevent(queue, nullptr, 0, out, 1, &unnormalised), 1);
    EXPECT_EQ(posix_kevent(queue, nullptr, 0, out, 1, &huge), 1);
    trigger2.join();
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// Each part of a kevent time-out counts with its sign: {40 s, -39,900 ms} and {-40 s, 40,100 ms}
// are both 100 ms, and {-40 s, 39,500 ms} is negative, so it polls. Reading either part without
// its sign waits 39 s or more, past the hang guard, so a loose upper bound tells them apart.
TEST(Kevent, NegativeTimeoutPartsCountWithTheirSign) {
    const int queue = posix_kqueue();
    GuestEvent out[1]{};
    struct Case {
        GuestTimespec timeout;
        std::chrono::milliseconds at_least;
    };
    // The lower bounds leave 10 ms below the exact 100 ms. The polling row has a bound of 0, so it
    // is the upper bound that tests it.
    const Case cases[] = {
        {{40, -39'900'000'000}, 90ms},
        {{-40, 40'100'000'000}, 90ms},
        {{-40, 39'500'000'000}, 0ms},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // The queue holds no events, so each wait can end only by its time-out, which kevent
        // reports as 0 events.
        EXPECT_EQ(posix_kevent(queue, nullptr, 0, out, 1, &c.timeout), 0);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, c.at_least) << c.timeout.seconds << " " << c.timeout.nanoseconds;
        EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(
            std::chrono::duration_cast<std::chrono::nanoseconds>(waited),
            std::chrono::duration_cast<std::chrono::nanoseconds>(c.at_least)))
            << c.timeout.seconds << " " << c.timeout.nanoseconds;
    }
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// A null event here is a fatal assertion, not an error code: the process ends with exit code 23,
// so the call has to run in a child.
TEST(EventQueueFunctions, NullUserDataEventStops) {
    EXPECT_EXIT(sceKernelGetEventUserData(nullptr), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

// Records one wait that collects an event and one that times out after 5.1 s, longer than the
// five-second window, so the second record prints the report. Entries are labelled queue name,
// filter and ident in hexadecimal; the timed-out wait appears as -99:0.
TEST(EventQueueFunctions, WaitStatisticsReport) {
    TestSupport::FreshProcess fresh;
    // The expected text is matched against the child's error output, so the child first points
    // standard output there. It also sets the environment variable before its first queue call.
    EXPECT_EXIT(
        {
            dup2(2, 1); // the report goes to standard output
            setenv("ZQ_FRAME_STATS", "1", 1);
            s64 handle = 0;
            sceKernelCreateEqueue(&handle, "q");
            EqueueAddClearingUserEvent(handle, 0x40);
            EqueueTriggerUserEvent(handle, 0x40, 0);
            GuestEvent event{};
            int count = 0;
            u32 timeout = 0;
            sceKernelWaitEqueue(handle, &event, 1, &count, &timeout); // q/-11:40
            timeout = 5'100'000;
            sceKernelWaitEqueue(handle, &event, 1, &count, &timeout); // q/-99:0, then the report
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Guest equeue waits \\(ms/s, waits/s\\): q/-11:40=[0-9.]+/[0-9]+ q/-99:0=[0-9.]+/[0-9]+\n");
}

// The reporting window opens when the first wait is recorded: a first wait of over five seconds
// followed at once by a second one makes no report yet.
TEST(EventQueueFunctions, WaitStatisticsWindowOpensAtTheFirstRecord) {
    TestSupport::FreshProcess fresh;
    // Standard output becomes an empty temporary file, and the child succeeds if that file is
    // still empty at the end. The flush before exit matters: a report left in the buffer would
    // otherwise go unnoticed.
    EXPECT_EXIT(
        {
            std::fflush(stdout); // what the test framework printed stays out of the file
            std::FILE* report = std::tmpfile();
            dup2(fileno(report), 1);
            setenv("ZQ_FRAME_STATS", "1", 1);
            s64 handle = 0;
            sceKernelCreateEqueue(&handle, "q");
            GuestEvent event{};
            int count = 0;
            u32 timeout = 5'100'000;
            sceKernelWaitEqueue(handle, &event, 1, &count, &timeout);
            timeout = 0;
            sceKernelWaitEqueue(handle, &event, 1, &count, &timeout);
            std::fflush(stdout);
            std::exit(lseek(1, 0, SEEK_END) == 0 ? 0 : 1); // nothing was reported
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
