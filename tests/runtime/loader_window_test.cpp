// The reservations of a fresh process in the real guest window, and the loader's stops when the
// host runs out of memory or randomness (one child process per test: the window's cursor is
// process-wide, and the limits must not outlive the test).

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boot_samples.h"
#include "runtime/boot_file.h"
#include "core/memory/guest_reservation.h"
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

// Caps this process's address space a little above what it uses now (in a death-test child).
void LimitAddressSpaceTo(u64 headroom) {
    std::ifstream statm("/proc/self/statm");
    u64 pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<u64>(sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit value{limit, limit};
    setrlimit(RLIMIT_AS, &value);
}

TEST(LoaderResources, NoMemoryForTheImageStopsWithMmapFailed) {
    EXPECT_EXIT(
        {
            LimitAddressSpaceTo(64 << 20);
            Runtime::AllocateGuestPages(Runtime::MaxBootImageSize);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^ERROR: mmap failed\n$");
}

TEST(LoaderResources, NoMemoryForTheTablesIsAllocationFailed) {
    EXPECT_EXIT(
        {
            BootTool::BootDescription d = LoaderTest::SampleBoot(1);
            d.relocation_count = Runtime::MaxBootRelocations; // 32 MB of table
            std::vector<u8> bytes = SerializeBootFile(d);
            std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
            LimitAddressSpaceTo(8 << 20);
            try {
                Runtime::ReadBootTables(file, {});
            } catch (const Runtime::BootFileError& error) {
                std::fputs(error.what(), stderr);
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^allocation failed$");
}

// Not under the sanitizers: their exit checks need to open files too.
TEST(LoaderResources, NoRandomSourceEndsTheRunWithoutAnErrorPrefix) {
    BootTool::BootDescription d = LoaderTest::SampleBoot(2);
    d.capabilities = 1;
    std::vector<u8> bytes = SerializeBootFile(d);
    EXPECT_EXIT(
        {
            std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
            const rlimit no_files = {}; // nothing can be opened, /dev/urandom included
            setrlimit(RLIMIT_NOFILE, &no_files);
            Runtime::ReadBootTables(file, {});
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^Cannot initialize stack canary\n$");
}

} // namespace
