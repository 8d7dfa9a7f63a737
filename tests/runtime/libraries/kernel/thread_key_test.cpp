// Thread-specific keys and once-initialisation: key numbering and limits, destructor passes at a
// guest thread's end, and one run of a once routine among racing callers.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/guest_reservation.h"
#include "runtime/libraries/kernel/thread.h"
#include "runtime/libraries/kernel/thread_key.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;

class ThreadKeyTest : public ::testing::Test {
protected:
    void SetUp() override { GuestMemory::SetReserveWindowForTests(0x4000, 0x4000); }
};

TEST_F(ThreadKeyTest, KeysRunFrom1To255AndThe256thCreationIsEagain) {
    std::vector<u32> keys;
    // Creates keys until one is refused instead of counting to 255, so keys already in use do not
    // matter. The size check at the end of the body stops the loop if no refusal comes.
    for (;;) {
        u32 key = 0;
        const s32 result = scePthreadKeyCreate(&key, nullptr);
        if (result != 0) {
            EXPECT_EQ(result, Code(0x80020023));
            break;
        }
        EXPECT_GE(key, 1u);
        EXPECT_LE(key, 255u);
        keys.push_back(key);
        ASSERT_LE(keys.size(), 255u);
    }
    u32 key = 0;
    // The pthread_ names return the bare error number, and the scePthread ones return it added to
    // 0x80020000: 35 is 0x23, and 22 is 0x16.
    EXPECT_EQ(pthread_key_create(&key, nullptr), 35);
    EXPECT_EQ(scePthreadKeyCreate(nullptr, nullptr), Code(0x80020016));
    // Keys outlive the test body, so they are given back for later tests in the same process to
    // create their own.
    for (const u32 k : keys) {
        EXPECT_EQ(scePthreadKeyDelete(k), 0);
    }
    EXPECT_EQ(scePthreadKeyDelete(keys.front()), Code(0x80020016)); // no longer in use
    EXPECT_EQ(scePthreadKeyDelete(0), Code(0x80020016));
    EXPECT_EQ(pthread_key_delete(256), 22);
}

TEST_F(ThreadKeyTest, ValuesArePerThreadAndOutOfRangeKeysReadAsNull) {
    u32 key = 0;
    ASSERT_EQ(scePthreadKeyCreate(&key, nullptr), 0);
    EXPECT_EQ(scePthreadSetspecific(key, 0x1234), 0);
    // Starts at 1 so that the 0 expected below must have come from the other thread's read.
    u64 other = 1;
    std::thread([&] { other = scePthreadGetspecific(key); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(scePthreadGetspecific(key), 0x1234u);
    EXPECT_EQ(scePthreadGetspecific(0), 0u);
    EXPECT_EQ(scePthreadGetspecific(256), 0u);
    EXPECT_EQ(scePthreadSetspecific(0, 1), Code(0x80020016));
    EXPECT_EQ(pthread_setspecific(256, 1), 22);
    ASSERT_EQ(scePthreadKeyDelete(key), 0);
    EXPECT_EQ(scePthreadSetspecific(key, 1), Code(0x80020016));
    EXPECT_EQ(scePthreadGetspecific(key), 0x1234u); // the in-use flag is not tested
}

// Global because a destructor is a plain function that receives only the value, so Resetting has
// no other way to learn its key.
u32 resetting_key = 0;
std::atomic<int> resetting_calls{0};
std::atomic<u64> last_value{0};

void Resetting(u64 value) {
    last_value = value;
    resetting_calls.fetch_add(1);
    scePthreadSetspecific(resetting_key, value + 1); // sets its key again every time
}

u32 plain_key = 0;
std::atomic<int> plain_calls{0};
// Does not set its key again, so one call is expected even though the other key forces further
// passes. The value must therefore be cleared once it has been handed over.
void Plain(u64) {
    plain_calls.fetch_add(1);
}

u64 SetBothKeys(u64) {
    // Runs on the guest thread, since values belong to the thread that sets them and its end is
    // what triggers the destructors.
    scePthreadSetspecific(resetting_key, 10);
    scePthreadSetspecific(plain_key, 5);
    return 0;
}

TEST_F(ThreadKeyTest, DestructorsRunAtThreadExitForAtMostFourPasses) {
    resetting_calls = 0;
    plain_calls = 0;
    ASSERT_EQ(scePthreadKeyCreate(&resetting_key, Resetting), 0);
    ASSERT_EQ(scePthreadKeyCreate(&plain_key, Plain), 0);
    ScePthread thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, SetBothKeys, 0, nullptr), 0);
    // The counts are read only after the join, by which time the thread's destructors must have
    // run.
    ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    EXPECT_EQ(resetting_calls.load(), 4);
    // The passes hand over 10, 11, 12 and 13. The fourth call stores 14, which no destructor
    // receives.
    EXPECT_EQ(last_value.load(), 13u);
    EXPECT_EQ(plain_calls.load(), 1);
    scePthreadKeyDelete(resetting_key);
    scePthreadKeyDelete(plain_key);
}

std::atomic<int> once_runs{0};
void OnceRoutine() {
    once_runs.fetch_add(1);
    // Keeps the routine running for a while, so that other callers are likely to arrive before it
    // has finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(ThreadKeyTest, OnceRunsTheRoutineOnceAndLateCallersWaitForIt) {
    once_runs = 0;
    s32 once = 0;
    std::atomic<int> after_done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            // The control word is expected to read 1 once the routine is done. A caller let
            // through early would read something else and leave `after_done` below 8.
            EXPECT_EQ(scePthreadOnce(&once, OnceRoutine), 0);
            // Nobody returns before the routine has finished.
            if (std::atomic_ref<s32>{once}.load() == 1) {
                after_done.fetch_add(1);
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(once_runs.load(), 1);
    EXPECT_EQ(after_done.load(), 8);
    // A null control word and a null routine are both refused, the latter even though `once` has
    // already completed.
    EXPECT_EQ(scePthreadOnce(nullptr, OnceRoutine), Code(0x80020016));
    EXPECT_EQ(pthread_once(&once, nullptr), 22);
}

} // namespace
} // namespace Libraries::Kernel
