/*
 * Checks that guest signal handlers are only recorded and that each thread has its own signal
 * mask. Failing calls return -1 and set the guest errno to 22, so the tests clear it first to be
 * sure the value comes from the call under test. Mask changes return the earlier mask through old,
 * which lets each step confirm the one before.
 */
#include <thread>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/signals.h"

namespace {

namespace K = Libraries::Kernel;
using Libraries::Kernel::GetGuestErrno;
using Libraries::Kernel::SetGuestErrno;
using Libraries::Kernel::SignalMask;

void* Handler(int n) {
    // Builds distinct non-null addresses such as 0x1001 for 1. They are only compared here, never
    // called.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + n));
}

TEST(Signals, HandlersAreRecordedAndReturned) {
    // Valid numbers run from 1 to 127, so 0 and 128 sit just outside.
    for (const s32 bad : {0, -1, 128, 1000}) {
        SetGuestErrno(0);
        EXPECT_EQ(K::signal(bad, Handler(1)), reinterpret_cast<void*>(-1)) << bad;
        EXPECT_EQ(GetGuestErrno(), 22);
    }
    testing::internal::CaptureStdout();
    // Each call returns the handler it replaces, null the first time. Recording the same handler
    // again returns that handler.
    EXPECT_EQ(K::signal(15, Handler(1)), nullptr);
    EXPECT_EQ(K::signal(15, Handler(1)), Handler(1));
    EXPECT_EQ(K::signal(15, Handler(2)), Handler(1));
    EXPECT_EQ(K::signal(127, Handler(3)), nullptr);
    EXPECT_EQ(K::signal(1, Handler(4)), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: guest signal(15) handler recorded (host signals are not "
                       "forwarded)\n"),
              std::string::npos);
    EXPECT_NE(out.find("Runtime: guest signal(127) handler"), std::string::npos);
}

TEST(Signals, ProcessMaskPerThread) {
    SignalMask full{};
    SignalMask empty{{7, 7}};
    ASSERT_EQ(K::sigfillset(&full), 0);
    ASSERT_EQ(K::sigemptyset(&empty), 0);
    EXPECT_EQ(full.bits[0], ~0ull);
    EXPECT_EQ(full.bits[1], ~0ull);
    EXPECT_EQ(empty.bits[0], 0u);
    EXPECT_EQ(empty.bits[1], 0u);
    SetGuestErrno(0);
    EXPECT_EQ(K::sigfillset(nullptr), -1);
    EXPECT_EQ(GetGuestErrno(), 22);
    SetGuestErrno(0);
    EXPECT_EQ(K::sigemptyset(nullptr), -1);
    EXPECT_EQ(GetGuestErrno(), 22);

    // A new thread gives a known empty starting mask and keeps these changes away from the main
    // thread.
    std::thread([] {
        SignalMask old{{9, 9}};
        const SignalMask a{{0b1010, 1ull << 63}};
        const SignalMask b{{0b0011, 0}};
        // 3 replaces the mask, 1 adds bits and 2 removes them: 0b1010, then with 0b0011 added
        // 0b1011, then with 0b1010 removed 0b0001. The top bit of the second word is set and
        // removed along the way.
        ASSERT_EQ(K::_sigprocmask(3, &a, &old), 0);
        EXPECT_EQ(old.bits[0], 0u); // a new thread starts with an empty mask
        ASSERT_EQ(K::_sigprocmask(1, &b, &old), 0);
        EXPECT_EQ(old.bits[0], 0b1010u);
        ASSERT_EQ(K::_sigprocmask(2, &a, &old), 0);
        EXPECT_EQ(old.bits[0], 0b1011u);
        EXPECT_EQ(old.bits[1], 1ull << 63);
        // With a null set nothing changes, so this simply reads the mask.
        ASSERT_EQ(K::_sigprocmask(1, nullptr, &old), 0);
        EXPECT_EQ(old.bits[0], 0b0001u);
        EXPECT_EQ(old.bits[1], 0u);

        // An unknown how fails after old has received the mask; without a set it is no error.
        SignalMask seen{};
        SetGuestErrno(0);
        EXPECT_EQ(K::_sigprocmask(4, &a, &seen), -1);
        EXPECT_EQ(GetGuestErrno(), 22);
        EXPECT_EQ(seen.bits[0], 0b0001u);
        EXPECT_EQ(K::_sigprocmask(4, nullptr, nullptr), 0);
        EXPECT_EQ(K::_sigprocmask(0, nullptr, &seen), 0);
        EXPECT_EQ(seen.bits[0], 0b0001u);
    }).join();

    // Starts non-zero so that the 0 below must have been written by the call.
    SignalMask main_mask{{5, 5}};
    ASSERT_EQ(K::_sigprocmask(1, nullptr, &main_mask), 0);
    EXPECT_EQ(main_mask.bits[0], 0u) << "masks are per thread";
}

} // namespace
