#pragma once

// The object watch: a debugging aid for studying the game's data structures. Given the
// game-image offset of a class's virtual table (ZQ_RE_WATCH), a background thread finds a live
// object of that class in the process's memory (an object begins with the address of its
// virtual table) and every quarter second prints each 32-bit word of it that changed. It only
// reads memory, always through process_vm_readv, so it never faults and never changes anything.

#include "common/types.h"

namespace Runtime {

/// Reads ZQ_RE_WATCH ("<vtable>" or "<vtable>:<bytes>", numbers in C notation, bytes 8 to
/// 65,536, default 256) and starts the detached watch thread, or prints the usage line when the
/// value is malformed. Does nothing when the variable is unset or empty. Called once by
/// start-up on the main thread, after the image is placed.
void StartObjectWatch(VAddr image_base);

} // namespace Runtime
