/*
 * Keeps a set of address ranges behind a gate built from one mutex, one condition variable and
 * three counters. The mutex is held just while the counters change; the set itself is guarded by
 * being counted in as reader or writer. Insert and Erase enter as the single writer, while queries
 * enter through SharedHold.
 */
#include "video_core/renderer_vulkan/rasterizer/gpu_mapped_ranges.h"

#include "common/recursive_lock.h"
#include "video_core/lock_order.h"

namespace Vulkan {

namespace {
using Interval = boost::icl::interval<u64>;
} // namespace

void GpuMappedRangeSet::LockShared() const {
    std::unique_lock lock{mutex};
    condition.wait(lock, [this] { return writer == 0 && waiting_writers == 0; });
    readers += 1;
}

void GpuMappedRangeSet::UnlockShared() const {
    std::scoped_lock lock{mutex};
    readers -= 1;
    // Only the last reader out can let a writer in. All waiters are woken because readers and
    // writers share the condition, and a single wake-up could go to a reader that must keep
    // waiting.
    if (readers == 0) {
        condition.notify_all();
    }
}

void GpuMappedRangeSet::LockExclusive() const {
    std::unique_lock lock{mutex};
    waiting_writers += 1;
    condition.wait(lock, [this] { return writer == 0 && readers == 0; });
    waiting_writers -= 1;
    writer = 1;
}

void GpuMappedRangeSet::UnlockExclusive() const {
    std::scoped_lock lock{mutex};
    writer = 0;
    condition.notify_all();
}

// The calling thread must not hold a SharedHold, or it waits for its own reader count to reach
// zero.
void GpuMappedRangeSet::Insert(u64 address, u64 size) {
    const VideoCore::LockOrder::Scope order{VideoCore::LockOrder::MappedGate};
    LockExclusive();
    // The sum wraps: 0xFFFFFFFFFFFFF000 + 0x2000 gives 0x1000, so nothing is added.
    if (address < address + size) {
        ranges.add(Interval::right_open(address, address + size));
    }
    UnlockExclusive();
}

void GpuMappedRangeSet::Erase(u64 address, u64 size) {
    const VideoCore::LockOrder::Scope order{VideoCore::LockOrder::MappedGate};
    LockExclusive();
    if (address < address + size) {
        ranges.erase(Interval::right_open(address, address + size));
    }
    UnlockExclusive();
}

GpuMappedRangeSet::SharedHold::SharedHold(const GpuMappedRangeSet& set) : set_{set} {
    // A nested hold must skip the gate: with a writer waiting, it would block on that writer,
    // which waits for this thread's outer hold.
    if (Common::IncrementRecursiveLock(&set_, Common::RecursiveLockType::Shared)) {
        VideoCore::LockOrder::Acquire(VideoCore::LockOrder::MappedGate);
        set_.LockShared();
    }
}

GpuMappedRangeSet::SharedHold::~SharedHold() {
    if (Common::DecrementRecursiveLock(&set_, Common::RecursiveLockType::Shared)) {
        set_.UnlockShared();
        VideoCore::LockOrder::Release(VideoCore::LockOrder::MappedGate);
    }
}

u32 GpuMappedRangeSet::WaitingWriters() const {
    std::scoped_lock lock{mutex};
    return waiting_writers;
}

bool GpuMappedRangeSet::IsRegionGpuMapped(u64 address, u64 size) const {
    const SharedHold hold{*this};
    if (address >= address + size) {
        return true;
    }
    return boost::icl::contains(ranges, Interval::right_open(address, address + size));
}

std::vector<std::pair<u64, u64>> GpuMappedRangeSet::Ranges() const {
    const SharedHold hold{*this};
    std::vector<std::pair<u64, u64>> out;
    for (const auto& range : ranges) {
        // Pairs are begin and exclusive end, not begin and size.
        out.emplace_back(boost::icl::first(range), boost::icl::last_next(range));
    }
    return out;
}

} // namespace Vulkan
