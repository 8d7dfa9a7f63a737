#pragma once

// The compute queues' ring records, named by slot index (a queue's vqid is its slot + 1). Free
// indices sit on a stack: a freed index is handed out again first, and indices never used before
// are handed out lowest first, both at creation and after the table has doubled.
//
// Threads: none inside. The graphics driver takes and frees slots while their queues are idle;
// the CP thread reads the records of the queues it parses. Doubling moves every record, so it may
// only happen while no queue is being parsed (the driver never lets the table grow past 56 used
// slots, far below its creation size).

#include <vector>

#include "common/types.h"

namespace AmdGpu {

template <typename Record>
class RingSlotTable {
public:
    explicit RingSlotTable(u32 capacity) { Grow(capacity); }

    /// The record of `slot` (below Capacity(); used or not).
    Record& operator[](u32 slot) { return records_[slot]; }
    const Record& operator[](u32 slot) const { return records_[slot]; }

    /// Takes a free slot, doubling the table when none is left, and marks it used.
    u32 Take() {
        if (free_.empty()) {
            Grow(Capacity() * 2);
        }
        const u32 slot = free_.back();
        free_.pop_back();
        used_[slot] = true;
        return slot;
    }

    /// Frees a used slot; false (and nothing changes) when `slot` is not a used slot.
    bool Release(u32 slot) {
        if (!IsUsed(slot)) {
            return false;
        }
        used_[slot] = false;
        free_.push_back(slot);
        return true;
    }

    bool IsUsed(u32 slot) const { return slot < Capacity() && used_[slot]; }
    u32 Capacity() const { return static_cast<u32>(records_.size()); }

private:
    void Grow(u32 capacity) {
        const u32 old_capacity = Capacity();
        records_.resize(capacity);
        used_.resize(capacity, false);
        // Pushed highest first, so the lowest new index is on top.
        for (u32 slot = capacity; slot-- > old_capacity;) {
            free_.push_back(slot);
        }
    }

    std::vector<Record> records_;
    std::vector<bool> used_;
    std::vector<u32> free_;
};

} // namespace AmdGpu
