#pragma once

// Helpers of the synchronisation tests: console codes as the s32 the functions return, and a
// stopwatch for the timed paths (lower bounds firm, upper bounds generous: the machine is shared).

#include <chrono>

#include "common/types.h"

namespace Libraries::Kernel::SyncTest {

constexpr s32 Code(u32 value) {
    return static_cast<s32>(value);
}

class Stopwatch {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace Libraries::Kernel::SyncTest
