#pragma once

// Helpers of the synchronisation tests: console codes as the s32 the functions return, and a
// stopwatch for the timed paths (lower bounds firm, upper bounds generous: the machine is shared).

#include <atomic>
#include <chrono>

#include <sys/types.h>
#include <unistd.h>

#include "common/types.h"
#include "support/hang_guard.h"
#include "support/thread_state.h"

namespace Libraries::Kernel::SyncTest {

constexpr s32 Code(u32 value) {
    return static_cast<s32>(value);
}

inline constexpr s32 kSrch = Code(0x80020003);
inline constexpr s32 kDeadlock = Code(0x8002000B);
inline constexpr s32 kBusy = Code(0x80020010);
inline constexpr s32 kInvalid = Code(0x80020016);
inline constexpr s32 kTimedOut = Code(0x8002003C);

/// The hang guard in the unit the stopwatch reads.
inline constexpr double kHangGuardSeconds =
    std::chrono::duration<double>(TestSupport::kHangGuard).count();
/// The hang guard as a console time-out in microseconds, for waits that must be granted.
inline constexpr u32 kHangGuardMicros =
    static_cast<u32>(std::chrono::microseconds(TestSupport::kHangGuard).count());

class Stopwatch {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

/// The calling thread's kernel id, for WaitUntilAsleep.
inline pid_t CurrentTid() {
    return static_cast<pid_t>(::gettid());
}

using TestSupport::WaitUntilAsleep;

} // namespace Libraries::Kernel::SyncTest
