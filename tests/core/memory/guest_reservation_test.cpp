// Reservations in a window placed where this process has nothing mapped, so the test runs under
// the sanitizers too. (The real window is checked on the real binary.)

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/memory/guest_reservation.h"
#include "core/memory/memory_test_util.h"

namespace {

using MemoryTest::FreeRange;

constexpr u64 Granule = GuestMemory::ReserveGranule;

bool IsMapped(u64 address) {
    unsigned char vector = 0;
    return mincore(reinterpret_cast<void*>(address & ~u64{4095}), 1, &vector) == 0;
}

TEST(GuestReservation, RoundsTo16KiBAndLeavesGaps) {
    const u64 start = FreeRange(16 * Granule, Granule);
    GuestMemory::SetReserveWindowForTests(start, start + 16 * Granule);

    auto* first = static_cast<u8*>(GuestMemory::ReserveAnonymous(20 * 1024));
    auto* second = static_cast<u8*>(GuestMemory::ReserveAnonymous(1));
    ASSERT_EQ(reinterpret_cast<u64>(first), start);
    ASSERT_EQ(reinterpret_cast<u64>(second), start + 2 * Granule + Granule);
    first[2 * Granule - 1] = 1; // read+write over the rounded size
    second[0] = 2;
    EXPECT_FALSE(IsMapped(start + 2 * Granule)); // the gap
    EXPECT_FALSE(IsMapped(start + 4 * Granule));
    munmap(first, 2 * Granule);
    munmap(second, Granule);
}

TEST(GuestReservation, SkipsOccupiedPlacesAndEndsAtTheWindowEnd) {
    const u64 start = FreeRange(8 * Granule, Granule);
    GuestMemory::SetReserveWindowForTests(start, start + 8 * Granule);
    // Someone else holds the window's first page.
    void* other = mmap(reinterpret_cast<void*>(start), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(reinterpret_cast<u64>(other), start);

    void* a = GuestMemory::ReserveAnonymous(Granule);
    EXPECT_EQ(reinterpret_cast<u64>(a), start + 2 * Granule); // first place failed, cursor moved
    void* b = GuestMemory::ReserveAnonymous(4 * Granule);
    EXPECT_EQ(reinterpret_cast<u64>(b), start + 4 * Granule); // ends exactly at the window end
    EXPECT_EQ(GuestMemory::ReserveAnonymous(1), nullptr);     // used up
    EXPECT_EQ(GuestMemory::ReserveAnonymous(0), nullptr);
    munmap(other, 4096);
    munmap(a, Granule);
    munmap(b, 4 * Granule);
}

} // namespace
