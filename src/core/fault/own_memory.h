#pragma once

// Reading the own process's memory without the risk of a fault: process_vm_readv on the own
// process turns an unmapped or unreadable range into a short read. Async-signal-safe.

#include "common/types.h"

namespace Core {

/// Copies up to size bytes at address into out; returns how many bytes were copied (fewer than
/// size when part of the range cannot be read, 0 when its start cannot).
u64 ReadOwnMemory(u64 address, void* out, u64 size);

} // namespace Core
