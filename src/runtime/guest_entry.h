#pragma once

// Entering the game's code on the main thread, on a guest stack of its own.

#include "common/types.h"

namespace Runtime {

inline constexpr u64 GuestMainStackSize = 8388608; // 8 MiB
/// The entry's stack pointer starts this far below the end of the main stack.
inline constexpr u64 GuestMainStackTopOffset = 0x7FFFC0;

/// Calls entry(argument_block, exit_handler) with the stack pointer at stack_top rounded down
/// to 16 bytes; returns on the caller's stack when the entry returns.
extern "C" void EnterGuest(u64 entry, u64 argument_block, u64 exit_handler, u64 stack_top);

/// The exit handler given to the game's entry: reports that it was reached.
extern "C" void ProcessFinalizerCallback();

/// Sets the guest-entered flag, reserves the 8 MiB guest main stack and calls the image's entry
/// with the guest argument block. Does not return: the game ends the process, and a returning
/// entry stops the run.
[[noreturn]] void EnterGameEntry(VAddr entry);

} // namespace Runtime
