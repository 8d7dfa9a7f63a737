/*
 * Checks how host error numbers become console codes and the plain numbers returned by
 * pthread-style calls. Pthread results go through a strict table, where an unexpected error gives
 * no value or stops the process. General errno values go through a table that falls back to 5 for
 * numbers it does not know.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/console_errno.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/pthread_error.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;

struct PthreadCase {
    int host;
    s32 console;
    s32 posix;
};

TEST(PthreadErrorTest, HostResultsTranslateToConsoleAndPosixCodes) {
    const PthreadCase cases[] = {
        {0, 0, 0},
        {EPERM, Code(0x80020001), 1},
        {EAGAIN, Code(0x80020023), 35},
        {ENOMEM, Code(0x8002000C), 12},
        {EBUSY, Code(0x80020010), 16},
        {EINVAL, Code(0x80020016), 22},
        {EDEADLK, Code(0x8002000B), 11},
        {ETIMEDOUT, Code(0x8002003C), 60},
    };
    for (const PthreadCase& c : cases) {
        SCOPED_TRACE(c.host);
        const auto result = TranslatePthreadResult(c.host, true);
        // Must be an ASSERT, since the lines below dereference the optional.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, c.console);
        // The plain number is derived from the console code, not from the host number: EAGAIN
        // becomes 0x80020023, whose low part 0x23 is 35.
        EXPECT_EQ(PosixResult(*result), c.posix);
    }
    // Only timed operations may time out; anything outside the table has no console meaning.
    EXPECT_FALSE(TranslatePthreadResult(ETIMEDOUT, false).has_value());
    EXPECT_FALSE(TranslatePthreadResult(ENOENT, true).has_value());
}

TEST(PthreadErrorTest, UnmappedHostErrorStops) {
    // The call ends the process, so it runs in a child that must exit with 21. The message carries
    // the host number, 2 for ENOENT.
    EXPECT_EXIT(TranslatePthreadResultOrStop(ENOENT, false), testing::ExitedWithCode(21),
                "STOP: unmapped host pthread error 2\n");
    EXPECT_EXIT(TranslatePthreadResultOrStop(ETIMEDOUT, false), testing::ExitedWithCode(21),
                "STOP: unmapped host pthread error 110\n");
}

TEST(ConsoleErrnoTest, TranslatesHostNumbers) {
    // Host 11 and 35 trade places (11 gives 35, 35 gives 11), so a number passed through
    // untranslated would name a different error.
    const std::pair<int, s32> cases[] = {
        {0, 0},   {1, 1},    {10, 10}, {11, 35}, {13, 13},  {15, 5},  {22, 22},
        {26, 5},  {32, 32},  {33, 5},  {34, 34}, {35, 11},  {36, 63}, {37, 5},
        {38, 78}, {39, 66},  {40, 62}, {41, 5},  {74, 5},   {75, 84}, {76, 5},
        {109, 5}, {110, 60}, {111, 5}, {124, 5}, {125, 85}, {126, 5}, {-1, 5},
    };
    for (const auto& [host, console] : cases) {
        EXPECT_EQ(ConsoleErrnoTable::Translate(host), console) << host;
    }
    EXPECT_EQ(ConsoleErrorCode(0), 0);
    // 200 is unknown, so it falls back to 5 before the 0x80020000 base is applied. Zero stays 0
    // and gets no base.
    EXPECT_EQ(ConsoleErrorCode(200), Code(0x80020005));
    EXPECT_EQ(ConsoleErrorCode(EINVAL), Code(0x80020016));
}

} // namespace
} // namespace Libraries::Kernel
