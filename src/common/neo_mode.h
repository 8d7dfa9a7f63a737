#pragma once

// The console's Pro-model switch ("Neo mode"), shared by the kernel's model query, the graphics
// driver's packet writers and the command processor so that all of them agree for the whole run.

#include "common/types.h"

namespace Common {

/// 1 when ZQ_NEO_MODE is set and its first character is '1', else 0. The variable is read by the
/// first call only; every later call, on any thread, returns that first answer, so changing the
/// variable afterwards has no effect. Two first calls that race both read the variable and store
/// the same value; the store is atomic.
s32 NeoMode();

} // namespace Common
