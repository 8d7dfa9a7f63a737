#pragma once

// The console's system-control queries. Only the names the game asks are served; any other name
// ends the process with a stop line naming it.

#include "common/types.h"

namespace Libraries::Kernel {

/// {1, 37} fills *old_length random bytes; {6, 7} answers the page size (16384) and {6, 3} the
/// answer 7, as a 4-byte integer. POSIX conventions: 0, or guest errno and -1.
s32 sysctl(const s32* name, u32 name_length, void* old_value, u64* old_length,
           const void* new_value, u64 new_length);

} // namespace Libraries::Kernel
