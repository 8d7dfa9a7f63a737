#pragma once

// Reading and writing the own process's memory without the risk of a fault: process_vm_readv and
// process_vm_writev on the own process turn an inaccessible range into a short copy (page
// protections are honoured). Async-signal-safe.

#include "common/types.h"

namespace Core {

/// Copies up to size bytes at address into out; returns how many bytes were copied (fewer than
/// size when part of the range cannot be read, 0 when its start cannot).
u64 ReadOwnMemory(u64 address, void* out, u64 size);

/// Copies up to size bytes from data to address; returns how many bytes were written (fewer
/// than size when part of the range is not writable, 0 when its start is not).
u64 WriteOwnMemory(u64 address, const void* data, u64 size);

} // namespace Core
