#pragma once

// Per-thread bookkeeping of locks a thread may take again while it holds them (the shared side of
// a reader-writer gate that a fault handler re-enters on the thread that already holds it). Each
// thread keeps a small fixed table in thread-local storage, so the bookkeeping never allocates and
// may run inside a signal handler.

#include "common/types.h"

namespace Common {

enum class RecursiveLockType : s32 {
    None = 0,
    Shared = 1,
};

/// Notes one more hold of `lock` of `type` by the calling thread; true when it is the thread's
/// first (the caller then takes the lock itself). A hold of another type while the lock is held,
/// or more distinct locks than the table has room for, is the assertion stop.
bool IncrementRecursiveLock(const void* lock, RecursiveLockType type);

/// Notes the end of one hold; true when it was the thread's last (the caller then releases the
/// lock). A release without a hold, or of another type, is the assertion stop.
bool DecrementRecursiveLock(const void* lock, RecursiveLockType type);

} // namespace Common
