/*
 * Tests condition variables through two sets of calls: the scePthread functions, which return
 * codes such as 0x80020016, and the pthread functions, which return the bare number, here 22. A
 * cond or mutex is a word in the caller's memory; 0 and 1 are static words with no object behind
 * them, and a value above 1 stands for a created object. The tests pair these words with wait,
 * timed wait, signal and destroy, and follow how the words change. Mutex state matters throughout,
 * because a wait needs a created mutex that the caller holds.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/cond.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;
using SyncTest::Stopwatch;

// Signal and broadcast create the object when they meet a static word. The counter rises by 2: the
// signal creates one object, destroy sets the word back to 0, and the broadcast has to create
// another.
TEST(CondTest, DestroyReturnsWordToStaticAndSignalRecreates) {
    ScePthreadCond cond = 0;
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0); // static word: nothing to do
    // Other tests in the same process also create conds, so the test compares against this
    // snapshot and not against a fixed number.
    const u64 created_before = GetCondStatistics().created;
    ASSERT_EQ(scePthreadCondSignal(&cond), 0);
    EXPECT_GT(cond, 1u);
    ASSERT_EQ(scePthreadCondDestroy(&cond), 0);
    EXPECT_EQ(cond, 0u);
    ASSERT_EQ(scePthreadCondBroadcast(&cond), 0);
    EXPECT_GT(cond, 1u);
    EXPECT_EQ(GetCondStatistics().created, created_before + 2);
    EXPECT_EQ(pthread_cond_destroy(&cond), 0);
}

TEST(CondTest, WaitNeedsAnExistingMutex) {
    ScePthreadCond cond = 0;
    // A lock would create a mutex from the static words 0 and 1, but a wait refuses them, since a
    // mutex that does not exist yet cannot be held. The two codes agree: 0x80020016 is 0x80020000
    // plus 0x16, which is 22.
    for (const u64 mutex_word : {u64{0}, u64{1}, u64{2}}) {
        ScePthreadMutex mutex = mutex_word;
        EXPECT_EQ(scePthreadCondWait(&cond, &mutex), Code(0x80020016)) << mutex_word;
        EXPECT_EQ(pthread_cond_wait(&cond, &mutex), 22) << mutex_word;
    }
    EXPECT_EQ(scePthreadCondWait(&cond, nullptr), Code(0x80020016));
    // An error-checking mutex must be held by the waiter.
    ScePthreadMutex unheld = 0;
    ASSERT_EQ(scePthreadMutexInit(&unheld, nullptr, nullptr), 0);
    // The mutex exists but was not locked, so the wait gets as far as the ownership check and
    // fails with 1 instead of 22.
    EXPECT_EQ(scePthreadCondWait(&cond, &unheld), Code(0x80020001));
    EXPECT_EQ(scePthreadCondTimedwait(&cond, &unheld, 1000), Code(0x80020001));
    EXPECT_EQ(scePthreadMutexDestroy(&unheld), 0);
    EXPECT_EQ(scePthreadCondWait(nullptr, nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadCondSignal(nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0);
}

TEST(CondTest, PosixTimedwaitChecksDeadlineFirst) {
    ScePthreadCond cond = 0;
    ScePthreadMutex mutex = 0;
    // Valid nanoseconds run from 0 to 999'999'999. This value is the first one above that range,
    // and the -1 below is the first one under it.
    timespec bad{0, 1'000'000'000};
    EXPECT_EQ(pthread_cond_timedwait(&cond, &mutex, &bad), 22);
    bad.tv_nsec = -1;
    EXPECT_EQ(pthread_cond_timedwait(&cond, &mutex, &bad), 22);
    EXPECT_EQ(pthread_cond_timedwait(&cond, &mutex, nullptr), 22);
    EXPECT_EQ(cond, 0u); // untouched: not created

    ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
    timespec past{};
    clock_gettime(CLOCK_REALTIME, &past);
    // The deadline is an absolute wall-clock time. The time just read has been reached when the
    // wait checks it, so the wait ends with 60 and does not hang.
    EXPECT_EQ(pthread_cond_timedwait(&cond, &mutex, &past), 60);
    EXPECT_EQ(pthread_mutex_unlock(&mutex), 0);
    EXPECT_EQ(pthread_cond_destroy(&cond), 0);
    EXPECT_EQ(pthread_mutex_destroy(&mutex), 0);
}

TEST(CondTest, TimedwaitTimesOutAndKeepsTheMutex) {
    ScePthreadCond cond = 0;
    ScePthreadMutex mutex = 0;
    ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
    const Stopwatch watch;
    // The timeout here is relative and in microseconds: 100'000 is 0.1 s. The bound of 0.099 s
    // below leaves 1 ms of tolerance. The code ends in 0x3C, which is the 60 of the POSIX call.
    EXPECT_EQ(scePthreadCondTimedwait(&cond, &mutex, 100'000), Code(0x8002003C));
    EXPECT_GE(watch.Seconds(), 0.099);
    // The mutex is held again after the wait: a second lock is a deadlock.
    EXPECT_EQ(scePthreadMutexLock(&mutex), Code(0x8002000B));
    EXPECT_EQ(scePthreadMutexUnlock(&mutex), 0);
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
}

TEST(CondTest, SignalWakesAWaiter) {
    ScePthreadCond cond = 1;
    ScePthreadMutex mutex = 1;
    bool ready = false;
    ASSERT_EQ(scePthreadMutexLock(&mutex), 0); // creates the mutex before the waiter uses it
    ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
    std::thread waiter([&] {
        ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
        // The loop covers a wakeup without a signal, and also the case where ready was set before
        // this thread got the mutex and no wait is needed.
        while (!ready) {
            ASSERT_EQ(scePthreadCondWait(&cond, &mutex), 0);
        }
        ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
    // Changing ready under the mutex means the waiter cannot test the old value and then miss the
    // signal before it sleeps. The sleep above only makes a real wait likely; the result does not
    // depend on it.
    ready = true;
    ASSERT_EQ(scePthreadCondSignal(&cond), 0);
    ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
    waiter.join();
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
}

TEST(CondTest, CondattrHoldsSixteenZeroBytes) {
    // The attribute is a pointer that init fills and destroy sets back to null. Destroying it
    // while it is still null is an error, unlike destroying a static cond word.
    ScePthreadCondattr attr = nullptr;
    EXPECT_EQ(scePthreadCondattrInit(nullptr), Code(0x80020016));
    EXPECT_EQ(scePthreadCondattrDestroy(&attr), Code(0x80020016));
    ASSERT_EQ(scePthreadCondattrInit(&attr), 0);
    ASSERT_NE(attr, nullptr);
    const auto* bytes = static_cast<const u8*>(attr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(bytes[i], 0);
    }
    ScePthreadCond cond = 0;
    EXPECT_EQ(scePthreadCondInit(&cond, &attr, "c"), 0);
    EXPECT_GT(cond, 1u);
    EXPECT_EQ(scePthreadCondInit(nullptr, &attr, "c"), Code(0x80020016));
    EXPECT_EQ(scePthreadCondDestroy(&cond), 0);
    EXPECT_EQ(scePthreadCondattrDestroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
}

} // namespace
} // namespace Libraries::Kernel
