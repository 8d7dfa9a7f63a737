// The guest C run-time support: exit-handler order and finalisation, static-initialisation
// guards between threads, module TLS blocks per thread, and the stops with their statuses.

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/guest_crt.h"
#include "runtime/module_tls.h"

namespace Runtime {
namespace {

// Handlers append their letter; the fixture reads the order back.
std::string handler_trace;

// atexit handlers receive no argument, so they can only report through the shared string; each
// test clears it before it registers anything.
void HandlerA() {
    handler_trace += 'A';
}
void HandlerB() {
    handler_trace += 'B';
}
void HandlerC() {
    handler_trace += 'C';
}
// The argument must point to a NUL-terminated string, because it is appended as one.
void HandlerWithArgument(void* argument) {
    handler_trace += static_cast<const char*>(argument);
}
// Registers a handler while the exit list is being run, which is the case the end of the first
// test needs.
void RegistersAnother() {
    handler_trace += 'R';
    GuestCrt::atexit(HandlerA);
}

TEST(GuestCrtExit, HandlersRunNewestFirstOnceEachAndMayRegisterMore) {
    handler_trace.clear();
    // The counters run on for the whole process and other tests raise them too, so only
    // differences from this snapshot mean anything.
    const GuestCrt::Statistics before = GuestCrt::GetStatistics();
    ASSERT_EQ(GuestCrt::atexit(HandlerA), 0);
    ASSERT_EQ(GuestCrt::atexit(HandlerB), 0);
    ASSERT_EQ(GuestCrt::atexit(HandlerC), 0);
    EXPECT_EQ(GuestCrt::atexit(nullptr), -1);
    EXPECT_EQ(GuestCrt::__cxa_atexit(nullptr, nullptr, nullptr), -1);
    const GuestCrt::Statistics registered = GuestCrt::GetStatistics();
    EXPECT_EQ(registered.atexit - before.atexit, 3u); // the null ones change no counter
    EXPECT_EQ(registered.cxa_atexit, before.cxa_atexit);
    EXPECT_EQ(registered.registered_handlers - before.registered_handlers, 3u);

    // A null module handle selects every handler still registered, whichever call registered it.
    GuestCrt::__cxa_finalize(nullptr);
    EXPECT_EQ(handler_trace, "CBA");
    // Each handler is used up when it runs: a second pass adds nothing, and the trace stays "CBA"
    // instead of becoming "CBACBA".
    GuestCrt::__cxa_finalize(nullptr);
    EXPECT_EQ(handler_trace, "CBA");

    handler_trace.clear();
    ASSERT_EQ(GuestCrt::atexit(RegistersAnother), 0);
    // One call must be enough: RegistersAnother writes 'R' and adds HandlerA, and the same pass
    // has to notice the new entry and run it.
    GuestCrt::__cxa_finalize(nullptr);
    EXPECT_EQ(handler_trace, "RA");
}

TEST(GuestCrtExit, FinalisingOneModuleRunsOnlyItsHandlers) {
    handler_trace.clear();
    // Only the addresses of these variables matter; they serve as distinct module handles.
    int module_one = 0;
    int module_two = 0;
    // Arrays rather than literals, because the argument is a non-const void*. Static storage keeps
    // them valid even if a failed assertion leaves the handlers registered after the test returns.
    static char x[] = "x";
    static char y[] = "y";
    static char z[] = "z";
    ASSERT_EQ(GuestCrt::__cxa_atexit(HandlerWithArgument, x, &module_one), 0);
    ASSERT_EQ(GuestCrt::__cxa_atexit(HandlerWithArgument, y, &module_two), 0);
    ASSERT_EQ(GuestCrt::__cxa_atexit(HandlerWithArgument, z, &module_one), 0);
    int nobody = 0;
    // A handle that no handler was registered with runs nothing and leaves the list as it was.
    GuestCrt::__cxa_finalize(&nobody);
    EXPECT_EQ(handler_trace, "");
    // Newest first also holds within one module: z was registered after x, and y in between is
    // passed over.
    GuestCrt::__cxa_finalize(&module_one);
    EXPECT_EQ(handler_trace, "zx");
    // The null handle now finds only y, since x and z were used up by the call before.
    GuestCrt::__cxa_finalize(nullptr);
    EXPECT_EQ(handler_trace, "zxy");
}

TEST(GuestCrtExit, TheListGrowsPastItsFirstCapacity) {
    handler_trace.clear();
    // One more than twice the first capacity, so a single doubling of the list would not be
    // enough. The trace length then shows that no entry was lost or run twice on the way.
    const std::size_t count = GuestCrt::kExitHandlerInitialCapacity * 2 + 1;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(GuestCrt::atexit(HandlerB), 0);
    }
    GuestCrt::__cxa_finalize(nullptr);
    EXPECT_EQ(handler_trace, std::string(count, 'B'));
}

TEST(GuestCrtGuard, CompleteGuardsAreNotAcquiredAndAbortedOnesCanBeAgain) {
    const GuestCrt::Statistics before = GuestCrt::GetStatistics();
    // A guard of 1 means the object is already initialised: acquire returns 0 and the caller must
    // skip the initialiser.
    u64 done = 1;
    EXPECT_EQ(GuestCrt::__cxa_guard_acquire(&done), 0);
    EXPECT_EQ(GuestCrt::GetStatistics().guards_acquired, before.guards_acquired);

    u64 guard = 0;
    ASSERT_EQ(GuestCrt::__cxa_guard_acquire(&guard), 1);
    EXPECT_NE(guard >> 32, 0u); // the owner's thread number
    GuestCrt::__cxa_guard_abort(&guard);
    // Abort puts the guard back to untouched, so a later caller gets to try the initialisation
    // again.
    EXPECT_EQ(guard, 0u);
    int acquired_elsewhere = -1;
    // Acquired on another thread but released below on this one; join() orders the two, so the
    // plain int and the guard can be read here.
    std::thread([&] { acquired_elsewhere = GuestCrt::__cxa_guard_acquire(&guard); }).join();
    EXPECT_EQ(acquired_elsewhere, 1);
    GuestCrt::__cxa_guard_release(&guard);
    EXPECT_EQ(guard, 1u);
    EXPECT_EQ(GuestCrt::__cxa_guard_acquire(&guard), 0);
    const GuestCrt::Statistics after = GuestCrt::GetStatistics();
    // Two successful acquires, before and after the abort. The calls that returned 0 are not
    // counted, and the abort does not count as a release.
    EXPECT_EQ(after.guards_acquired - before.guards_acquired, 2u);
    EXPECT_EQ(after.guards_released - before.guards_released, 1u);
}

// Four threads race for a fresh guard in each of 20 rounds. One must win, and the others may
// return from acquire only once the object is ready.
TEST(GuestCrtGuard, ASecondThreadWaitsUntilTheFirstHasInitialised) {
    for (int round = 0; round < 20; ++round) {
        u64 guard = 0;
        std::atomic<int> initialisations{0};
        // Deliberately not atomic: the losers' reads are ordered after the winner's write only by
        // the guard itself.
        int object = 0;
        std::vector<std::thread> threads;
        std::atomic<int> saw_uninitialised{0};
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                if (GuestCrt::__cxa_guard_acquire(&guard) == 1) {
                    initialisations.fetch_add(1);
                    // Holds the guard long enough for the other threads to arrive while
                    // initialisation is still running; otherwise they might find it complete and
                    // never wait.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    object = 42;
                    GuestCrt::__cxa_guard_release(&guard);
                } else if (object != 42) {
                    saw_uninitialised.fetch_add(1);
                }
            });
        }
        // The threads hold references to this round's locals, so they all have to end before the
        // round does.
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(initialisations.load(), 1);
        EXPECT_EQ(saw_uninitialised.load(), 0);
    }
}

TEST(GuestCrtGuard, ReentryByTheSameThreadStops) {
    u64 guard = 0;
    // The statement runs in a child process, so the stop does not end the test program. A second
    // acquire that simply waited would hang, as the owner it waits for is the caller itself.
    EXPECT_EXIT(
        {
            GuestCrt::__cxa_guard_acquire(&guard);
            GuestCrt::__cxa_guard_acquire(&guard);
        },
        ::testing::ExitedWithCode(21),
        "STOP: recursive/concurrent static initialization is not supported yet");
}

TEST(GuestCrtStop, StackProtectorFailureEndsWithStatus22) {
    EXPECT_EXIT(GuestCrt::__stack_chk_fail(), ::testing::ExitedWithCode(22),
                "STOP: guest stack protector detected corruption");
}

TEST(GuestCrtMemory, MemoryFunctionsActLikeTheHostsAndAreCounted) {
    const u64 before = GuestCrt::GetStatistics().memory_operations;
    char a[8] = "abcdefg";
    char b[8]{};
    GuestCrt::memcpy(b, a, sizeof(a));
    // Source and destination overlap: "abc" moves one place right and gives "aabcefg". A plain
    // forward byte copy would smear the first letter into "aaaaefg".
    GuestCrt::memmove(b + 1, b, 3);
    GuestCrt::memset(a, 'z', 2);
    EXPECT_STREQ(b, "aabcefg");
    EXPECT_EQ(std::string(a), "zzcdefg");
    EXPECT_LT(GuestCrt::memcmp("abc", "abd", 3), 0);
    // One for each of the four GuestCrt calls above, comparison included.
    EXPECT_EQ(GuestCrt::GetStatistics().memory_operations - before, 4u);
}

TEST(GuestCrtQueries, HeapTraceInfoFillsItsThreeFields) {
    alignas(8) u8 record[32];
    // A known fill makes bytes the call leaves alone recognisable afterwards.
    std::memset(record, 0xAB, sizeof(record));
    ASSERT_EQ(GuestCrt::sceLibcHeapGetTraceInfo(record), 0);
    u32 count = 1;
    u64 small = 0;
    u64 large = 0;
    std::memcpy(&count, record + 12, 4);
    std::memcpy(&small, record + 16, 8);
    std::memcpy(&large, record + 24, 8);
    EXPECT_EQ(count, 0u);
    ASSERT_NE(small, 0u);
    ASSERT_NE(large, 0u);
    // The address must be readable for at least 512 bytes, so the last of them is read, not just
    // the pointer checked.
    EXPECT_EQ(reinterpret_cast<const u8*>(large)[511], 0);
    EXPECT_EQ(record[0], 0xAB); // nothing else written
    EXPECT_EQ(GuestCrt::sceLibcHeapGetTraceInfo(nullptr), static_cast<s32>(0x80020016));
}

TEST(GuestCrtQueries, AnnouncementsPrintTheirLinesAndInitEnvIsCounted) {
    const u64 before = GuestCrt::GetStatistics().init_env;
    ::testing::internal::CaptureStdout();
    EXPECT_GE(GuestCrt::_init_env(), 0);
    EXPECT_GE(GuestCrt::_sceKernelRtldSetApplicationHeapAPI(nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: _init_env returned (verified libc implementation: RET)\n"
              "Runtime: application heap API registered\n");
    EXPECT_EQ(GuestCrt::GetStatistics().init_env - before, 1u);
    GuestCrt::SetProcessParamAddress(0x1234000);
    EXPECT_EQ(GuestCrt::sceKernelGetProcParam(), 0x1234000u);
}

// A module TLS image of 8 initialised bytes in a 16-byte block.
const u8 module_image[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class ModuleTlsTest : public ::testing::Test {
protected:
    // Runs before each test, so registering module 3 again with the same values has to be accepted
    // when both tests share a process.
    void SetUp() override { RegisterModuleTls(3, {reinterpret_cast<u64>(module_image), 8, 16}); }
};

TEST_F(ModuleTlsTest, BlocksArePerThreadCopiesOfTheImage) {
    // On fresh threads: a thread keeps its blocks for its whole life.
    const TlsIndex first{3, 0};
    // The last valid offset of the 16-byte block.
    const TlsIndex last{3, 15};
    u8* block = nullptr;
    u8* other = nullptr;
    u8 other_first = 0;
    std::thread([&] {
        block = static_cast<u8*>(GuestCrt::__tls_get_addr(&first));
        EXPECT_EQ(std::memcmp(block, module_image, 8), 0);
        // The first byte past the 8-byte image; the rest of the block starts as zeros.
        EXPECT_EQ(block[8], 0);
        EXPECT_EQ(GuestCrt::__tls_get_addr(&last), block + 15);
        EXPECT_EQ(GuestCrt::__tls_get_addr(&first), block); // same block on the second access
        block[0] = 99;
        // Started while the outer thread is still alive, so both blocks exist at once and cannot
        // share an address. The inner thread must see 1 from the image, not the 99 just written to
        // the outer copy.
        std::thread([&] {
            other = static_cast<u8*>(GuestCrt::__tls_get_addr(&first));
            other_first = other[0];
        }).join();
    }).join();
    // Both threads have ended, so the pointers are only compared here; the byte was copied out
    // while its thread still ran.
    EXPECT_NE(other, block);
    EXPECT_EQ(other_first, 1);
}

TEST_F(ModuleTlsTest, UnsupportedModulesAndOffsetsStop) {
    // Offset 16 is the first one past module 3's block. The other entries use offset 0, so there
    // it is the module number that gets refused.
    const TlsIndex cases[] = {{3, 16}, {1, 0}, {8, 0}, {4, 0} /* unregistered */};
    for (const TlsIndex& index : cases) {
        EXPECT_EXIT(GuestCrt::__tls_get_addr(&index), ::testing::ExitedWithCode(21),
                    "STOP: unsupported TLS module/offset")
            << index.module_id << " " << index.offset;
    }
    EXPECT_EXIT(GuestCrt::__tls_get_addr(nullptr), ::testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
}

} // namespace
} // namespace Runtime
