/*
 * Exercises sysctl through its return value, the guest errno, the output buffer and the in-out
 * length. Failures come in two kinds: refused requests return -1 and set the guest errno, while an
 * unsupported name ends the process with a message. The tests reset the errno before a call that
 * should fail, so that an old value cannot pass for the new one. Lengths and guard bytes around
 * the buffers show what the call touched.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/sysctl.h"

namespace {

using namespace Libraries::Kernel;
using ::testing::ExitedWithCode;

TEST(Sysctl, IntegerAnswers) {
    struct Case {
        s32 second;
        s32 answer;
    };
    for (const Case c : {Case{7, 16384}, Case{3, 7}}) {
        const s32 name[2] = {6, c.second};
        s32 value = 0;
        // Goes in as the room available and comes back as the size of the answer: 16 in, 4 out.
        u64 length = 16;
        ASSERT_EQ(sysctl(name, 2, &value, &length, nullptr, 0), 0);
        EXPECT_EQ(value, c.answer);
        EXPECT_EQ(length, 4u);

        // Without a buffer only the length is reported.
        length = 0;
        ASSERT_EQ(sysctl(name, 2, nullptr, &length, nullptr, 0), 0);
        EXPECT_EQ(length, 4u);

        SetGuestErrno(0);
        // One byte too few for the answer. The call must fail whole, leaving both the buffer and
        // the length as they were.
        length = 3;
        value = -5;
        EXPECT_EQ(sysctl(name, 2, &value, &length, nullptr, 0), -1);
        EXPECT_EQ(GetGuestErrno(), 12);
        EXPECT_EQ(value, -5);
        EXPECT_EQ(length, 3u);

        SetGuestErrno(0);
        EXPECT_EQ(sysctl(name, 2, &value, nullptr, nullptr, 0), -1);
        EXPECT_EQ(GetGuestErrno(), 22);
    }
}

TEST(Sysctl, RefusedRequests) {
    const s32 name[2] = {6, 7};
    s32 value = 0;
    u64 length = 4;
    const s32 new_value = 1;
    struct Case {
        const s32* name;
        u32 name_length;
        const void* new_value;
    };
    // The output buffer and length are valid in every case, so the refusal can only come from the
    // new value or from the name.
    for (const Case c : {Case{name, 2, &new_value}, Case{name, 1, nullptr}, Case{name, 0, nullptr},
                         Case{nullptr, 2, nullptr}}) {
        SetGuestErrno(0);
        EXPECT_EQ(sysctl(c.name, c.name_length, &value, &length, c.new_value, 0), -1);
        EXPECT_EQ(GetGuestErrno(), 22);
    }
}

TEST(Sysctl, RandomBytesFillTheWholeLength) {
    const s32 name[2] = {1, 37};
    // Large requests are where a single host call may come back short.
    for (const u64 size : {u64{1}, u64{16}, u64{256}, u64{4 << 20}}) {
        // The 64 extra zero bytes are a guard area, checked below for writes beyond `size`.
        std::vector<u8> bytes(size + 64, 0);
        u64 length = size;
        ASSERT_EQ(sysctl(name, 2, bytes.data(), &length, nullptr, 0), 0);
        EXPECT_EQ(length, size);
        // Smaller sizes are skipped: a single random byte may well be 0, and the 32-byte window
        // would not fit in them.
        if (size >= 256) {
            // The last 32 bytes are random: all zero has odds of 2^-256.
            EXPECT_TRUE(std::any_of(bytes.begin() + static_cast<long>(size) - 32,
                                    bytes.begin() + static_cast<long>(size),
                                    [](u8 b) { return b != 0; }));
        }
        for (u64 i = size; i < bytes.size(); ++i) {
            ASSERT_EQ(bytes[i], 0) << "wrote past the requested length";
        }
    }
    // Unlike the integer names, this one has no length-only query: a null buffer is an error.
    u64 length = 8;
    SetGuestErrno(0);
    EXPECT_EQ(sysctl(name, 2, nullptr, &length, nullptr, 0), -1);
    EXPECT_EQ(GetGuestErrno(), 22);
    u8 buffer[8];
    SetGuestErrno(0);
    EXPECT_EQ(sysctl(name, 2, buffer, nullptr, nullptr, 0), -1);
    EXPECT_EQ(GetGuestErrno(), 22);
}

TEST(Sysctl, UnsupportedNameStops) {
    const s32 name[10] = {1, 14, 3, 4, 5, 6, 7, 8, 9, 10};
    s32 value = 0;
    u64 length = 4;
    // EXPECT_EXIT runs the call in a child process, so the test carries on after the stop.
    EXPECT_EXIT(sysctl(name, 2, &value, &length, nullptr, 0), ExitedWithCode(21),
                "^STOP: unsupported sysctl mib 1 14\n$");
    // Ten parts are passed but the message ends after the eighth.
    EXPECT_EXIT(sysctl(name, 10, &value, &length, nullptr, 0), ExitedWithCode(21),
                "^STOP: unsupported sysctl mib 1 14 3 4 5 6 7 8\n$");
    const s32 negative[3] = {-1, 7, 0};
    EXPECT_EXIT(sysctl(negative, 3, &value, &length, nullptr, 0), ExitedWithCode(21),
                "^STOP: unsupported sysctl mib -1 7 0\n$");
}

} // namespace
