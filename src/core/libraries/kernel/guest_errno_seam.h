#pragma once

// Where the POSIX-style event-queue functions store the guest errno. The guest errno belongs to
// the runtime's kernel library, which this layer may not link: the runtime installs its locator
// at start-up; until then (and in tests of this layer) a per-thread value of this library serves.

#include "common/types.h"

namespace Kernel {

/// Returns the calling thread's guest errno location; valid for the life of that thread.
using GuestErrnoLocator = s32* (*)();

/// Installs the locator (null restores the stand-in). Any thread, at any time.
void SetGuestErrnoLocator(GuestErrnoLocator locator);

/// The calling thread's guest errno location through the installed locator.
s32* GuestErrnoLocation();

} // namespace Kernel
