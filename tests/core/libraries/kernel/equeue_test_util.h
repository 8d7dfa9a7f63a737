#pragma once

// Shared helpers of the event-queue tests: the kernel service thread (started once per test
// process) and short ways to make queues and collect events.

#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/kernel/kernel_service.h"
#include "support/hang_guard.h"

namespace EqueueTest {

inline void StartServiceOnce() {
    static std::once_flag once;
    std::call_once(once, [] { Kernel::StartKernelService(); });
}

/// A fresh queue's handle, created the way the game does.
inline s64 NewQueue(const char* name = "test") {
    s64 handle = 0;
    EXPECT_EQ(Kernel::sceKernelCreateEqueue(&handle, name), 0);
    return handle;
}

/// A wait for an event that must come: long enough that only a hang reaches it.
inline constexpr u32 kMustComeMicros =
    static_cast<u32>(std::chrono::microseconds(TestSupport::kHangGuard).count());

/// Collects what a wait with `timeout_us` returns (empty when it timed out).
inline std::vector<Kernel::GuestEvent> Wait(s64 queue, u32 timeout_us, int capacity = 16) {
    std::vector<Kernel::GuestEvent> events(static_cast<std::size_t>(capacity));
    int count = -1;
    const s32 result =
        Kernel::sceKernelWaitEqueue(queue, events.data(), capacity, &count, &timeout_us);
    EXPECT_TRUE((result == 0 && count > 0) ||
                (result == Kernel::kEqueueErrorTimedOut && count == 0))
        << std::hex << result << " " << count;
    events.resize(static_cast<std::size_t>(count < 0 ? 0 : count));
    return events;
}

inline std::vector<Kernel::GuestEvent> Poll(s64 queue, int capacity = 16) {
    return Wait(queue, 0, capacity);
}

} // namespace EqueueTest
