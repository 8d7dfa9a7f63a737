/*
 * Tests event flags, 64-bit patterns whose bits threads poll or wait for, and which other threads
 * set, clear, cancel or delete. MakeFlag creates the flag, and BlockedWait runs one wait on its
 * own thread and publishes the outcome through atomics, so the test can see both that a waiter is
 * still blocked and what it got in the end. A test starts its waiters, acts on the flag, joins the
 * threads and then checks result and pattern. The order of the starts matters, because grants
 * follow the order in which the waiters blocked.
 */
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/event_flag.h"
#include "runtime/libraries/kernel/sync_test_util.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;
using SyncTest::kBusy;
using SyncTest::kInvalid;
using SyncTest::kSrch;
using SyncTest::kHangGuardMicros;
using SyncTest::Stopwatch;


// The ASSERT macros work only in functions that return void, so a failed create is recorded with
// EXPECT and the test goes on with the id as it is.
SceKernelEventFlag MakeFlag(u32 attribute, u64 pattern) {
    SceKernelEventFlag id = 0;
    EXPECT_EQ(sceKernelCreateEventFlag(&id, "flag", attribute, pattern, nullptr), 0);
    return id;
}

// A result of 1 means the wait has not returned: the tests expect 0 or a negative code from a
// finished one. The thread must be joined before the object goes out of scope, because destroying
// a joinable std::thread ends the process.
struct BlockedWait {
    std::atomic<s32> result{1};
    std::atomic<u64> pattern{0};
    std::atomic<pid_t> tid{0};
    std::thread thread;

    /// Starts a blocking wait and returns once it has blocked.
    void Start(SceKernelEventFlag id, u64 bits, u32 mode) {
        // The lambda keeps a pointer to this object, so the object must stay in place until the
        // thread is joined.
        thread = std::thread([this, id, bits, mode] {
            // Published before the wait, because Start uses this id to find out when the thread
            // has gone to sleep.
            tid = SyncTest::CurrentTid();
            u64 out = 0;
            const s32 r = sceKernelWaitEventFlag(id, bits, mode, &out, nullptr);
            // The pattern is stored before the result, so a reader that sees the final result also
            // sees the pattern that belongs to it.
            pattern = out;
            result = r;
        });
        EXPECT_TRUE(SyncTest::WaitUntilAsleep(tid));
    }
};

TEST(EventFlagTest, CreateChecksArgumentsAndAnnouncesTheFlag) {
    SceKernelEventFlag id = 0;
    const int options = 0;
    EXPECT_EQ(sceKernelCreateEventFlag(nullptr, "f", 0, 0, nullptr), kInvalid);
    EXPECT_EQ(sceKernelCreateEventFlag(&id, nullptr, 0, 0, nullptr), kInvalid);
    EXPECT_EQ(sceKernelCreateEventFlag(&id, "f", 0, 0, &options), kInvalid);
    // The refused attributes are 0x40, 0x04 and 0x30. The last one combines 0x10 and 0x20, which
    // are each accepted alone in the tests below.
    EXPECT_EQ(sceKernelCreateEventFlag(&id, "f", 0x40, 0, nullptr), kInvalid);
    EXPECT_EQ(sceKernelCreateEventFlag(&id, "f", 0x04, 0, nullptr), kInvalid);
    EXPECT_EQ(sceKernelCreateEventFlag(&id, "f", 0x30, 0, nullptr), kInvalid);
    // A failed create must leave the caller's id untouched.
    EXPECT_EQ(id, 0u);

    testing::internal::CaptureStdout();
    ASSERT_EQ(sceKernelCreateEventFlag(&id, "f", 0, 0, nullptr), 0);
    const std::string plain = testing::internal::GetCapturedStdout();
    EXPECT_EQ(plain,
              "Runtime: event flag id=" + std::to_string(id) + " \"f\", attr=0, pattern=0\n");

    SceKernelEventFlag second = 0;
    const std::string long_name(40, 'n');
    testing::internal::CaptureStdout();
    ASSERT_EQ(sceKernelCreateEventFlag(&second, long_name.c_str(), 0x23, 0x5A, nullptr), 0);
    const std::string named = testing::internal::GetCapturedStdout();
    // The 40-character name is cut to 31 characters. Nonzero numbers are printed in hex with a 0x
    // prefix, while zero is a bare 0, as in the line before.
    EXPECT_EQ(named, "Runtime: event flag id=" + std::to_string(second) + " \"" +
                         std::string(31, 'n') + "\", attr=0x23, pattern=0x5a\n");
    // Ids are handed out in sequence, so no other flag may be created between these two calls.
    EXPECT_EQ(second, id + 1);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), 0);
    EXPECT_EQ(sceKernelDeleteEventFlag(second), 0);
}

TEST(EventFlagTest, ModesAreCheckedBeforeTheLookup) {
    // No flag has this id, so a valid call would end in kSrch. Getting kInvalid shows that the
    // arguments were checked before the id was looked up.
    const SceKernelEventFlag unknown = 0xDEAD'BEEF'0000ull;
    u64 out = 7;
    // A mode needs exactly one condition, 0x01 for AND or 0x02 for OR, and at most one clear bit,
    // 0x10 or 0x20. 0x03 has both conditions, 0x00 and 0x04 have none, 0x31 has both clear bits
    // and 0x41 has an extra bit.
    for (const u32 mode : {0x03u, 0x00u, 0x31u, 0x41u, 0x04u}) {
        EXPECT_EQ(sceKernelPollEventFlag(unknown, 1, mode, &out), kInvalid) << mode;
        EXPECT_EQ(sceKernelWaitEventFlag(unknown, 1, mode, &out, nullptr), kInvalid) << mode;
    }
    EXPECT_EQ(sceKernelPollEventFlag(unknown, 0, 0x01, &out), kInvalid);
    // The rejected calls must not write the pattern, so the starting value 7 is still there.
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(sceKernelPollEventFlag(unknown, 1, 0x01, &out), kSrch);
    EXPECT_EQ(sceKernelSetEventFlag(unknown, 1), kSrch);
    EXPECT_EQ(sceKernelClearEventFlag(unknown, 1), kSrch);
    EXPECT_EQ(sceKernelCancelEventFlag(unknown, 1, nullptr), kSrch);
    EXPECT_EQ(sceKernelDeleteEventFlag(unknown), kSrch);
}

struct PollCase {
    u64 pattern;
    u64 bits;
    u32 mode;
    s32 result;
    u64 pattern_after;
};

TEST(EventFlagTest, PollByConditionAndClearMode) {
    // Row six traced: 0b1110 contains both bits of 0b0110, so the AND poll succeeds and reports
    // 0b1110. Mode 0x21 then removes the requested bits, and 0b1000 is left.
    const PollCase cases[] = {
        {0b0110, 0b0110, 0x01, 0, 0b0110},     // AND, all present
        {0b0100, 0b0110, 0x01, kBusy, 0b0100}, // AND, one missing
        {0b0100, 0b0110, 0x02, 0, 0b0100},     // OR, one present
        {0b1000, 0b0110, 0x02, kBusy, 0b1000}, // OR, none present
        {0b1110, 0b0110, 0x11, 0, 0},          // AND, clear all
        {0b1110, 0b0110, 0x21, 0, 0b1000},     // AND, clear the requested bits
        {0b1100, 0b0110, 0x22, 0, 0b1000},     // OR, clear the requested bits
        {0b1000, 0b0110, 0x12, kBusy, 0b1000}, // unsatisfied: nothing cleared
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pattern << " " << c.bits << " " << c.mode);
        const SceKernelEventFlag id = MakeFlag(0, c.pattern);
        u64 out = 0;
        EXPECT_EQ(sceKernelPollEventFlag(id, c.bits, c.mode, &out), c.result);
        EXPECT_EQ(out, c.pattern); // the pattern before any clearing
        // An OR poll for all 64 bits reads the pattern without changing it. It succeeds on a
        // nonzero pattern and gives kBusy on zero, and the pattern is stored in both cases.
        EXPECT_EQ(sceKernelPollEventFlag(id, ~0ull, 0x02, &out), c.pattern_after == 0 ? kBusy : 0);
        EXPECT_EQ(out, c.pattern_after);
        EXPECT_EQ(sceKernelDeleteEventFlag(id), 0);
    }
}

TEST(EventFlagTest, ClearKeepsTheGivenBits) {
    const SceKernelEventFlag id = MakeFlag(0, 0xFF);
    u64 out = 0;
    // The argument is a mask of bits to keep, not bits to clear: 0xFF and 0x0F leave 0x0F. Passing
    // 0, as below, therefore clears the whole pattern.
    ASSERT_EQ(sceKernelClearEventFlag(id, 0x0F), 0);
    EXPECT_EQ(sceKernelPollEventFlag(id, 0xFF, 0x02, &out), 0);
    EXPECT_EQ(out, 0x0Fu);
    ASSERT_EQ(sceKernelClearEventFlag(id, 0), 0);
    EXPECT_EQ(sceKernelPollEventFlag(id, 0xFF, 0x02, &out), kBusy);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), 0);
}

TEST(EventFlagTest, SingleWaiterFlagRefusesASecondWaiter) {
    const SceKernelEventFlag id = MakeFlag(0x10, 0);
    BlockedWait first;
    first.Start(id, 1, 0x01);
    u64 out = 99;
    EXPECT_EQ(sceKernelWaitEventFlag(id, 2, 0x01, &out, nullptr), Code(0x80020001));
    EXPECT_EQ(out, 99u); // nothing written
    u32 zero = 0;
    // With a zero timeout the answer is still the refusal and not a timeout, so the check for a
    // second waiter comes first.
    EXPECT_EQ(sceKernelWaitEventFlag(id, 2, 0x01, &out, &zero), Code(0x80020001));
    ASSERT_EQ(sceKernelSetEventFlag(id, 3), 0);
    first.thread.join();
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.pattern, 3u);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), 0);
}

TEST(EventFlagTest, SetGrantsInOrderAgainstThePatternLeftByEarlierGrants) {
    const SceKernelEventFlag id = MakeFlag(0x20, 0);
    BlockedWait first;
    BlockedWait second;
    BlockedWait other_bit;
    // Mode 0x21 takes bit 0 away when it is granted, so one set can serve just one of the two
    // waiters on that bit. Start returns only after the thread has blocked, which fixes the order
    // of the queue.
    first.Start(id, 1, 0x21);
    second.Start(id, 1, 0x21);
    other_bit.Start(id, 4, 0x02);
    ASSERT_EQ(sceKernelSetEventFlag(id, 1), 0);
    first.thread.join();
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.pattern, 1u);
    // Leaves time for a wrong grant to show up before the test checks that the other two waiters
    // are still blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(second.result, 1); // bit 0 was cleared by the first grant
    EXPECT_EQ(other_bit.result, 1);
    // The pattern is 0 again, so it becomes 5. The second waiter is granted with 5 and clears bit
    // 0, then the last waiter sees 4, finds its bit and leaves it set.
    ASSERT_EQ(sceKernelSetEventFlag(id, 5), 0);
    second.thread.join();
    other_bit.thread.join();
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.pattern, 5u);
    EXPECT_EQ(other_bit.result, 0);
    EXPECT_EQ(other_bit.pattern, 4u); // after the second waiter cleared bit 0
    u64 out = 0;
    EXPECT_EQ(sceKernelPollEventFlag(id, ~0ull, 0x02, &out), 0);
    EXPECT_EQ(out, 4u);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), 0);
}

TEST(EventFlagTest, ZeroTimeoutAndExpiredTimeoutStoreThePattern) {
    const SceKernelEventFlag id = MakeFlag(0, 0x8);
    u64 out = 0;
    u32 timeout = 0;
    // A zero timeout does not block, yet it reports the timeout code and not the kBusy that a poll
    // would give.
    EXPECT_EQ(sceKernelWaitEventFlag(id, 1, 0x01, &out, &timeout), Code(0x8002003C));
    EXPECT_EQ(out, 0x8u);
    timeout = 50'000;
    out = 0;
    // The snapshot is taken after the zero-timeout call, so the increase of 1 checked below
    // belongs to the wait that really expired.
    const u64 timeouts = GetEventFlagStatistics().timeouts;
    const Stopwatch watch;
    EXPECT_EQ(sceKernelWaitEventFlag(id, 1, 0x01, &out, &timeout), Code(0x8002003C));
    EXPECT_GE(watch.Seconds(), 0.049);
    EXPECT_EQ(out, 0x8u);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(GetEventFlagStatistics().timeouts, timeouts + 1);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), 0);
}

TEST(EventFlagTest, TimedWaitSatisfiedReportsTimeLeft) {
    const SceKernelEventFlag id = MakeFlag(0, 0);
    std::thread setter([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sceKernelSetEventFlag(id, 2), 0);
    });
    u64 out = 0;
    // The timeout is long so that the setter wins, but it still ends the test if the grant never
    // comes.
    u32 timeout = kHangGuardMicros;
    const Stopwatch watch;
    EXPECT_EQ(sceKernelWaitEventFlag(id, 2, 0x02, &out, &timeout), 0);
    setter.join();
    EXPECT_EQ(out, 2u);
    // The time left plus the time spent is the timeout (when the grant came before the wait
    // began, nothing was spent and nothing is written).
    const double spent_micros = watch.Seconds() * 1e6;
    EXPECT_LE(timeout, kHangGuardMicros);
    // The time spent is measured around the whole wait and after the join, so it can only be too
    // large and the sum cannot fall short for that reason. The 1'000 microseconds allow for
    // rounding.
    EXPECT_GE(timeout + spent_micros, kHangGuardMicros - 1'000);
    EXPECT_EQ(sceKernelDeleteEventFlag(id), 0);
}

TEST(EventFlagTest, DeleteAndCancelWakeWaiters) {
    const SceKernelEventFlag deleted = MakeFlag(0, 0x30);
    BlockedWait waiter;
    waiter.Start(deleted, 1, 0x01);
    ASSERT_EQ(sceKernelDeleteEventFlag(deleted), 0);
    waiter.thread.join();
    // Deleting the flag ends the wait with its own code, and the waiter still receives the last
    // pattern, 0x30. After that the id is unknown, even to a second delete.
    EXPECT_EQ(waiter.result, Code(0x8002000D));
    EXPECT_EQ(waiter.pattern, 0x30u);
    EXPECT_EQ(sceKernelSetEventFlag(deleted, 1), kSrch);
    EXPECT_EQ(sceKernelDeleteEventFlag(deleted), kSrch);

    const SceKernelEventFlag cancelled = MakeFlag(0x20, 0);
    BlockedWait a;
    BlockedWait b;
    a.Start(cancelled, 1, 0x01);
    b.Start(cancelled, 8, 0x02);
    s32 woken = 0;
    // Cancel replaces the pattern with 5 and wakes the waiters with the cancel code. The first
    // waiter wants bit 0, which 5 contains, and it still gets the code and not a success. The flag
    // stays usable, as the poll below shows.
    ASSERT_EQ(sceKernelCancelEventFlag(cancelled, 5, &woken), 0);
    a.thread.join();
    b.thread.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(a.result, Code(0x80020059));
    EXPECT_EQ(a.pattern, 5u);
    EXPECT_EQ(b.result, Code(0x80020059));
    EXPECT_EQ(b.pattern, 5u);
    u64 out = 0;
    EXPECT_EQ(sceKernelPollEventFlag(cancelled, 4, 0x01, &out), 0);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(sceKernelDeleteEventFlag(cancelled), 0);
    EXPECT_EQ(sceKernelPollEventFlag(cancelled, 4, 0x01, &out), kSrch);
}

} // namespace
} // namespace Libraries::Kernel
