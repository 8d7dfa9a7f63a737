/*
 * Checks that one registration call appends the event-queue and media-player functions to the
 * symbol table in a fixed order, makes them findable by key and starts a service thread.
 * CheckRegistration does the work in a child process and reports through its return value: 0 for
 * success, any other number for the step that failed. It ends with a timer still running, so the
 * process exit is part of the test as well.
 */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/hle_symbol.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/kernel/registration.h"
#include "support/thread_names.h"

namespace {

// The text searched for is exactly 15 characters long, so a change to the start of the thread's
// name must be repeated here.
bool ServiceThreadNamed() {
    // The platform keeps 15 bytes of a thread name.
    return TestSupport::CountThreadsNamed("zq:kernel_servi") != 0;
}

// The thread names itself as it starts.
bool ServiceThreadRuns() {
    // Up to 2000 tries with a pause of at least 1 ms each give the thread about two seconds or
    // more to appear before the check fails.
    for (int i = 0; i < 2000; ++i) {
        if (ServiceThreadNamed()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return false;
}

// Checked in a fresh process: the symbol table is process-wide and only grows.
int CheckRegistration() {
    // The table may already hold records from elsewhere, so every index below is counted from this
    // size.
    const std::size_t before = HleSymbols().size();
    Kernel::RegisterEventQueueAndAvPlayer();
    const std::vector<HleSymbol>& table = HleSymbols();
    struct Expected {
        const char* nid;
        const char* library;
        void* function;
    };
    // The functions have different signatures; casting each to void* lets one array hold them and
    // compare them with the table.
    const auto fn = [](auto* f) { return reinterpret_cast<void*>(f); };
    // The order is part of the check: entry i must be record before + i. A function added to the
    // registration needs its line at the same place here.
    const Expected expected[] = {
        {"nh2IFMgKTv8", "libScePosix", fn(Kernel::posix_kqueue)},
        {"RW-GEfpnsqg", "libScePosix", fn(Kernel::posix_kevent)},
        {"D0OdFMjp46I", "libkernel", fn(Kernel::sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", "libkernel", fn(Kernel::sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", "libkernel", fn(Kernel::sceKernelWaitEqueue)},
        {"vz+pg2zdopI", "libkernel", fn(Kernel::sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", "libkernel", fn(Kernel::EqueueAddUserEvent)},
        {"WDszmSbWuDk", "libkernel", fn(Kernel::EqueueAddClearingUserEvent)},
        {"R74tt43xP6k", "libkernel", fn(Kernel::EqueueAddHrTimerEvent)},
        {"J+LF6LwObXU", "libkernel", fn(Kernel::EqueueDeleteHrTimerEvent)},
        {"57ZK+ODEXWY", "libkernel", fn(Kernel::EqueueAddTimerEvent)},
        {"YWQFUyXIVdU", "libkernel", fn(Kernel::EqueueDeleteTimerEvent)},
        {"F6e0kwo4cnk", "libkernel", fn(Kernel::EqueueTriggerUserEvent)},
        {"LJDwdSNTnDg", "libkernel", fn(Kernel::EqueueDeleteUserEvent)},
        {"mJ7aghmgvfc", "libkernel", fn(Kernel::EqueueGetEventIdent)},
        {"23CPPI1tyBY", "libkernel", fn(Kernel::EqueueGetEventFilter)},
        {"kwGyyjohI50", "libkernel", fn(Kernel::EqueueGetEventData)},
    };
    const std::size_t player_first = before + std::size(expected);
    constexpr std::size_t kPlayerFunctions = 26;
    // 17 kernel records plus 26 player records must make 43 new ones. Testing the size first also
    // keeps the indexing in both loops inside the table.
    if (table.size() != player_first + kPlayerFunctions) {
        return 1;
    }
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const HleSymbol& record = table[before + i];
        // The module is compared with a constant because the two libScePosix records belong to the
        // module libkernel as well.
        if (record.nid != expected[i].nid || record.library != expected[i].library ||
            record.module != "libkernel" || record.function != expected[i].function) {
            return 2;
        }
    }
    // The media player's records follow, in its table's order, under its own library and module.
    const auto player = Libraries::AvPlayer::AvPlayerFunctions();
    for (std::size_t i = 0; i < kPlayerFunctions; ++i) {
        const HleSymbol& record = table[player_first + i];
        if (record.nid != player[i].nid || record.library != "libSceAvPlayer" ||
            record.module != "libSceAvPlayer" || record.function != player[i].function) {
            return 5;
        }
    }
    // A lookup key joins the function's identifier, library and module with '#'. The return codes
    // are only labels and do not follow the order of the steps.
    if (FindHleSymbol("o3+RWnHViSg#libSceAvPlayer#libSceAvPlayer") !=
        reinterpret_cast<void*>(Libraries::AvPlayer::sceAvPlayerGetVideoData)) {
        return 6;
    }
    if (FindHleSymbol("fzyMKs9kim0#libkernel#libkernel") !=
        reinterpret_cast<void*>(Kernel::sceKernelWaitEqueue)) {
        return 3;
    }
    if (!ServiceThreadRuns()) {
        return 4;
    }
    // A periodic timer keeps the service busy: the exit must still stop and join it.
    s64 queue = 0;
    Kernel::sceKernelCreateEqueue(&queue, "exit");
    Kernel::EqueueAddTimerEvent(queue, 1, 1000, 0);
    // Leaves time for the timer to get going. The queue is deliberately not deleted, so the
    // service still has work when the process exits.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    return 0;
}

TEST(EventQueueRegistration, RecordsInOrderAndTheServiceThread) {
    TestSupport::FreshProcess fresh;
    // std::exit runs the exit handlers and static destructors in the child, so a service thread
    // that could not be stopped would keep the expected code 0 from being reported.
    EXPECT_EXIT(std::exit(CheckRegistration()), ::testing::ExitedWithCode(0), "");
}

} // namespace
