// Contention: several threads hammer each primitive; the counts must come out exact and every
// run must finish within a bound (a lost wake-up shows as a hang, which the bound turns into a
// failure).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/cond.h"
#include "runtime/libraries/kernel/event_flag.h"
#include "runtime/libraries/kernel/mutex.h"
#include "runtime/libraries/kernel/rwlock.h"
#include "runtime/libraries/kernel/semaphore.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;

// RunThreads spends this once on a whole run, not per thread, so the slowest thread of a test has
// to finish within it.
constexpr auto kBound = std::chrono::seconds(60);

/// Runs `body` on `threads` threads (each gets its index) and ends the process when they have
/// not all finished within the bound.
void RunThreads(int threads, const std::function<void(int)>& body) {
    // The threads borrow these locals and `body` by reference, so the function may only return
    // once every thread has been joined.
    std::vector<std::thread> workers;
    std::atomic<int> finished{0};
    std::promise<void> all_done;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            // A failed ASSERT_ inside `body` returns from `body` alone, so that thread still
            // counts as finished below.
            body(i);
            // fetch_add returns the old value, so with 8 threads only the one that reads 7 sets
            // the promise. A second set_value would throw.
            if (finished.fetch_add(1) + 1 == threads) {
                all_done.set_value();
            }
        });
    }
    // A join has no time limit, so the wait goes through the future and the joins follow only when
    // every body has returned.
    if (all_done.get_future().wait_for(kBound) != std::future_status::ready) {
        std::fprintf(stderr, "stress run did not finish: lost wake-up or deadlock\n");
        // Leaving normally would destroy joinable std::thread objects, which calls std::terminate,
        // while stuck threads still use the locals. _Exit ends the process without running
        // destructors or exit handlers.
        std::_Exit(1);
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

TEST(SyncStressTest, MutexCountsEveryIncrement) {
    constexpr int kThreads = 8;
    constexpr int kIterations = 50'000;
    // The handle stays zero and no init call is made, so the first locks, which may come from
    // several threads at once, must cope with that as well.
    ScePthreadMutex mutex = 0;
    long counter = 0;
    RunThreads(kThreads, [&](int) {
        for (int n = 0; n < kIterations; ++n) {
            ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
            // A plain long on purpose: two threads inside the lock together could lose an
            // increment, and the total would fall short of 8 * 50,000 = 400,000.
            ++counter;
            ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
        }
    });
    EXPECT_EQ(counter, long{kThreads} * kIterations);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
}

TEST(SyncStressTest, CondQueueDeliversEveryItem) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kItemsEach = 20'000;
    constexpr int kTotal = kProducers * kItemsEach;
    ScePthreadMutex mutex = 0;
    ScePthreadCond not_empty = 0;
    // Only the mutex is initialised explicitly; the condition variable is first used while its
    // handle is still zero.
    ASSERT_EQ(scePthreadMutexInit(&mutex, nullptr, nullptr), 0);
    // The queue is just a count of items. `queued`, `taken` and `sum` are plain variables that the
    // threads touch only while holding `mutex`.
    int queued = 0;
    int taken = 0;
    long sum = 0;
    RunThreads(kProducers + kConsumers, [&](int index) {
        if (index < kProducers) {
            for (int n = 0; n < kItemsEach; ++n) {
                ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
                ++queued;
                // The item is counted before the signal and under the same mutex the consumers
                // test it with, so no consumer can find the queue empty and then miss this signal
                // on its way to sleep.
                ASSERT_EQ(scePthreadCondSignal(&not_empty), 0);
                ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
            }
            return;
        }
        ASSERT_EQ(scePthreadMutexLock(&mutex), 0);
        while (true) {
            // Tested again after every wake-up, because another consumer may have taken the item
            // first. The second condition lets sleepers out once everything has been taken, when
            // `queued` stays 0 for good.
            while (queued == 0 && taken < kTotal) {
                ASSERT_EQ(scePthreadCondWait(&not_empty, &mutex), 0);
            }
            // The loop is left with the mutex held, as the wait returns with it locked; the unlock
            // after the loop releases it.
            if (taken == kTotal) {
                break;
            }
            --queued;
            ++taken;
            // Adds the running number of the item, so the sum is 1 + 2 + ... + 80,000 =
            // 3,200,040,000. That is too big for 32 bits, hence the long arithmetic in the check.
            sum += taken;
            // The producers send no signal after the last item, so consumers still asleep would
            // never wake without this broadcast. The consumer that sends it leaves on its next
            // turn, through the test above.
            if (taken == kTotal) {
                ASSERT_EQ(scePthreadCondBroadcast(&not_empty), 0); // release the other consumers
            }
        }
        ASSERT_EQ(scePthreadMutexUnlock(&mutex), 0);
    });
    EXPECT_EQ(taken, kTotal);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(sum, long{kTotal} * (kTotal + 1) / 2);
    EXPECT_EQ(scePthreadCondDestroy(&not_empty), 0);
    EXPECT_EQ(scePthreadMutexDestroy(&mutex), 0);
}

TEST(SyncStressTest, RwlockWritersExcludeReaders) {
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kIterations = 10'000;
    ScePthreadRwlock lock = 0;
    long first = 0;
    long second = 0;
    // Atomic because several readers may hold the lock at once and count at the same time.
    std::atomic<int> torn{0};
    RunThreads(kWriters + kReaders, [&](int index) {
        for (int n = 0; n < kIterations; ++n) {
            if (index < kWriters) {
                ASSERT_EQ(scePthreadRwlockWrlock(&lock), 0);
                // The pair is unequal between these two increments. A reader let in at that moment
                // would see, say, 5 and 4 and count a torn read.
                ++first;
                ++second;
            } else {
                ASSERT_EQ(scePthreadRwlockRdlock(&lock), 0);
                if (first != second) {
                    torn.fetch_add(1);
                }
            }
            // Readers and writers release through the same call, so the lock itself has to know
            // which kind of hold is ending.
            ASSERT_EQ(scePthreadRwlockUnlock(&lock), 0);
        }
    });
    EXPECT_EQ(first, long{kWriters} * kIterations);
    EXPECT_EQ(second, first);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(scePthreadRwlockDestroy(&lock), 0);
}

TEST(SyncStressTest, SemaphoreHandsOutExactlyWhatIsSignalled) {
    constexpr int kConsumers = 6;
    constexpr int kWaitsEach = 10'000;
    constexpr s32 kMaximum = 16;
    SceKernelSema id = 0;
    ASSERT_EQ(sceKernelCreateSema(&id, "stress", 0, 0, kMaximum, nullptr), 0);
    // Consumers with odd indices need 2 per wait, the others 1.
    long total_need = 0;
    // Three consumers need 1 and three need 2 for each of 10,000 waits: 30,000 + 60,000 = 90,000,
    // of which each producer signals 45,000.
    for (int i = 0; i < kConsumers; ++i) {
        total_need += long{kWaitsEach} * (i % 2 == 1 ? 2 : 1);
    }
    std::atomic<long> acquired{0};
    RunThreads(kConsumers + 2, [&](int index) {
        if (index >= kConsumers) {
            // Two producers share the total, signalling 1 to 3 at a time within the maximum.
            long left = total_need / 2 + (index == kConsumers ? total_need % 2 : 0);
            s32 chunk = 1;
            while (left > 0) {
                // Capped at what is left, so that the producers signal exactly the total and the
                // final poll finds nothing.
                const s32 count = static_cast<s32>(std::min<long>(chunk, left));
                const s32 result = sceKernelSignalSema(id, count);
                if (result == 0) {
                    left -= count;
                    // Steps 1, 2, 3, 1 and so on, but only after a success. A refused chunk, such
                    // as 3 on top of a count of 14 with the maximum at 16, is tried again
                    // unchanged.
                    chunk = chunk % 3 + 1;
                } else {
                    ASSERT_EQ(result, Code(0x80020016)); // would pass the maximum: retry
                    std::this_thread::yield();
                }
            }
            return;
        }
        const s32 need = index % 2 == 1 ? 2 : 1;
        for (int n = 0; n < kWaitsEach; ++n) {
            // Every fourth wait takes the timed path. Its limit is the hang guard, so it too must
            // be granted and never time out.
            if (n % 4 == 0) {
                // Set afresh for each call, because the wait writes to it: the next test expects 0
                // there after a time-out.
                u32 timeout = SyncTest::kHangGuardMicros;
                ASSERT_EQ(sceKernelWaitSema(id, need, &timeout), 0);
            } else {
                ASSERT_EQ(sceKernelWaitSema(id, need, nullptr), 0);
            }
            acquired.fetch_add(need);
        }
    });
    EXPECT_EQ(acquired.load(), total_need);
    EXPECT_EQ(sceKernelPollSema(id, 1), Code(0x80020010)); // nothing left over
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

// Waits with timeouts of a few microseconds race the grants of a producer, so that grants land
// on waiters whose time is just running out (a waiter's condition variable is signalled after
// the registry mutex is released, while the waiter may already be leaving). Every count signalled
// is either acquired by a wait that returns 0 or still there at the end.
TEST(SyncStressTest, SemaphoreShortTimedWaitsLoseNoGrantedCount) {
    constexpr int kWaiters = 4;
    constexpr long kSignals = 8'000;
    SceKernelSema id = 0;
    ASSERT_EQ(sceKernelCreateSema(&id, "timed", 0, 0, 8, nullptr), 0);
    std::atomic<long> acquired{0};
    std::atomic<bool> produced{false};
    RunThreads(kWaiters + 1, [&](int index) {
        if (index == kWaiters) {
            for (long left = kSignals; left > 0;) {
                const s32 result = sceKernelSignalSema(id, 1);
                if (result == 0) {
                    --left;
                } else {
                    ASSERT_EQ(result, Code(0x80020016)); // at the maximum: retry
                    std::this_thread::yield();
                }
            }
            // Stored after the last successful signal. Waiters see it once their current short
            // wait returns, and counts they leave behind are drained after the run.
            produced.store(true);
            return;
        }
        for (u32 n = 0; !produced.load(); ++n) {
            // Cycles through 1 to 16 microseconds, shifted by the thread's index so that the
            // waiters differ: index 3 starts at 4, reaches 16 at n = 12 and wraps to 1 at n = 13.
            u32 timeout = 1 + (n + static_cast<u32>(index)) % 16;
            const s32 result = sceKernelWaitSema(id, 1, &timeout);
            if (result == 0) {
                acquired.fetch_add(1);
            } else {
                ASSERT_EQ(result, Code(0x8002003C));
                ASSERT_EQ(timeout, 0u);
            }
        }
    });
    long left = 0;
    // All threads have been joined, so nothing else changes the count. Each successful poll takes
    // one, and a grant lost to an expiring wait would leave the sum below 8,000.
    while (sceKernelPollSema(id, 1) == 0) {
        ++left;
    }
    EXPECT_EQ(acquired.load() + left, kSignals);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SyncStressTest, EventFlagRoundsLoseNoWakeup) {
    constexpr int kWorkers = 6;
    constexpr int kRounds = 3'000;
    // One bit per worker: (1 << 6) - 1 = 0x3F.
    constexpr u64 kAllWorkers = (u64{1} << kWorkers) - 1;
    SceKernelEventFlag go = 0;
    SceKernelEventFlag done = 0;
    ASSERT_EQ(sceKernelCreateEventFlag(&go, "go", 0x20, 0, nullptr), 0);
    ASSERT_EQ(sceKernelCreateEventFlag(&done, "done", 0x20, 0, nullptr), 0);
    std::vector<int> rounds(kWorkers, 0);
    RunThreads(kWorkers + 1, [&](int index) {
        if (index == kWorkers) {
            for (int round = 0; round < kRounds; ++round) {
                // A new round starts only after the wait on `done` has returned and cleared the
                // bits, so no worker can set its bit twice in one round. One lost wake-up leaves
                // both sides asleep until the bound ends the run.
                ASSERT_EQ(sceKernelSetEventFlag(go, kAllWorkers), 0);
                u64 pattern = 0;
                // AND over every worker's bit, clearing them for the next round.
                ASSERT_EQ(sceKernelWaitEventFlag(done, kAllWorkers, 0x21, &pattern, nullptr), 0);
                ASSERT_EQ(pattern & kAllWorkers, kAllWorkers);
            }
            return;
        }
        const u64 bit = u64{1} << index;
        for (int round = 0; round < kRounds; ++round) {
            u64 pattern = 0;
            // No other call here clears `go`, so the wait itself has to take the worker's bit. If
            // the bit stayed set, a worker could run ahead of the rounds.
            ASSERT_EQ(sceKernelWaitEventFlag(go, bit, 0x22, &pattern, nullptr), 0);
            ASSERT_NE(pattern & bit, 0u);
            // Each worker writes only its own element, so no lock is needed; the totals are read
            // after the joins.
            ++rounds[index];
            ASSERT_EQ(sceKernelSetEventFlag(done, bit), 0);
        }
    });
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_EQ(rounds[i], kRounds) << i;
    }
    EXPECT_EQ(sceKernelDeleteEventFlag(go), 0);
    EXPECT_EQ(sceKernelDeleteEventFlag(done), 0);
}

} // namespace
} // namespace Libraries::Kernel
