/*
 * Tests the guest reader-writer lock, whose handle is a word: 0 means not used yet, 1 means
 * destroyed, and larger values refer to a node made by init or the first lock. Holds belong to
 * threads, so a thread's own repeated requests and unlocks without a hold give errors instead of
 * blocking or releasing someone else's hold. Requests that must really wait are therefore made
 * from a second thread. Atomics order the threads where a step depends on the other side having
 * the lock.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/rwlock.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;
using SyncTest::kBusy;
using SyncTest::kDeadlock;
using SyncTest::kInvalid;
using SyncTest::Stopwatch;


TEST(RwlockTest, RecursiveRequestsOfTheHolderAreRefused) {
    ScePthreadRwlock lock = 0;
    ASSERT_EQ(scePthreadRwlockRdlock(&lock), 0); // creates the node
    EXPECT_GT(lock, 1u);
    // A reader asking for the write lock would wait for its own read hold. Blocking forms report
    // this as a deadlock, while the try form only says busy.
    EXPECT_EQ(scePthreadRwlockWrlock(&lock), kDeadlock);
    EXPECT_EQ(scePthreadRwlockTrywrlock(&lock), kBusy);
    // The null deadline does not matter here, because the deadlock is found before the deadline is
    // looked at.
    EXPECT_EQ(scePthreadRwlockTimedwrlock(&lock, nullptr), kDeadlock);
    EXPECT_EQ(pthread_rwlock_wrlock(&lock), 11);
    // Further read holds are fine and each needs its own unlock.
    EXPECT_EQ(scePthreadRwlockRdlock(&lock), 0);
    EXPECT_EQ(scePthreadRwlockTryrdlock(&lock), 0);
    // Three read requests succeeded, so three unlocks succeed and the fourth has nothing to
    // release. The refused write requests added no hold.
    EXPECT_EQ(scePthreadRwlockUnlock(&lock), 0);
    EXPECT_EQ(scePthreadRwlockUnlock(&lock), 0);
    EXPECT_EQ(scePthreadRwlockUnlock(&lock), 0);
    EXPECT_EQ(scePthreadRwlockUnlock(&lock), Code(0x80020001));

    ASSERT_EQ(scePthreadRwlockWrlock(&lock), 0);
    EXPECT_EQ(scePthreadRwlockRdlock(&lock), kDeadlock);
    EXPECT_EQ(scePthreadRwlockWrlock(&lock), kDeadlock);
    EXPECT_EQ(scePthreadRwlockTryrdlock(&lock), kBusy);
    EXPECT_EQ(scePthreadRwlockTrywrlock(&lock), kBusy);
    EXPECT_EQ(pthread_rwlock_tryrdlock(&lock), 16);
    // None of the refused requests above counted as a hold, so one unlock frees the lock for the
    // destroy.
    EXPECT_EQ(scePthreadRwlockUnlock(&lock), 0);
    EXPECT_EQ(scePthreadRwlockDestroy(&lock), 0);
}

TEST(RwlockTest, UnlockWithoutAHoldIsEperm) {
    ScePthreadRwlock lock = 0;
    ASSERT_EQ(pthread_rwlock_init(&lock, nullptr), 0);
    EXPECT_EQ(pthread_rwlock_unlock(&lock), 1);
    ASSERT_EQ(pthread_rwlock_rdlock(&lock), 0);
    s32 other = 0;
    // The lock is held at this moment, but by the main thread. The error shows that holds are
    // checked per thread and not just as a total.
    std::thread([&] { other = pthread_rwlock_unlock(&lock); }).join();
    EXPECT_EQ(other, 1); // another thread's hold is not ours to release
    EXPECT_EQ(pthread_rwlock_unlock(&lock), 0);
    EXPECT_EQ(pthread_rwlock_destroy(&lock), 0);
}

TEST(RwlockTest, DestroyWhileHeldIsBusyAndDestroyedWordIsInvalid) {
    ScePthreadRwlock lock = 0;
    // Handshake between the threads: 1 says the write lock is taken, 2 allows its release. It
    // keeps the first destroy inside the time the lock is held.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        ASSERT_EQ(scePthreadRwlockWrlock(&lock), 0);
        stage = 1;
        while (stage != 2) {
            std::this_thread::yield();
        }
        EXPECT_EQ(scePthreadRwlockUnlock(&lock), 0);
    });
    while (stage != 1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(scePthreadRwlockDestroy(&lock), kBusy);
    stage = 2;
    holder.join();
    ASSERT_EQ(scePthreadRwlockDestroy(&lock), 0);
    // The 1 keeps later calls from mistaking the word for an unused 0 and creating a new node.
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(scePthreadRwlockRdlock(&lock), kInvalid);
    EXPECT_EQ(scePthreadRwlockWrlock(&lock), kInvalid);
    EXPECT_EQ(scePthreadRwlockTryrdlock(&lock), kInvalid);
    EXPECT_EQ(scePthreadRwlockTimedwrlock(&lock, nullptr), kInvalid);
    EXPECT_EQ(scePthreadRwlockUnlock(&lock), kInvalid);
    EXPECT_EQ(scePthreadRwlockDestroy(&lock), kInvalid);
    EXPECT_EQ(pthread_rwlock_rdlock(&lock), 22);
}

TEST(RwlockTest, DestroyOfNeverUsedWordDoesNothing) {
    ScePthreadRwlock lock = 0;
    EXPECT_EQ(scePthreadRwlockDestroy(&lock), 0);
    EXPECT_EQ(lock, 0u);
    // An unused word has no node, so unlocking it is an invalid argument, not the missing-hold
    // error an initialised lock gives. It does not create a node either.
    EXPECT_EQ(scePthreadRwlockUnlock(&lock), kInvalid);
    EXPECT_EQ(lock, 0u);
}

TEST(RwlockTest, ForgedWordAndNullArgumentsAreInvalid) {
    // Gives the word a readable address of 64 zero bytes that was never a node. Being larger than
    // 1 is not enough for a word to be accepted.
    u64 not_a_node[8] = {};
    ScePthreadRwlock forged = reinterpret_cast<u64>(&not_a_node);
    EXPECT_EQ(scePthreadRwlockRdlock(&forged), kInvalid);
    EXPECT_EQ(scePthreadRwlockDestroy(&forged), kInvalid);
    EXPECT_EQ(scePthreadRwlockRdlock(nullptr), kInvalid);
    EXPECT_EQ(scePthreadRwlockUnlock(nullptr), kInvalid);
    EXPECT_EQ(scePthreadRwlockDestroy(nullptr), kInvalid);
    EXPECT_EQ(scePthreadRwlockInit(nullptr, nullptr, nullptr), kInvalid);
    ScePthreadRwlockattr null_attr = nullptr;
    ScePthreadRwlock lock = 0;
    // A pointer to a null attribute handle is refused, while a null attribute pointer means
    // defaults. The word is left at 0.
    EXPECT_EQ(scePthreadRwlockInit(&lock, &null_attr, nullptr), kInvalid);
    EXPECT_EQ(lock, 0u);
}

TEST(RwlockTest, NonDefaultAttributesStop) {
    int object = 0;
    // The handle points to an ordinary int just to be non-null. The init then runs in a child
    // process, since it ends with exit code 21.
    ScePthreadRwlockattr attr = &object;
    ScePthreadRwlock lock = 0;
    EXPECT_EXIT(scePthreadRwlockInit(&lock, &attr, "r"), testing::ExitedWithCode(21),
                "STOP: non-default PS4 rwlock attributes are not implemented\n");
}

TEST(RwlockTest, TimedLockExaminesTheDeadlineOnlyWhenBusy) {
    ScePthreadRwlock lock = 0;
    // The main thread keeps this write hold until the end of the test, so that the other thread's
    // timed requests find the lock busy.
    EXPECT_EQ(scePthreadRwlockTimedwrlock(&lock, nullptr), 0); // free: no deadline needed
    std::atomic<int> result_null{0};
    std::atomic<int> result_bad{0};
    std::atomic<int> result_expired{0};
    std::thread([&] {
        result_null = scePthreadRwlockTimedrdlock(&lock, nullptr);
        // Nanoseconds must be below 1'000'000'000, so this is one too many. The result is an
        // invalid argument, although the time itself is long past.
        const timespec bad{0, 1'000'000'000};
        result_bad = scePthreadRwlockTimedrdlock(&lock, &bad);
        timespec soon{};
        // The deadline is an absolute time on the realtime clock, not a duration, so 50 ms are
        // added to the current time.
        clock_gettime(CLOCK_REALTIME, &soon);
        soon.tv_nsec += 50'000'000;
        // Carries into the seconds: 980'000'000 + 50'000'000 = 1'030'000'000 becomes 30'000'000
        // and one more second. Without this the deadline could be as malformed as the one above.
        if (soon.tv_nsec >= 1'000'000'000) {
            soon.tv_nsec -= 1'000'000'000;
            ++soon.tv_sec;
        }
        const Stopwatch watch;
        result_expired = scePthreadRwlockTimedrdlock(&lock, &soon);
        EXPECT_GE(watch.Seconds(), 0.045);
        // The failed attempts left no hold behind.
        EXPECT_EQ(scePthreadRwlockUnlock(&lock), Code(0x80020001));
    }).join();
    EXPECT_EQ(result_null, kInvalid);
    EXPECT_EQ(result_bad, kInvalid);
    EXPECT_EQ(result_expired, Code(0x8002003C));
    EXPECT_EQ(scePthreadRwlockUnlock(&lock), 0);
    EXPECT_EQ(scePthreadRwlockDestroy(&lock), 0); // no stale owner or pending count
}

TEST(RwlockTest, WriterWaitsForReaders) {
    ScePthreadRwlock lock = 0;
    ASSERT_EQ(scePthreadRwlockRdlock(&lock), 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        ASSERT_EQ(scePthreadRwlockWrlock(&lock), 0);
        written = true;
        ASSERT_EQ(scePthreadRwlockUnlock(&lock), 0);
    });
    // Gives the writer time to reach its wait. It cannot set written while this thread's read hold
    // lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(written);
    EXPECT_EQ(scePthreadRwlockDestroy(&lock), kBusy); // a writer is pending
    ASSERT_EQ(scePthreadRwlockUnlock(&lock), 0);
    writer.join();
    EXPECT_TRUE(written);
    // Read after the writer has been joined, so its unlock is not counted in the difference.
    const RwlockStatistics before = GetRwlockStatistics();
    ASSERT_EQ(scePthreadRwlockRdlock(&lock), 0);
    ASSERT_EQ(scePthreadRwlockUnlock(&lock), 0);
    const RwlockStatistics after = GetRwlockStatistics();
    EXPECT_EQ(after.reads, before.reads + 1);
    EXPECT_EQ(after.unlocks, before.unlocks + 1);
    EXPECT_EQ(scePthreadRwlockDestroy(&lock), 0);
}

} // namespace
} // namespace Libraries::Kernel
