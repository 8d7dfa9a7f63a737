/*
 * Drives the guest mutex calls through both their sce and their pthread entry points. The mutex
 * handle is a plain word: 0 and 1 are static starting values that the first lock replaces with a
 * real mutex, 2 marks a destroyed mutex, and larger values stand for a live one. The sce calls
 * report errors as 0x8002 codes whose low part is the number the pthread calls return directly, so
 * 0x8002000B pairs with 11. Creation counts are compared with a value read beforehand, because the
 * counter outlives a single test. Where ownership matters, a second thread plays the other party
 * and is joined before the test ends.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/mutex.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;
using SyncTest::Stopwatch;

TEST(MutexTest, StaticWordBecomesErrorCheckingMutex) {
    for (const u64 initial : {u64{0}, u64{1}}) {
        ScePthreadMutex word = initial;
        const u64 created_before = GetMutexStatistics().created;
        ASSERT_EQ(scePthreadMutexLock(&word), 0);
        // Values up to 2 have fixed meanings, so anything larger shows that the lock stored a
        // created mutex in the word.
        EXPECT_GT(word, 2u);
        EXPECT_EQ(GetMutexStatistics().created, created_before + 1);
        // The owner's second lock is refused instead of blocking. Neither refused call adds a
        // hold, which is why the single unlock below is enough before the destroy.
        EXPECT_EQ(scePthreadMutexLock(&word), Code(0x8002000B));
        EXPECT_EQ(pthread_mutex_lock(&word), 11);
        EXPECT_EQ(scePthreadMutexUnlock(&word), 0);
        EXPECT_EQ(scePthreadMutexDestroy(&word), 0);
    }
}

TEST(MutexTest, UnlockOfStaticWordIsEpermAndCreatesNothing) {
    ScePthreadMutex word = 1;
    // Unlike a lock, an unlock does not turn a static word into a mutex. It reports that the
    // caller is not the owner, and the word keeps its 1.
    EXPECT_EQ(scePthreadMutexUnlock(&word), Code(0x80020001));
    EXPECT_EQ(pthread_mutex_unlock(&word), 1);
    EXPECT_EQ(word, 1u);
}

TEST(MutexTest, DestroyedWordRefusesEverything) {
    ScePthreadMutex word = 0;
    EXPECT_EQ(scePthreadMutexDestroy(&word), 0); // nothing to destroy yet
    EXPECT_EQ(word, 0u);
    ASSERT_EQ(scePthreadMutexInit(&word, nullptr, "m"), 0);
    ASSERT_EQ(scePthreadMutexDestroy(&word), 0);
    // Destroy leaves 2 behind, not 0. With 0 the next lock would take the word for a static one
    // and quietly create a new mutex.
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(scePthreadMutexLock(&word), Code(0x80020016));
    EXPECT_EQ(scePthreadMutexTrylock(&word), Code(0x80020016));
    EXPECT_EQ(scePthreadMutexTimedlock(&word, 10), Code(0x80020016));
    EXPECT_EQ(scePthreadMutexUnlock(&word), Code(0x80020016));
    EXPECT_EQ(scePthreadMutexDestroy(&word), Code(0x80020016));
    EXPECT_EQ(pthread_mutex_destroy(&word), 22);
    EXPECT_EQ(scePthreadMutexLock(nullptr), Code(0x80020016));
    EXPECT_EQ(pthread_mutex_trylock(nullptr), 22);
}

// Second lock from the owner, and a trylock from another thread, per console type.
struct TypeCase {
    u32 type;
    // Result expected when the owner locks again: 0 for a recursive type, otherwise the deadlock
    // code.
    s32 relock;
};

TEST(MutexTest, ConsoleTypesMapToHostTypes) {
    const TypeCase cases[] = {
        {1, Code(0x8002000B)}, // error-checking
        {2, 0},                // recursive
        {4, Code(0x8002000B)}, // error-checking, like 1
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.type);
        ScePthreadMutexattr attr = nullptr;
        ASSERT_EQ(scePthreadMutexattrInit(&attr), 0);
        ASSERT_EQ(scePthreadMutexattrSettype(&attr, c.type), 0);
        ScePthreadMutex word = 0;
        ASSERT_EQ(scePthreadMutexInit(&word, &attr, nullptr), 0);
        ASSERT_EQ(scePthreadMutexLock(&word), 0);
        EXPECT_EQ(scePthreadMutexLock(&word), c.relock);
        s32 other = 0;
        // The attempt has to come from another thread, because the owner of a recursive mutex
        // would succeed. The join orders the write to other before the read below.
        std::thread([&] { other = scePthreadMutexTrylock(&word); }).join();
        EXPECT_EQ(other, Code(0x80020010));
        // A relock that succeeded added a second hold, so type 2 needs two unlocks before the
        // mutex is free to destroy.
        if (c.relock == 0) {
            EXPECT_EQ(scePthreadMutexUnlock(&word), 0);
        }
        EXPECT_EQ(scePthreadMutexUnlock(&word), 0);
        EXPECT_EQ(scePthreadMutexDestroy(&word), 0);
        EXPECT_EQ(scePthreadMutexattrDestroy(&attr), 0);
        EXPECT_EQ(attr, nullptr);
    }
}

TEST(MutexTest, NormalTypeLetsTryFromOwnerFail) {
    ScePthreadMutexattr attr = nullptr;
    ASSERT_EQ(pthread_mutexattr_init(&attr), 0);
    ASSERT_EQ(pthread_mutexattr_settype(&attr, 3), 0);
    ScePthreadMutex word = 0;
    ASSERT_EQ(pthread_mutex_init(&word, &attr), 0);
    ASSERT_EQ(pthread_mutex_lock(&word), 0);
    // Only a trylock is used here: a blocking second lock on a normal mutex would make the owner
    // wait for itself.
    EXPECT_EQ(pthread_mutex_trylock(&word), 16);
    EXPECT_EQ(pthread_mutex_unlock(&word), 0);
    EXPECT_EQ(pthread_mutex_destroy(&word), 0);
    EXPECT_EQ(pthread_mutexattr_destroy(&attr), 0);
}

TEST(MutexTest, AttributeArgumentErrors) {
    ScePthreadMutexattr attr = nullptr;
    EXPECT_EQ(scePthreadMutexattrInit(nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadMutexattrDestroy(&attr), Code(0x80020016)); // *attr null
    EXPECT_EQ(scePthreadMutexattrSettype(&attr, 1), Code(0x80020016));
    EXPECT_EQ(scePthreadMutexattrSetprotocol(&attr, 0), Code(0x80020016));
    ScePthreadMutex word = 0;
    // A null attribute pointer asks for defaults, but a pointer to a null attribute handle is an
    // error, and the word stays 0.
    EXPECT_EQ(scePthreadMutexInit(&word, &attr, nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadMutexInit(nullptr, nullptr, nullptr), Code(0x80020016));
    EXPECT_EQ(word, 0u);

    ASSERT_EQ(scePthreadMutexattrInit(&attr), 0);
    EXPECT_EQ(attr->type, 1u);
    // 0 and 5 lie just outside the accepted types 1 to 4. 0xFFFFFFFF would be -1 in a signed
    // comparison and so slip under an upper limit.
    for (const u32 type : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_EQ(scePthreadMutexattrSettype(&attr, type), Code(0x80020016)) << type;
        EXPECT_EQ(pthread_mutexattr_settype(&attr, type), 22) << type;
    }
    for (const u32 protocol : {0u, 1u, 2u}) {
        EXPECT_EQ(scePthreadMutexattrSetprotocol(&attr, protocol), 0) << protocol;
    }
    EXPECT_EQ(scePthreadMutexattrSetprotocol(&attr, 3), Code(0x80020016));
    // The rejected types above must not have altered the attribute, so it still has its default
    // type.
    EXPECT_EQ(attr->type, 1u);
    EXPECT_EQ(scePthreadMutexattrDestroy(&attr), 0);
}

TEST(MutexTest, UnlockByNonOwnerIsEperm) {
    ScePthreadMutex word = 0;
    ASSERT_EQ(scePthreadMutexLock(&word), 0);
    s32 result = 0;
    std::thread([&] { result = scePthreadMutexUnlock(&word); }).join();
    EXPECT_EQ(result, Code(0x80020001));
    // The failed unlock from the other thread took nothing away, so the owner can still release
    // its hold.
    EXPECT_EQ(scePthreadMutexUnlock(&word), 0);
    EXPECT_EQ(scePthreadMutexDestroy(&word), 0);
}

TEST(MutexTest, TimedlockTimesOutAfterItsTime) {
    ScePthreadMutex word = 0;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The mutex must be held by a different thread. A timed lock by the owner of this
    // error-checking mutex could be refused as a deadlock instead of running out of time.
    std::thread holder([&] {
        ASSERT_EQ(scePthreadMutexLock(&word), 0);
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(scePthreadMutexUnlock(&word), 0);
    });
    // Without this wait the timed lock could arrive first and simply take the free mutex.
    while (!held) {
        std::this_thread::yield();
    }
    const Stopwatch watch;
    // The time is in microseconds, so 1'500'000 is 1.5 seconds. The lower bound of 1.49 leaves 10
    // ms for clock differences.
    EXPECT_EQ(scePthreadMutexTimedlock(&word, 1'500'000), Code(0x8002003C));
    const double elapsed = watch.Seconds();
    EXPECT_GE(elapsed, 1.49);
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(elapsed, 1.5));
    release = true;
    // The join guarantees that the holder has unlocked, so the next timed lock meets a free mutex.
    holder.join();
    // Free again: the timed lock succeeds at once.
    EXPECT_EQ(scePthreadMutexTimedlock(&word, 1'000'000), 0);
    EXPECT_EQ(scePthreadMutexUnlock(&word), 0);
    EXPECT_EQ(scePthreadMutexDestroy(&word), 0);
}

TEST(MutexTest, RacingFirstLocksCreateOneMutex) {
    constexpr int kThreads = 8;
    ScePthreadMutex word = 0;
    const u64 created_before = GetMutexStatistics().created;
    // Starting gate: each thread adds one and spins until all 8 have arrived, so that their first
    // locks collide on the static word.
    std::atomic<int> go{0};
    // Deliberately not atomic, as only the mutex protects it. If racing threads ended up with
    // different mutexes, increments could be lost and the total could fall short of 8 * 1000 =
    // 8000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            go.fetch_add(1);
            while (go.load() < kThreads) {
            }
            for (int n = 0; n < 1000; ++n) {
                ASSERT_EQ(scePthreadMutexLock(&word), 0);
                ++counter;
                ASSERT_EQ(scePthreadMutexUnlock(&word), 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, kThreads * 1000);
    EXPECT_EQ(GetMutexStatistics().created, created_before + 1);
    EXPECT_EQ(scePthreadMutexDestroy(&word), 0);
}

} // namespace
} // namespace Libraries::Kernel
