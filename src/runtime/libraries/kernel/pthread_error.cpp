/*
 * Maps host pthread error numbers to console codes, leaving the choice of what to do about an
 * unknown one to the caller or stopping the process.
 */
#include "runtime/libraries/kernel/pthread_error.h"

#include <cerrno>

#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/stop.h"

namespace Libraries::Kernel {

std::optional<s32> TranslatePthreadResult(int host_result, bool timed) {
    switch (host_result) {
    case 0:
        return kOk;
    case EPERM:
        return kErrorPerm;
    case EAGAIN:
        return kErrorAgain;
    case ENOMEM:
        return kErrorNoMemory;
    case EBUSY:
        return kErrorBusy;
    case EINVAL:
        return kErrorInvalid;
    case EDEADLK:
        return kErrorDeadlock;
    case ETIMEDOUT:
        // A timeout from an untimed call has no console meaning, so it counts as unmapped.
        if (timed) {
            return kErrorTimedOut;
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

s32 TranslatePthreadResultOrStop(int host_result, bool timed) {
    if (const auto result = TranslatePthreadResult(host_result, timed)) {
        return *result;
    }
    // No return follows, so this relies on StopProcess not coming back.
    StopProcess("STOP: unmapped host pthread error {}\n", host_result);
}

} // namespace Libraries::Kernel
