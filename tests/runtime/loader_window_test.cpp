// The reservations of a fresh process in the real guest window (one child process per test, as
// the window's cursor is process-wide).

#include <cstdlib>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "runtime/guest_reservation.h"
#include "runtime/loader.h"

namespace {

TEST(GuestWindow, FirstReservationsOfAProcess) {
    EXPECT_EXIT(
        {
            void* first = GuestMemory::ReserveAnonymous(20 * 1024);
            void* second = GuestMemory::ReserveAnonymous(20 * 1024);
            const bool ok = reinterpret_cast<u64>(first) == 0x800000000ULL &&
                            reinterpret_cast<u64>(second) == 0x80000C000ULL;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(GuestWindow, AllocateGuestPagesFallsBackOutsideAFullWindow) {
    EXPECT_EXIT(
        {
            GuestMemory::SetReserveWindowForTests(0x800000000ULL, 0x800004000ULL);
            void* inside = Runtime::AllocateGuestPages(0x4000);
            void* outside = Runtime::AllocateGuestPages(0x4000);
            const bool ok = reinterpret_cast<u64>(inside) == 0x800000000ULL && outside != nullptr &&
                            !GuestMemory::InReserveWindow(reinterpret_cast<u64>(outside));
            static_cast<volatile char*>(outside)[0x3FFF] = 1; // read+write
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
