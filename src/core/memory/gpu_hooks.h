#pragma once

// The GPU hook notice queue. The memory functions post small notices of map, unmap and protection
// changes while they hold the guest-memory write lock; after they release it, the same thread
// drains the queue and calls the GPU layer's callbacks, which take locks of their own and may read
// the guest memory map, so they must never run inside someone else's write section.
//
// The queue grows as needed: a legal call (a long batch, an unmap across many regions, the replay
// at installation) never overflows it. Notices are delivered one at a time by one thread at a
// time, so the GPU layer sees them in the order they were posted.

#include <cstddef>

#include "common/types.h"

namespace GuestMemory {

enum class HookKind : s32 { Map = 0, Unmap = 1, Protect = 2 };

struct GpuHookNotice {
    s32 kind; // HookKind
    u64 address;
    u64 size;
};

/// A GPU callback: (guest address, size in bytes).
using GpuHookCallback = void (*)(u64 address, u64 size);

/// Posts a notice when the callback of its kind is installed. Needs a write section.
void PostHookNotice(HookKind kind, u64 address, u64 size);

/// Delivers every queued notice, including those of other threads, each outside the lock (unless
/// the calling thread is inside an outer write section of its own). Any thread.
void DrainHookQueue();

/// Stores the callbacks (once, by the rasterizer's constructor), posts a map notice for every
/// existing direct and flexible region in address order, and drains.
void InstallGpuHooks(GpuHookCallback map, GpuHookCallback unmap, GpuHookCallback protect);

/// The installed unmap callback, or null. Any thread.
GpuHookCallback UnmapHook();
/// The installed protect callback (the renderer's invalidation of CPU-written memory), or null.
/// Also for host code that writes guest memory the GPU may have cached, such as the movie
/// player's pictures. Any thread.
GpuHookCallback ProtectHook();

/// Number of queued notices, and dropping the newest ones down to a count (for sceKernelMunmap,
/// which reports its unmap itself). Both need a write section.
size_t HookQueueSize();
void TruncateHookQueue(size_t count);

/// Prints "STOP: GPU hook queue overflow" and ends the process with 21. Reached only when the
/// queue cannot grow.
[[noreturn]] void HookQueueOverflow();

} // namespace GuestMemory
