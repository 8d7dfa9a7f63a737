#pragma once

// The process's host fault handlers: code that owns guest pages it protects on purpose (the GPU
// layer's memory tracking) registers a handler here, and the guest fault handler offers every
// SIGSEGV to the handlers of the fault list, in key order, before it reports the fault.

#include <atomic>
#include <mutex>

#include "common/types.h"

namespace Core {

/// A host fault handler: called on the faulting thread, inside the signal handler, with the
/// signal's context (a ucontext_t) and the fault address. Returns non-zero when it dealt with
/// the fault and the faulting instruction may run again; zero passes the fault on. A handler may
/// take only locks that no thread holds while it can fault on the memory it handles (the GPU
/// layer's page tracking: its code reaches guest memory only through the memory file's host
/// view, so no thread faults inside those locks), and may allocate and wait on that condition;
/// anything else must be async-signal-safe.
using FaultHandler = u8 (*)(void* context, void* fault_address);

struct FaultHandlerEntry {
    FaultHandler handler;
    u32 key; ///< order key: lower keys are asked first
};

class FaultHandlerRegistry {
public:
    /// The two lists; the fault path asks only the handlers of `Fault`.
    enum class List : u32 {
        Fault = 0,
        Secondary = 1,
    };

    FaultHandlerRegistry() = default;
    FaultHandlerRegistry(const FaultHandlerRegistry&) = delete;
    FaultHandlerRegistry& operator=(const FaultHandlerRegistry&) = delete;
    /// Only when no fault can reach the registry any more (the process's own is never
    /// destroyed).
    ~FaultHandlerRegistry();

    /// Adds a handler under its order key. A key that the list holds already leaves the list
    /// unchanged (returns false). Any thread; handlers added while a fault is being handled on
    /// another thread are seen by later faults.
    bool Add(List list, FaultHandler handler, u32 key);

    /// Offers a fault to the handlers of `Fault` in key order; true as soon as one of them took
    /// it. Async-signal-safe: reads a published snapshot, never locks or allocates.
    bool Dispatch(void* context, void* fault_address) const;

    /// Number of entries in a list.
    std::size_t Count(List list) const;

private:
    struct Snapshot {
        std::size_t count;
        const FaultHandlerEntry* entries; // count entries, sorted by key
        const Snapshot* previous;         // the snapshot this one replaced
    };

    // Writers serialise on the mutex and publish a fresh snapshot; the old one stays alive
    // (chained behind the new one; registrations are a handful per run) because a fault on
    // another thread may still be reading it.
    std::mutex mutex_;
    std::atomic<const Snapshot*> lists_[2]{nullptr, nullptr};
};

/// The registry of the process, created empty on first use and never destroyed.
FaultHandlerRegistry& GetFaultHandlerRegistry();

} // namespace Core
