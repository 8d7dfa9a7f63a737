/*
 * Tests counting semaphores that are addressed by numeric id. A wait or poll asks for a number of
 * counts and takes them together or not at all; a signal adds counts and wakes a waiter whose need
 * can be met, even if an earlier one must stay blocked. The timeout is passed by pointer in
 * microseconds and is also an output: a granted wait stores the time left, an expired or deleted
 * one stores 0. Tests that need a blocked thread start it through a helper that returns only once
 * the thread sleeps, so the next call meets a real waiter.
 */
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/semaphore.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;
using SyncTest::kInvalid;
using SyncTest::kSrch;
using SyncTest::kTimedOut;
using SyncTest::kHangGuardMicros;
using SyncTest::Stopwatch;


SceKernelSema MakeSema(s32 initial, s32 maximum) {
    SceKernelSema id = 0;
    // EXPECT is used because ASSERT only works in functions that return void. A failed create is
    // recorded, but the calling test carries on.
    EXPECT_EQ(sceKernelCreateSema(&id, "test", 0, initial, maximum, nullptr), 0);
    return id;
}

/// Starts a blocking wait on another thread and returns once it has blocked.
std::thread StartWaiter(SceKernelSema id, s32 need, std::atomic<s32>* result) {
    // 1 marks a wait that has not returned, as it is neither success nor one of the error codes.
    // It is stored before the thread starts so that it cannot overwrite a real result.
    result->store(1);
    // Shared ownership, because the thread has its own copy of the pointer and must not depend on
    // this function's locals.
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    std::thread thread([=] {
        *tid = SyncTest::CurrentTid();
        result->store(sceKernelWaitSema(id, need, nullptr));
    });
    // A sleeping thread is taken to be blocked in the wait, so the caller can signal, cancel or
    // delete straight away.
    EXPECT_TRUE(SyncTest::WaitUntilAsleep(*tid));
    return thread;
}

TEST(SemaphoreTest, CreateChecksItsArguments) {
    SceKernelSema id = 0;
    struct Case {
        SceKernelSema* id;
        const char* name;
        u32 attribute;
        s32 initial;
        s32 maximum;
    };
    // Each row breaks one rule: null id pointer, null name, attribute 3, negative initial count,
    // zero maximum, and an initial count of 2 above a maximum of 1.
    const Case cases[] = {
        {nullptr, "s", 0, 0, 1}, {&id, nullptr, 0, 0, 1}, {&id, "s", 3, 0, 1},
        {&id, "s", 0, -1, 1},    {&id, "s", 0, 0, 0},     {&id, "s", 0, 2, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceKernelCreateSema(c.id, c.name, c.attribute, c.initial, c.maximum, nullptr),
                  kInvalid);
    }
    // Most rows pass the address of id, so this shows that a refused create stores nothing there.
    EXPECT_EQ(id, 0u);

    testing::internal::CaptureStdout();
    ASSERT_EQ(sceKernelCreateSema(&id, "s", 2, 1, 5, nullptr), 0);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "Runtime: semaphore id=" + std::to_string(id) + ", attr=2, initial=1, max=5\n");
    const SceKernelSema next = MakeSema(0, 1);
    EXPECT_GT(next, id); // ids are never reused
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
    EXPECT_EQ(sceKernelDeleteSema(next), 0);
    EXPECT_EQ(sceKernelDeleteSema(next), kSrch);
}

TEST(SemaphoreTest, OptionsStop) {
    SceKernelSema id = 0;
    const int options = 0;
    // The pointer being non-null is what matters; the options value of 0 does not help. The child
    // process must exit with 21.
    EXPECT_EXIT(sceKernelCreateSema(&id, "s", 0, 0, 1, &options), testing::ExitedWithCode(21),
                "STOP: semaphore options are not implemented\n");
}

TEST(SemaphoreTest, PollAndWaitArgumentErrors) {
    const SceKernelSema id = MakeSema(1, 4);
    // A need must lie between 1 and the maximum, here 4. A need of 2 is valid but exceeds the
    // count of 1, so it is busy, and it leaves that 1 for the next poll to take.
    EXPECT_EQ(sceKernelPollSema(id, 0), kInvalid);
    EXPECT_EQ(sceKernelPollSema(id, 5), kInvalid);
    EXPECT_EQ(sceKernelWaitSema(id, -1, nullptr), kInvalid);
    EXPECT_EQ(sceKernelWaitSema(id, 5, nullptr), kInvalid);
    EXPECT_EQ(sceKernelPollSema(id, 2), Code(0x80020010));
    EXPECT_EQ(sceKernelPollSema(id, 1), 0);
    EXPECT_EQ(sceKernelPollSema(id, 1), Code(0x80020010));
    EXPECT_EQ(sceKernelSignalSema(id, 0), kInvalid);
    EXPECT_EQ(sceKernelSignalSema(id, 5), kInvalid);
    EXPECT_EQ(sceKernelCancelSema(id, 5, nullptr), kInvalid);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
    // Unknown ids are looked up before the arguments are checked.
    EXPECT_EQ(sceKernelWaitSema(id, 0, nullptr), kSrch);
    EXPECT_EQ(sceKernelPollSema(id, 0), kSrch);
    EXPECT_EQ(sceKernelSignalSema(id, 0), kSrch);
    EXPECT_EQ(sceKernelCancelSema(id, 9, nullptr), kSrch);
    EXPECT_EQ(sceKernelDeleteSema(0xFFFFFFFFu), kSrch);
}

TEST(SemaphoreTest, SignalAboveMaximumChangesNothing) {
    const SceKernelSema id = MakeSema(2, 3);
    // 2 + 2 = 4 exceeds the maximum of 3, so the whole signal is refused instead of being cut to
    // fit. Adding 1 then gives exactly 3.
    EXPECT_EQ(sceKernelSignalSema(id, 2), kInvalid);
    EXPECT_EQ(sceKernelPollSema(id, 3), Code(0x80020010)); // still 2
    EXPECT_EQ(sceKernelSignalSema(id, 1), 0);
    EXPECT_EQ(sceKernelPollSema(id, 3), 0);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SemaphoreTest, ZeroTimeoutFailsAtOnce) {
    const SceKernelSema id = MakeSema(0, 1);
    // A pointer to 0 means do not wait at all, whereas a null pointer means wait without a limit.
    u32 timeout = 0;
    const u64 timeouts = GetSemaphoreStatistics().timeouts;
    const Stopwatch watch;
    EXPECT_EQ(sceKernelWaitSema(id, 1, &timeout), kTimedOut);
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(watch.Seconds()));
    EXPECT_EQ(GetSemaphoreStatistics().timeouts, timeouts + 1);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SemaphoreTest, TimedWaitExpiresAndStoresZero) {
    const SceKernelSema id = MakeSema(0, 1);
    u32 timeout = 500'000;
    const Stopwatch watch;
    EXPECT_EQ(sceKernelWaitSema(id, 1, &timeout), kTimedOut);
    const double elapsed = watch.Seconds();
    // 500'000 microseconds are 0.5 seconds, with 1 ms of leeway for clock differences.
    EXPECT_GE(elapsed, 0.499);
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(elapsed));
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SemaphoreTest, TraceSwitchAnnouncesBlockingWaits) {
    const SceKernelSema id = MakeSema(1, 4);
    u32 timeout = 1'000;
    setenv("ZQ_TRACE_SEMA", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceKernelWaitSema(id, 3, &timeout), kTimedOut);
    const std::string traced = testing::internal::GetCapturedStderr();
    // Cleared before the second wait, whose silence shows that the switch is looked up again and
    // not remembered from the first.
    unsetenv("ZQ_TRACE_SEMA");
    EXPECT_EQ(traced,
              "Runtime: blocking wait on semaphore " + std::to_string(id) + " (need 3, count 1)\n");
    testing::internal::CaptureStderr();
    // Must be set again, because the expired wait stored 0 and a zero timeout fails at once.
    timeout = 1'000;
    EXPECT_EQ(sceKernelWaitSema(id, 3, &timeout), kTimedOut);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SemaphoreTest, TimedWaitGrantedReportsTimeLeft) {
    const SceKernelSema id = MakeSema(0, 1);
    std::thread signaller([id] {
        // The delay normally lets the wait begin before the signal, so that a real grant with time
        // left is seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sceKernelSignalSema(id, 1), 0);
    });
    u32 timeout = kHangGuardMicros;
    const Stopwatch watch;
    EXPECT_EQ(sceKernelWaitSema(id, 1, &timeout), 0);
    signaller.join();
    // The time left plus the time spent is the timeout (when the grant came before the wait
    // began, nothing was spent and nothing is written).
    const double spent_micros = watch.Seconds() * 1e6;
    EXPECT_LE(timeout, kHangGuardMicros);
    // Allows 1'000 microseconds of slack. After a wait of 50 ms, about 50'000 less than the full
    // timeout should remain.
    EXPECT_GE(timeout + spent_micros, kHangGuardMicros - 1'000);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SemaphoreTest, SignalGrantsLaterSmallerNeedFirst) {
    const SceKernelSema id = MakeSema(0, 10);
    std::atomic<s32> needs_three;
    std::atomic<s32> needs_one;
    // Started first, so the larger need is already waiting when the smaller one arrives.
    std::thread first = StartWaiter(id, 3, &needs_three);
    std::thread second = StartWaiter(id, 1, &needs_one);
    ASSERT_EQ(sceKernelSignalSema(id, 1), 0);
    second.join();
    EXPECT_EQ(needs_one, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(needs_three, 1); // still blocked
    // With the first signal spent on the second thread, the count rises to 2, still short of 3.
    // One more makes 3, which the first thread takes, leaving 0.
    ASSERT_EQ(sceKernelSignalSema(id, 2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(needs_three, 1); // 2 counts are not enough
    ASSERT_EQ(sceKernelSignalSema(id, 1), 0);
    first.join();
    EXPECT_EQ(needs_three, 0);
    EXPECT_EQ(sceKernelPollSema(id, 1), Code(0x80020010)); // every count was handed out
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SemaphoreTest, DeleteAndCancelWakeBlockedWaiters) {
    const SceKernelSema deleted = MakeSema(0, 1);
    std::atomic<s32> result;
    std::thread waiter = StartWaiter(deleted, 1, &result);
    ASSERT_EQ(sceKernelDeleteSema(deleted), 0);
    waiter.join();
    EXPECT_EQ(result, Code(0x8002000D));
    EXPECT_EQ(sceKernelSignalSema(deleted, 1), kSrch);

    const SceKernelSema cancelled = MakeSema(1, 5);
    // The count of 1 is too small for needs of 3 and 4, so both threads block. Reusing result is
    // fine because the earlier waiter was joined and the helper resets it to 1.
    std::thread first = StartWaiter(cancelled, 3, &result);
    std::atomic<s32> other;
    std::thread second = StartWaiter(cancelled, 4, &other);
    s32 woken = -1;
    // The new count of 4 could satisfy either waiter, yet both get the cancel code and none of the
    // count is used up. The poll below can therefore take all 4.
    ASSERT_EQ(sceKernelCancelSema(cancelled, 4, &woken), 0);
    first.join();
    second.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(result, Code(0x80020055));
    EXPECT_EQ(other, Code(0x80020055));
    EXPECT_EQ(sceKernelPollSema(cancelled, 4), 0); // the new count
    // A negative count restores the initial one, here 1. Nobody is waiting now, so the number
    // woken is 0.
    ASSERT_EQ(sceKernelCancelSema(cancelled, -1, &woken), 0);
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(sceKernelPollSema(cancelled, 2), Code(0x80020010)); // back to the initial 1
    EXPECT_EQ(sceKernelPollSema(cancelled, 1), 0);
    EXPECT_EQ(sceKernelDeleteSema(cancelled), 0);
}

TEST(SemaphoreTest, DeleteDuringTimedWaitStoresZeroLeft) {
    const SceKernelSema id = MakeSema(0, 1);
    std::thread deleter([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sceKernelDeleteSema(id), 0);
    });
    u32 timeout = kHangGuardMicros;
    EXPECT_EQ(sceKernelWaitSema(id, 1, &timeout), Code(0x8002000D));
    // Most of the timeout is still unused, but the time left is reported only for a granted wait,
    // so a deleted semaphore gives 0.
    EXPECT_EQ(timeout, 0u);
    deleter.join();
}

} // namespace
} // namespace Libraries::Kernel
