#pragma once

// Guest memory as the GPU layer sees it: which ranges are mapped, how far an accessible range
// reaches, and reading and writing that never trips over unmapped, reserved or protected pages.
// "Accessible" means inside a direct or flexible region, whatever its protection.
//
// Two per-thread caches (a small lookup cache and the last accessible span) answer hot-path
// questions without the lock. They are trusted only while the guest-memory sequence equals the
// sequence stored with them, so a completed write section invalidates every thread's answers.
// All functions may run on any thread, also inside the caller's own write section (whose lookups
// skip the lock and never fill the caches).

#include <functional>

#include "common/types.h"

namespace GuestMemory {

/// Bit of the live disabled-optimisations mask that stops every use of the lookup cache.
inline constexpr u64 DisableLookupCacheBit = 0x1;
/// Bit that keeps large reads on the calling thread.
inline constexpr u64 DisableParallelReadBit = 0x20000;

/// Looks up the address: inside a region, its bounds and whether it is accessible; in a gap, the
/// gap's bounds (from the previous region's end, or 0) and not accessible. False above the last
/// region.
bool QueryRange(VAddr address, u64* start, u64* end, bool* accessible);

/// Bytes from the address, at most length, that lie in consecutive accessible regions.
u64 AccessibleSpan(VAddr address, u64 length);

/// Copies into guest memory through the memory file's host view, whatever the guest protection;
/// every mapping of the same bytes sees the data. False when part of the range is unmapped or
/// reserved (bytes copied before that point stay written).
bool Write(VAddr address, const void* source, u64 length);

/// Fills the whole destination: accessible bytes from guest memory, zeros elsewhere.
void Read(VAddr address, void* destination, u64 length);

/// The calling thread's last accessible span. While bit 0 of the live mask is clear and the
/// guest-memory sequence equals `sequence`, addresses in [start, end) are accessible, and when
/// `host` is set their bytes are at host + (address - start) in the memory file's host view
/// (readable whatever the guest protection).
struct LastAccessibleSpan {
    u64 sequence = 0;
    u64 start = 0;
    u64 end = 0;
    u8* host = nullptr; ///< host-view address of `start`; null when not known
};
const LastAccessibleSpan& ThreadLastAccessibleSpan();
/// Records an accessible region for the calling thread; ignored while the sequence is odd.
void RecordAccessibleSpan(u64 sequence, u64 start, u64 end, u8* host = nullptr);

/// The copy-worker pool that large reads are spread over, as the buffer cache provides it.
class CopyPool {
public:
    virtual ~CopyPool() = default;
    virtual bool HasWorkers() const = 0;
    /// True on one of the pool's own worker threads.
    virtual bool OnWorkerThread() const = 0;
    /// Calls body(i) for every i in [0, count) over the workers and the caller; returns when all
    /// calls have finished.
    virtual void ParallelFor(u64 count, const std::function<void(u64)>& body) = 0;
};

/// Installs the pool (null: none). The rasterizer installs the process-wide copy pool when it
/// builds its buffer cache.
void SetCopyPool(CopyPool* pool);

} // namespace GuestMemory
