/*
 * Checks the guest memory lock in two ways. One thread nests write and read sections and compares
 * the sequence number at each step; then four writer and four reader threads contend for the lock,
 * with a plain int and the sequence's parity showing whether exclusion held. Expected numbers are
 * relative to the starting sequence, because both tests share one lock.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/memory/guest_memory_lock.h"

namespace {

using GuestMemory::GetGuestMemoryLock;

TEST(GuestMemoryLock, WriteSectionsNestAndCountInSequence) {
    auto& lock = GetGuestMemoryLock();
    const u64 start = lock.Sequence();
    ASSERT_EQ(start % 2, 0u);
    {
        GuestMemory::MapWriteSection outer;
        EXPECT_EQ(lock.Sequence(), start + 1);
        {
            GuestMemory::MapWriteSection inner; // same thread: no deadlock
            GuestMemory::MapReadSection read;   // reads inside the own write section
            EXPECT_EQ(GuestMemory::GuestMemoryLock::WriteDepth(), 2);
            // Nesting raises the depth but not the sequence, which stays odd until the outermost
            // section closes.
            EXPECT_EQ(lock.Sequence(), start + 1);
        }
        EXPECT_EQ(lock.Sequence(), start + 1);
    }
    EXPECT_EQ(lock.Sequence(), start + 2);
    EXPECT_EQ(GuestMemory::GuestMemoryLock::WriteDepth(), 0);
}

TEST(GuestMemoryLock, WritersExcludeEachOtherAndReaders) {
    int counter = 0; // guarded by the lock
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                GuestMemory::MapWriteSection write;
                GuestMemory::MapWriteSection nested;
                const int seen = counter;
                counter = seen + 1;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                GuestMemory::MapReadSection read;
                if (GetGuestMemoryLock().Sequence() % 2 != 0) {
                    torn = true; // a write section was open while we held the read lock
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four writers add 2000 each; overlapping write sections could lose updates and end lower.
    EXPECT_EQ(counter, 8000);
    EXPECT_FALSE(torn);
}

} // namespace
