#pragma once

// Reading and writing the own process's memory without the risk of a fault: process_vm_readv and
// process_vm_writev on the own process turn an inaccessible range into a short copy (page
// protections are honoured). Reads are async-signal-safe.
//
// Writes are made with plain stores where the process serves recovery points (the runtime's
// fault handler is installed): a fault on the way returns to the writer, which then lets the
// kernel copy what it can. That keeps the system calls (a kernel copy is two of them) off the
// usual case, a writable destination: the command processor writes every fence and label this
// way.

#include "common/types.h"

namespace Core {

/// Copies up to size bytes at address into out; returns how many bytes were copied (fewer than
/// size when part of the range cannot be read, 0 when its start cannot).
u64 ReadOwnMemory(u64 address, void* out, u64 size);

/// Copies up to size bytes from data to address; returns how many bytes were written (fewer
/// than size when part of the range is not writable, 0 when its start is not). A page that a
/// registered fault handler opens on a write (a tracked page) is written like any other. Not for
/// signal handlers.
u64 WriteOwnMemory(u64 address, const void* data, u64 size);

} // namespace Core
