#pragma once

// The guest ranges the GPU may touch: a set of half-open ranges (adjacent ranges join) behind a
// reader-writer gate. Map notices insert ranges and unmap handling erases them under the gate's
// exclusive side; IsRegionGpuMapped reads under the shared side, which a thread that already holds
// it (a fault handler re-entering on the thread that faulted inside a query) enters again without
// touching the gate, through the per-thread recursion table. A writer waiting at the gate holds
// off new outermost readers, so a stream of queries cannot starve a map or unmap.

#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"
#include "video_core/page_manager.h"

namespace Vulkan {

class GpuMappedRangeSet final : public VideoCore::GpuMappedRanges {
public:
    /// Adds [address, address + size); nothing when it is empty or wraps.
    void Insert(u64 address, u64 size);
    /// Removes [address, address + size), splitting ranges that reach beyond it.
    void Erase(u64 address, u64 size);
    /// Whether [address, address + size) lies wholly inside the set; an empty or wrapping range
    /// counts as inside. Any thread, also inside a fault handler.
    bool IsRegionGpuMapped(u64 address, u64 size) const override;
    /// The ranges, in address order.
    std::vector<std::pair<u64, u64>> Ranges() const;

    /// Holds the shared side for its scope, entering recursively as IsRegionGpuMapped does.
    class SharedHold {
    public:
        explicit SharedHold(const GpuMappedRangeSet& set);
        ~SharedHold();
        SharedHold(const SharedHold&) = delete;
        SharedHold& operator=(const SharedHold&) = delete;

    private:
        const GpuMappedRangeSet& set_;
    };

    /// Writers waiting at the gate (for tests).
    u32 WaitingWriters() const;

private:
    void LockShared() const;
    void UnlockShared() const;
    void LockExclusive() const;
    void UnlockExclusive() const;

    boost::icl::interval_set<u64> ranges;
    mutable std::mutex mutex;
    mutable std::condition_variable condition;
    mutable u32 readers = 0;
    mutable u32 waiting_writers = 0;
    mutable u8 writer = 0;
};

} // namespace Vulkan
