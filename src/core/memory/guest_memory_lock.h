#pragma once

// The guest-memory lock: one process-wide reader-writer lock over the guest address map (the
// runtime's own reservations, and later the guest memory's region table and memory file). Write
// sections nest on the same thread, and so do read sections (only the outermost takes the lock);
// a thread inside its own write section reads without locking.
// A sequence counter is odd exactly while a write section is open and advances by 2 per completed
// section, so readers can tell whether the map changed under them.

#include <atomic>
#include <shared_mutex>

#include "common/types.h"

namespace GuestMemory {

class GuestMemoryLock {
public:
    /// Opens a write section; the outermost one takes the lock for writing. Any thread.
    void BeginWrite();
    /// Closes the innermost write section of the calling thread; the outermost one releases.
    void EndWrite();
    /// Opens a read section; takes the lock for reading only outside the thread's write sections.
    void BeginRead();
    void EndRead();

    /// Current sequence value (odd while a write section is open).
    u64 Sequence() const { return sequence_.load(std::memory_order_acquire); }
    /// The calling thread's write-nesting depth.
    static int WriteDepth();

private:
    std::shared_mutex mutex_;
    std::atomic<u64> sequence_{0};
};

/// The one guest-memory lock of the process.
GuestMemoryLock& GetGuestMemoryLock();

/// Closes a write section opened with GetGuestMemoryLock().BeginWrite().
inline void EndMapWrite() {
    GetGuestMemoryLock().EndWrite();
}

/// Scoped write section.
class MapWriteSection {
public:
    MapWriteSection() { GetGuestMemoryLock().BeginWrite(); }
    ~MapWriteSection() { EndMapWrite(); }
    MapWriteSection(const MapWriteSection&) = delete;
    MapWriteSection& operator=(const MapWriteSection&) = delete;
};

/// Scoped read section.
class MapReadSection {
public:
    MapReadSection() { GetGuestMemoryLock().BeginRead(); }
    ~MapReadSection() { GetGuestMemoryLock().EndRead(); }
    MapReadSection(const MapReadSection&) = delete;
    MapReadSection& operator=(const MapReadSection&) = delete;
};

} // namespace GuestMemory
