// The wait-on-a-word helpers: a deadline that passes, a word that no longer holds the expected
// value, and a wake that reaches a thread asleep on the word.

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/futex.h"
#include "support/thread_state.h"

namespace {

timespec MonotonicAfterNanos(long nanos) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_nsec += nanos;
    now.tv_sec += now.tv_nsec / 1'000'000'000;
    now.tv_nsec %= 1'000'000'000;
    return now;
}

TEST(Futex, DeadlineAndChangedWord) {
    std::atomic<u32> word{1};
    // The deadline is absolute on the monotonic clock: one in the past returns at once.
    const timespec past{0, 0};
    EXPECT_EQ(Common::FutexWait(word, 1, &past), ETIMEDOUT);
    // 20 ms from now: not before the deadline.
    const timespec soon = MonotonicAfterNanos(20'000'000);
    EXPECT_EQ(Common::FutexWait(word, 1, &soon), ETIMEDOUT);
    const timespec after = MonotonicAfterNanos(0);
    EXPECT_TRUE(after.tv_sec > soon.tv_sec ||
                (after.tv_sec == soon.tv_sec && after.tv_nsec >= soon.tv_nsec));
    // A word that does not hold the expected value returns true at once, deadline or not.
    EXPECT_EQ(Common::FutexWait(word, 2, nullptr), 0);
    EXPECT_EQ(Common::FutexWait(word, 2, &soon), 0);
    // A wake with nobody asleep is harmless.
    Common::FutexWake(&word, 1);
}

TEST(Futex, WakeReachesASleeper) {
    std::atomic<u32> word{0};
    std::atomic<pid_t> sleeper_tid{0};
    std::thread sleeper{[&] {
        sleeper_tid = gettid();
        while (word.load() == 0) {
            EXPECT_EQ(Common::FutexWait(word, 0, nullptr), 0);
        }
    }};
    ASSERT_TRUE(TestSupport::WaitUntilAsleep(sleeper_tid));
    word.store(1);
    Common::FutexWake(&word, 1);
    sleeper.join();
}

} // namespace
