// The statistics block and the guest's exit.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/guest_crt.h"
#include "runtime/guest_exit.h"
#include "runtime/libraries/kernel/misc.h"
#include "runtime/libraries/kernel/mutex.h"
#include "runtime/runtime_stats.h"

namespace {

using Runtime::StatsLine;
using Runtime::StatsValues;
using ::testing::ExitedWithCode;

// The capture works on file descriptor 1, so text still held in the stdio buffer is flushed into
// it before the capture is taken back. The returned string is the complete block, which lets
// callers compare it with equality.
std::string CapturedStats() {
    ::testing::internal::CaptureStdout();
    Runtime::PrintRuntimeStats();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// The block as printed with no source registered and no activity counted: 17 lines. It is compared
// as one string, so a new line, a renamed label or a changed order in the printer has to be
// repeated here.
const std::string zero_block =
    "Runtime: _init_env=0, atexit=0, __cxa_atexit=0, registered handlers=0\n"
    "Runtime: static guards acquired=0, released=0\n"
    "Runtime: guest threads created=0, exited=0, joined=0\n"
    "Runtime: mutexes created=0, locks=0, unlocks=0\n"
    "Runtime: condition variables created=0, waits=0, wakeups=0\n"
    "Runtime: rwlocks created=0, reads=0, writes=0, unlocks=0\n"
    "Runtime: semaphores created=0, deleted=0, acquired=0, signals=0, "
    "timeouts=0\n"
    "Runtime: event flags created=0, deleted=0, sets=0, waits=0, "
    "timeouts=0\n"
    "Runtime: AppContent references=0, initialized=0, parameter "
    "queries=0, list queries=0\n"
    "Runtime: direct memory allocations=0, maps=0, live=0, budget=0\n"
    "Runtime: flexible maps=0, in use=0, protects=0, queries=0, "
    "regions=0\n"
    "Runtime: Ajm batches=0, jobs=0, ATRAC9 frames decoded=0\n"
    "Runtime: audio ports opened=0, buffers output=0\n"
    "Runtime: pad reads=0, gamepad=none\n"
    "Runtime: save data mounts=0, memory writes=0\n"
    "Runtime: files opened=0, reads=0 (0 bytes), writes=0, not found=0\n"
    "Runtime: memory operations=0\n";

// Holds as long as nothing in the test process itself has counted an event. The tests below that
// lock mutexes or register handlers do so in a child, so the parent's counters stay at 0.
TEST(RuntimeStats, LinesWithoutSourcesPrintZerosAndNoGamepad) {
    EXPECT_EQ(CapturedStats(), zero_block);
}

// A source returns its counters in the order the line prints them, then a text. Here 12 becomes
// the read count and the text replaces "none" as the gamepad.
StatsValues PadValues() {
    return {{12}, "Test Pad"};
}
// The third value is 2^32. It has to print as 4294967296; a byte count cut to 32 bits would show
// 0.
StatsValues FileValues() {
    return {{1, 2, 0x1'0000'0000ull, 4, 5}, {}};
}
StatsValues AppContentValues() {
    // The line prints 32-bit counters.
    return {{1, 2, 3, 0x1'0000'0004ull}, {}};
}

TEST(RuntimeStats, RegisteredSourcesFillTheirLines) {
    Runtime::SetStatsSource(StatsLine::Pad, PadValues);
    Runtime::SetStatsSource(StatsLine::Files, FileValues);
    Runtime::SetStatsSource(StatsLine::AppContent, AppContentValues);
    const std::string block = CapturedStats();
    // Sources are process-wide and outlive the test. A null source takes the registration away,
    // and it happens before the checks so that the last one can print the block without them.
    Runtime::SetStatsSource(StatsLine::Pad, nullptr);
    Runtime::SetStatsSource(StatsLine::Files, nullptr);
    Runtime::SetStatsSource(StatsLine::AppContent, nullptr);

    EXPECT_NE(block.find("Runtime: pad reads=12, gamepad=Test Pad\n"), std::string::npos);
    EXPECT_NE(block.find("Runtime: files opened=1, reads=2 (4294967296 bytes), writes=4, not "
                         "found=5\n"),
              std::string::npos);
    // The fourth value is 2^32 + 4, and its low 32 bits print as 4.
    EXPECT_NE(block.find("Runtime: AppContent references=1, initialized=2, parameter queries=3, "
                         "list queries=4\n"),
              std::string::npos);
    // With the sources gone the lines fall back to zeros and "none"; the values of the previous
    // print are not kept.
    EXPECT_EQ(CapturedStats(), zero_block);
}

// An exit check matches the child's standard error, so the child first points standard output,
// where the block goes, at descriptor 2.
TEST(RuntimeStatsDeathTest, KernelCountersAndTheKernelLibrarysStops) {
    // Registration makes the kernel library's own orderly ends print this block.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Runtime::RegisterRuntimeStatistics();
            namespace K = Libraries::Kernel;
            K::ScePthreadMutex mutex{};
            K::scePthreadMutexInit(&mutex, nullptr, "stats");
            for (int i = 0; i < 3; ++i) {
                // Three pairs on one mutex give locks=3 and unlocks=3, while created=1 comes from
                // the single init call.
                K::scePthreadMutexLock(&mutex);
                K::scePthreadMutexUnlock(&mutex);
            }
            K::_exit(5);
        },
        ExitedWithCode(5),
        "^Runtime: guest requested _exit\\(5\\)\nRuntime: _init_env=0.*\n"
        "Runtime: mutexes created=1, locks=3, unlocks=3\n.*"
        // The memory lines come from the memory manager: its budget is never 0.
        "Runtime: direct memory allocations=0, maps=0, live=0, budget=[1-9][0-9]*\n"
        "Runtime: flexible maps=0, in use=0, protects=0, queries=0, regions=0\n"
        ".*Runtime: memory operations=0\n$");
}

// Prints the argument it was registered with, so the output shows both which registration ran and
// in what order.
void Handler(void* name) {
    std::printf("handler %s\n", static_cast<const char*>(name));
}
void PlainHandler() {
    std::printf("plain handler\n");
}

// Handlers are registered as A, plain, B, C and must run as C, B, plain, A, which shows that both
// registration calls feed one list. One atexit and three __cxa_atexit calls make four handlers.
// The pattern's 15 middle lines plus the first and last are the 17 of the block. The second child
// registers neither statistics nor handlers and still prints the block; its status -1 leaves the
// process as 255, the low eight bits.
TEST(GuestExitDeathTest, ExitLineHandlersNewestFirstStatisticsAndStatus) {
    // Static, so the names stay valid however late the handlers run. The address of a also serves
    // as the third argument of B's registration, and B still runs in its turn.
    static char a[] = "A", b[] = "B", c[] = "C";
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Runtime::RegisterRuntimeStatistics();
            Runtime::GuestCrt::__cxa_atexit(Handler, a, nullptr);
            Runtime::GuestCrt::atexit(PlainHandler);
            Runtime::GuestCrt::__cxa_atexit(Handler, b, a);
            Runtime::GuestCrt::__cxa_atexit(Handler, c, nullptr);
            Runtime::GuestExit(3);
        },
        ExitedWithCode(3),
        "^Runtime: guest requested exit\\(3\\)\nhandler C\nhandler B\nplain handler\nhandler A\n"
        "Runtime: _init_env=0, atexit=1, __cxa_atexit=3, registered handlers=4\n"
        "(Runtime: [^\n]*\n){15}Runtime: memory operations=0\n$");
    // Without handlers and with a negative status.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Runtime::GuestExit(-1);
        },
        ExitedWithCode(255), "^Runtime: guest requested exit\\(-1\\)\nRuntime: _init_env=0, ");
}

// The busy thread never returns, so an exit path that waited for other threads would hang here. It
// is detached because destroying a joinable std::thread ends the process through std::terminate.
TEST(GuestExitDeathTest, EndsWhileOtherThreadsStillRun) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            std::atomic<bool> running{false};
            std::thread busy([&running] {
                // The main thread spins on this flag, so the exit starts once the other thread is
                // really running.
                running = true;
                // Keeps taking the standard-output lock that the exit path needs as well.
                for (;;) {
                    std::fflush(stdout);
                }
            });
            busy.detach();
            while (!running) {
            }
            Runtime::GuestExit(9);
        },
        ExitedWithCode(9), "Runtime: memory operations=0\n$");
}

} // namespace
