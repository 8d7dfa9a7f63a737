#pragma once

// The process-wide thread registry shared by the thread and attribute functions: both lists and
// the statistics counters under one lock. The lock is held only for list walks, pushes, flag
// claims and counter updates, never across a host call that blocks.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "runtime/libraries/kernel/guest_thread.h"

namespace Libraries::Kernel {

struct ThreadRegistry {
    std::mutex mutex;
    /// Notified (with `mutex`) when a created thread's host handle is set.
    std::condition_variable host_published;
    GuestThreadAttr* attrs = nullptr; ///< live attribute objects, newest first
    GuestThread* threads = nullptr;   ///< every record ever made, newest first
    std::atomic<u64> created{0};
    std::atomic<u64> exited{0};
    std::atomic<u64> joined{0};

    /// Callers hold `mutex`.
    bool IsThreadLocked(const GuestThread* thread) const {
        for (const GuestThread* t = threads; t != nullptr; t = t->link) {
            if (t == thread) {
                return true;
            }
        }
        return false;
    }
    /// Callers hold `mutex`. On the list and with its magic intact.
    bool IsAttrLocked(const GuestThreadAttr* attr) const {
        for (const GuestThreadAttr* a = attrs; a != nullptr; a = a->link) {
            if (a == attr) {
                return a->magic == kGuestThreadAttrMagic;
            }
        }
        return false;
    }
};

/// Waits, with `lock` on the registry's mutex, until the record's host handle is set, and returns
/// it. The creator sets it right after pthread_create returns, without waiting for anything.
pthread_t WaitForHostHandleLocked(ThreadRegistry& registry, std::unique_lock<std::mutex>& lock,
                                  const GuestThread* thread);

/// The one registry; created on first use, lives until the process ends.
ThreadRegistry& GetThreadRegistry();

/// True for a live attribute object (takes the registry lock).
bool IsLiveThreadAttr(const GuestThreadAttr* attr);

/// Magic, policy 1, priority 700, stack size 1 MiB, affinity 127, all else 0: a record made
/// without an attribute object.
void SetDefaultThreadAttributes(GuestThreadAttr& attr);

/// The hook set by _sceKernelSetThreadDtors, or null.
using ThreadExitHook = void (*)();
ThreadExitHook GetThreadExitHook();

} // namespace Libraries::Kernel
