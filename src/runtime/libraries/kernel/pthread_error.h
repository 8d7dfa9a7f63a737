#pragma once

// Host pthread results in console terms, shared by the mutex, condition-variable and
// reader-writer-lock functions.

#include <optional>

#include "common/types.h"

namespace Libraries::Kernel {

/// The console result for a host pthread result: 0, EPERM, EAGAIN, ENOMEM, EBUSY, EINVAL,
/// EDEADLK, and ETIMEDOUT when `timed` (only timed operations may time out). Empty for any other
/// host error: the caller stops the process with its own line.
std::optional<s32> TranslatePthreadResult(int host_result, bool timed);

/// TranslatePthreadResult, stopping the process with "STOP: unmapped host pthread error %d\n" for
/// a host error without a console meaning.
s32 TranslatePthreadResultOrStop(int host_result, bool timed);

} // namespace Libraries::Kernel
