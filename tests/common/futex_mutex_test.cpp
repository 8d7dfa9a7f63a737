// The two futex locks of src/common (the page tables' AdaptiveMutex and the semaphore registry's
// StoreUnlockMutex), each through the same cases: exclusion, zero-filled memory as an unlocked
// mutex, and a holder's unlock waking a thread that went to sleep on the lock. Also run in the
// ThreadSanitizer tree: the guarded counters are plain variables.

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/adaptive_mutex.h"
#include "common/store_unlock_mutex.h"
#include "support/thread_state.h"

namespace {

template <typename Mutex>
class FutexMutexTest : public ::testing::Test {};
using Mutexes = ::testing::Types<Common::AdaptiveMutex, Common::StoreUnlockMutex>;
TYPED_TEST_SUITE(FutexMutexTest, Mutexes);

TYPED_TEST(FutexMutexTest, TryLockSeesTheHolderAndZeroFilledMemoryIsUnlocked) {
    alignas(TypeParam) unsigned char bytes[sizeof(TypeParam)];
    std::memset(bytes, 0, sizeof(bytes));
    auto* const mutex = new (bytes) TypeParam;
    EXPECT_TRUE(mutex->try_lock());
    EXPECT_FALSE(mutex->try_lock());
    std::thread other{[&] { EXPECT_FALSE(mutex->try_lock()); }};
    other.join();
    mutex->unlock();
    EXPECT_TRUE(mutex->try_lock());
    mutex->unlock();
}

// A thread that finds the lock held spins briefly and then sleeps; the holder's unlock must wake
// it. The test waits until the contender is asleep in the kernel before it unlocks, with one and
// then three contenders (each unlock must reach a sleeper while others still sleep).
TYPED_TEST(FutexMutexTest, UnlockWakesThreadsAsleepOnTheLock) {
    TypeParam mutex;
    for (const int contenders : {1, 3}) {
        mutex.lock();
        std::vector<std::atomic<pid_t>> tids(contenders);
        std::atomic<int> acquired{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < contenders; ++i) {
            threads.emplace_back([&, i] {
                tids[i] = gettid();
                mutex.lock();
                ++acquired;
                mutex.unlock();
            });
        }
        for (const auto& tid : tids) {
            ASSERT_TRUE(TestSupport::WaitUntilAsleep(tid));
        }
        EXPECT_EQ(acquired.load(), 0);
        mutex.unlock();
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(acquired.load(), contenders);
        EXPECT_TRUE(mutex.try_lock()); // left unlocked
        mutex.unlock();
    }
}

// Eight threads add to a plain counter under the lock, with a short critical section that now
// and then holds the lock across a reschedule, so that they meet both spinning and sleeping; no
// increment is lost and no two threads are ever inside at once.
TYPED_TEST(FutexMutexTest, ThreadsExcludeEachOther) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    TypeParam mutex;
    u64 counter = 0;
    u64 inside = 0;
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock{mutex};
                if (inside++ != 0) {
                    overlapped = true;
                }
                ++counter;
                if ((i + t) % 512 == 0) {
                    std::this_thread::yield();
                }
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, u64{kThreads} * kRounds);
}

} // namespace
