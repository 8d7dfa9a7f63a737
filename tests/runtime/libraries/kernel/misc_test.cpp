/*
 * Checks a group of small kernel calls: constant answers, module queries, trophy unlocking,
 * resource usage, process exit, debug stops and the Neo mode setting. Most calls run directly and
 * are checked by return value, guest error number or captured output. The calls that end the
 * process run in a child as death tests, where the exit status and the text on standard error are
 * the result. Neo mode is also tested in child processes, because its value is kept for the life
 * of the process.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/neo_mode.h"
#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/misc.h"

namespace {

namespace K = Libraries::Kernel;
using Libraries::Kernel::ConsoleRusage;
using Libraries::Kernel::GetGuestErrno;
using Libraries::Kernel::SetGuestErrno;
using ::testing::ExitedWithCode;

TEST(KernelMisc, ConstantAnswers) {
    EXPECT_EQ(K::getpagesize(), 16384);
    EXPECT_EQ(K::getpid(), 1000);
    EXPECT_EQ(K::getargc(), 1);
    // The argument list matches the count of 1: one name, then the null pointer that ends the
    // list.
    char** argv = K::getargv();
    EXPECT_STREQ(argv[0], "eboot.bin");
    EXPECT_EQ(argv[1], nullptr);
    EXPECT_EQ(K::sceKernelIsAddressSanitizerEnabled(), 0);
    EXPECT_EQ(K::sceKernelGetSanitizerMallocReplaceExternal(), 0);
    EXPECT_EQ(K::sceKernelGetSanitizerNewReplaceExternal(), 0);
    EXPECT_EQ(K::sceKernelMlock(nullptr, 0), 0);
    EXPECT_EQ(K::msync(nullptr, 0, 0), 0);
    EXPECT_EQ(K::__elf_phdr_match_addr(nullptr, 0), 0);
    EXPECT_EQ(K::_is_signal_return(nullptr), 0);
    K::__pthread_cxa_finalize(nullptr);
    EXPECT_EQ(K::sceKernelInternalMemoryGetModuleSegmentInfo(nullptr),
              static_cast<s32>(0x80020002));
}

// The two queries differ in what they check. The lookup by address refuses flags 3 before it looks
// at the pointer, so flags 3 with a null pointer gives 0x80020016. The unwind lookup gives the
// same answer for these flags and reports 0x8002000E just for the null pointer.
TEST(KernelMisc, ModuleQueriesFindNoModule) {
    char info[512];
    struct Case {
        s32 flags;
        void* info;
        s32 from_addr;
        s32 for_unwind;
    };
    const Case cases[] = {
        {0, info, static_cast<s32>(0x80020003), static_cast<s32>(0x80020003)},
        {2, info, static_cast<s32>(0x80020003), static_cast<s32>(0x80020003)},
        {3, info, static_cast<s32>(0x80020016), static_cast<s32>(0x80020003)},
        {3, nullptr, static_cast<s32>(0x80020016), static_cast<s32>(0x8002000E)},
        {1, nullptr, static_cast<s32>(0x8002000E), static_cast<s32>(0x8002000E)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(K::sceKernelGetModuleInfoFromAddr(0x1234, c.flags, c.info), c.from_addr);
        EXPECT_EQ(K::sceKernelGetModuleInfoForUnwind(0x1234, c.flags, c.info), c.for_unwind);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(K::sceKernelStopUnloadModule(42, 0, nullptr, 0, nullptr, nullptr),
              static_cast<s32>(0x80020003));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: sceKernelStopUnloadModule(42): no such module\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(K::sceKernelPrintBacktraceWithModuleInfo(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Runtime: guest requested a backtrace (not available)\n");
}

TEST(KernelMisc, TrophyUnlock) {
    // Starts at a value that the call must replace: -1 means that no platinum trophy was unlocked.
    // The second call shows that the pointer may be null.
    s32 platinum = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Libraries::NpTrophy::sceNpTrophyUnlockTrophy(1, 2, 17, &platinum), 0);
    EXPECT_EQ(Libraries::NpTrophy::sceNpTrophyUnlockTrophy(1, 2, 18, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: trophy 17 unlocked\nRuntime: trophy 18 unlocked\n");
    EXPECT_EQ(platinum, -1);
}

TEST(KernelMisc, ResourceUsage) {
    ConsoleRusage usage;
    // Fills the structure with a nonzero pattern, so the zeros found in the remaining words below
    // must have been written by the call.
    std::memset(&usage, 0xAB, sizeof(usage));
    // Burn a little CPU so the process time is not zero.
    volatile u64 sink = 0;
    // Since sink is volatile, the compiler must keep these additions and cannot remove the loop.
    for (u64 i = 0; i < 20'000'000; ++i) {
        sink = sink + i;
    }
    ASSERT_EQ(K::getrusage(0, &usage), 0);
    // Seconds and microseconds are added up because a short run may leave the seconds at 0. The
    // microseconds alone must stay below one full second.
    EXPECT_GT(usage.user_seconds * 1'000'000 + usage.user_microseconds, 0);
    EXPECT_LT(usage.user_microseconds, 1'000'000);
    for (const s64 word : usage.rest) {
        EXPECT_EQ(word, 0);
    }
    ASSERT_EQ(K::getrusage(1, &usage), 0);
    // 0 and 1 are accepted, so -1 and 2 are the nearest values outside. The error number is set to
    // 0 before each call, so an old 22 cannot satisfy the check.
    for (const s32 who : {-1, 2}) {
        SetGuestErrno(0);
        EXPECT_EQ(K::getrusage(who, &usage), -1);
        EXPECT_EQ(GetGuestErrno(), 22);
    }
    SetGuestErrno(0);
    EXPECT_EQ(K::getrusage(0, nullptr), -1);
    EXPECT_EQ(GetGuestErrno(), 22);
}

// Stands in for the statistics output, so the exit test can check that the registered function is
// called and when.
void DumpForTest() {
    std::printf("Runtime: statistics line\n");
}

TEST(KernelMiscDeathTest, ExitPrintsAndEndsWithTheStatus) {
    // The pattern below is anchored at both ends, so it also fixes the order: the exit message
    // first, then the statistics line, and nothing else. The parentheses are escaped because they
    // would form a group.
    K::SetStatisticsDump(DumpForTest);
    // Standard output joins standard error in the child so that the death test can read it.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            K::_exit(3);
        },
        ExitedWithCode(3), "^Runtime: guest requested _exit\\(3\\)\nRuntime: statistics line\n$");
}

TEST(KernelMiscDeathTest, DebugRequestsStopWithStatus23) {
    K::SetStatisticsDump(DumpForTest);
    // Debug requests end the process with status 23. The anchored patterns check the complete
    // message on standard error, while those without anchors look for a part of it.
    EXPECT_EXIT(K::sceKernelDebugRaiseException(0xDEAD, 0x1122334455667788ull), ExitedWithCode(23),
                "^STOP: guest raised debug exception code=0xdead argument=0x1122334455667788\n$");
    EXPECT_EXIT(K::sceKernelDebugRaiseExceptionOnReleaseMode(1, 2), ExitedWithCode(23),
                "code=0x1 argument=0x2");
    EXPECT_EXIT(K::sigreturn(), ExitedWithCode(23),
                "^STOP: guest C\\+\\+ exception unwinding \\(sigreturn/__Ux86_64_setcontext\\) is "
                "not supported\n$");
    EXPECT_EXIT(K::__Ux86_64_setcontext(), ExitedWithCode(23), "is not supported");
}

// Packs three answers into one exit status. With first "10" and second "0", a cached setting gives
// 1 * 10 + 1 + 1 * 100 = 111. If the second answer followed the changed variable, the sum would be
// 110.
int NeoModeAfterChange(const char* first, const char* second) {
    if (first == nullptr) {
        unsetenv("ZQ_NEO_MODE");
    } else {
        setenv("ZQ_NEO_MODE", first, 1);
    }
    const s32 before = K::sceKernelIsNeoMode();
    setenv("ZQ_NEO_MODE", second, 1);
    const s32 after = K::sceKernelIsNeoMode();
    return before * 10 + after + Common::NeoMode() * 100;
}

TEST(KernelMiscDeathTest, NeoModeIsReadOnceAndCached) {
    // Each case runs in a fresh process: the cache lives for the life of the process.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // In this style the child starts the test program afresh instead of continuing from a copy of
    // this process, so it does not inherit a setting that was already cached here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* first;
        const char* second;
        int status; // 100 * NeoMode + 10 * first answer + second answer
    };
    // "1" and "10" turn the mode on, while "yes", "true", "0" and an unset variable leave it off.
    // The second value is the opposite in each row, so a repeated read would change the status.
    const Case cases[] = {
        {"10", "0", 111}, {"1", "0", 111}, {"yes", "1", 0},   {"0", "1", 0},
        {"true", "1", 0}, {"", "1", 0},    {nullptr, "1", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(std::exit(NeoModeAfterChange(c.first, c.second)), ExitedWithCode(c.status), "")
            << (c.first ? c.first : "(unset)");
    }
    // The style is a global flag, so it is put back for the tests that run later.
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
