#pragma once

// Naming and sizing of the GPU layer's worker threads.

#include "common/types.h"

namespace Common {

/// The CPUs the calling thread may run on (its affinity mask, up to 1,024 CPUs); the online
/// processor count when the mask cannot be read. At least 1. Any thread.
u32 GetUsableCpuCount();

/// Names the calling thread with the first 15 bytes of `name` (the platform's limit). A failure is
/// logged (class "Common") and otherwise ignored: the thread runs on unnamed.
void SetCurrentThreadName(const char* name);

} // namespace Common
