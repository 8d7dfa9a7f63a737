/*
 * Exercises the reference counting of system modules and the AppContent service that is loaded
 * through it. The service needs a fixed order: install a profile, load the module, initialise,
 * then query. Breaking that order ends the process with code 21 and a STOP message, which the
 * death tests check in child processes. The state is shared by the whole process, and unloading
 * the module's last reference clears the initialisation.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/libraries/app_content/app_content.h"

namespace {

using namespace Libraries::AppContent;

// Each death test runs in a fresh child, where no profile has been installed.
TEST(AppContentDeathTest, StopsWithoutAProfileOrInTheWrongOrder) {
    // Loading the module is enough to stop when no profile is installed; no AppContent function
    // has to be called first.
    EXPECT_EXIT(sceSysmoduleLoadModule(0xB4), ::testing::ExitedWithCode(21),
                "STOP: AppContent needs --content-profile\n");
    EXPECT_EXIT(
        {
            InstallContentSource({});
            u32 count = 0;
            sceAppContentGetAddcontInfoList(0, nullptr, 0, &count);
        },
        ::testing::ExitedWithCode(21), "STOP: AppContent called before module load\n");
    // The profile and the module are in place and the parameter index is valid, so the skipped
    // initialisation is the only reason to stop.
    EXPECT_EXIT(
        {
            InstallContentSource({});
            sceSysmoduleLoadModule(kAppContentModule);
            s32 value = 0;
            sceAppContentAppParamGetInt(0, &value);
        },
        ::testing::ExitedWithCode(21), "STOP: AppContent query before initialization\n");
    // The full order is kept here, which leaves the service label 7 as the only thing wrong with
    // the query.
    EXPECT_EXIT(
        {
            InstallContentSource({});
            sceSysmoduleLoadModule(kAppContentModule);
            u8 init[32] = {};
            u8 boot[36];
            sceAppContentInitialize(init, boot);
            u32 count = 0;
            sceAppContentGetAddcontInfoList(7, nullptr, 0, &count);
        },
        ::testing::ExitedWithCode(21), "STOP: nonzero AppContent service label unsupported\n");
}

TEST(Sysmodule, ReferenceCounts) {
    struct Step {
        const char* what;
        s32 (*call)(u16);
        u16 id;
        s32 expected;
    };
    // The steps share one count for module 0x22, so their order matters. Two loads need two
    // unloads: after the first the module still counts as loaded, after the second it is gone. Id
    // 0 is refused by all three calls.
    const Step steps[] = {
        {"load 0", sceSysmoduleLoadModule, 0, kErrorInvalidModule},
        {"is-loaded 0", sceSysmoduleIsLoaded, 0, kErrorInvalidModule},
        {"unload 0", sceSysmoduleUnloadModule, 0, kErrorInvalidModule},
        {"never loaded", sceSysmoduleIsLoaded, 0x22, kErrorModuleNotLoaded},
        {"unload never loaded", sceSysmoduleUnloadModule, 0x22, kErrorModuleNotLoaded},
        {"load", sceSysmoduleLoadModule, 0x22, 0},
        {"load again", sceSysmoduleLoadModule, 0x22, 0},
        {"loaded", sceSysmoduleIsLoaded, 0x22, 0},
        {"unload one", sceSysmoduleUnloadModule, 0x22, 0},
        {"still loaded", sceSysmoduleIsLoaded, 0x22, 0},
        {"unload last", sceSysmoduleUnloadModule, 0x22, 0},
        {"gone", sceSysmoduleIsLoaded, 0x22, kErrorModuleNotLoaded},
    };
    ::testing::internal::CaptureStdout();
    for (const Step& step : steps) {
        EXPECT_EQ(step.call(step.id), step.expected) << step.what;
    }
    // Each successful load prints a line, even when the module is already loaded. The refused load
    // of id 0, the queries and the unloads print nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: system module 0x22 loaded (host implementation)\n"
              "Runtime: system module 0x22 loaded (host implementation)\n");
    // Starting from -1 shows that the call writes 0 to the result even though it returns an error.
    s32 result = -1;
    EXPECT_EQ(sceSysmoduleLoadModuleInternalWithArg(0, 0, nullptr, 0, &result),
              kErrorInvalidModule);
    EXPECT_EQ(result, 0);
    int info = 0;
    EXPECT_EQ(sceSysmoduleGetModuleInfoForUnwind(0, 0, &info), static_cast<s32>(0x80020003));
    EXPECT_EQ(sceSysmoduleGetModuleInfoForUnwind(0, 0, nullptr), static_cast<s32>(0x8002000E));
}

// The service over a profile: queries, the add-on list, the statistics and the profile's
// counters, and a fresh start after the module is unloaded.
TEST(AppContent, AnswersFromTheProfile) {
    std::atomic<u64> initializations{0};
    std::atomic<u64> references{0};
    // The profile carries five parameter values and pointers to the two counters, through which
    // the test sees loads and initialisations from outside the service.
    InstallContentSource({{10, -20, 30, 40, 50}, &initializations, &references});
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSysmoduleLoadModule(kAppContentModule), 0);
    EXPECT_EQ(references.load(), 1u);
    u8 init[32] = {};
    u8 boot[40];
    // The 0xAA fill makes untouched bytes visible: initialisation clears byte 35 and must leave
    // byte 36 alone, so a caller's 36-byte block is not overrun.
    std::memset(boot, 0xAA, sizeof(boot));
    EXPECT_EQ(sceAppContentInitialize(nullptr, boot), kErrorInvalidArgument);
    init[31] = 1;
    EXPECT_EQ(sceAppContentInitialize(init, boot), kErrorInvalidArgument);
    init[31] = 0;
    ASSERT_EQ(sceAppContentInitialize(init, boot), 0);
    EXPECT_EQ(boot[35], 0);
    EXPECT_EQ(boot[36], 0xAA);
    // The two refused attempts above are not counted.
    EXPECT_EQ(initializations.load(), 1u);
    EXPECT_EQ(sceAppContentInitialize(init, boot), kErrorAlreadyInitialized);

    s32 value = 0;
    // The index selects from the profile's five values, so 1 gives -20 and 5 is the first index
    // out of range.
    EXPECT_EQ(sceAppContentAppParamGetInt(1, &value), 0);
    EXPECT_EQ(value, -20);
    EXPECT_EQ(sceAppContentAppParamGetInt(5, &value), kErrorInvalidArgument);
    EXPECT_EQ(sceAppContentAppParamGetInt(0, nullptr), kErrorInvalidArgument);

    // Starting from 99 proves that the call stores the zero count itself, both without a list and
    // with room for one entry.
    u32 count = 99;
    EXPECT_EQ(sceAppContentGetAddcontInfoList(0, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    AddcontInfo list[2] = {};
    count = 99;
    EXPECT_EQ(sceAppContentGetAddcontInfoList(0, list, 1, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sceAppContentGetAddcontInfoList(0, nullptr, 0, nullptr), kErrorInvalidArgument);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Runtime: AppContent host provider loaded; references=1\n"
                   "Runtime: AppContent initialized; offline base-game profile, 0 add-on(s), none "
                   "mounted\n"
                   "Runtime: AppContent parameter 1 = -20\n"
                   "Runtime: AppContent add-on list: 0 of 0\n");

    AppContentStatistics stats = GetAppContentStatistics();
    EXPECT_EQ(stats.references, 1u);
    EXPECT_EQ(stats.initialized, 1u);
    // Only answered queries count: one of the three parameter calls and two of the three list
    // calls succeeded.
    EXPECT_EQ(stats.parameter_queries, 1u);
    EXPECT_EQ(stats.list_queries, 2u);

    // This drops the only reference, so the service's own statistics return to zero.
    EXPECT_EQ(sceSysmoduleUnloadModule(kAppContentModule), 0);
    stats = GetAppContentStatistics();
    EXPECT_EQ(stats.references, 0u);
    EXPECT_EQ(stats.initialized, 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(sceSysmoduleLoadModule(kAppContentModule), 0);
    EXPECT_EQ(sceAppContentInitialize(init, boot), 0); // uninitialised again by the unload
    ::testing::internal::GetCapturedStdout();
    // The profile's counters add up over the process and are not lowered by an unload: two loads
    // give 2 here, although only one reference is held.
    EXPECT_EQ(references.load(), 2u);
    EXPECT_EQ(initializations.load(), 2u);
}

} // namespace
