/*
 * Keeps two lists of fault handlers as immutable snapshots behind atomic pointers. Add builds a
 * complete new array under the mutex and then swaps it in, while Dispatch and Count load the
 * pointer once and work on that snapshot without locking. Replaced snapshots stay linked behind
 * the newest one until the destructor walks the chain and frees them.
 */
#include "core/fault/fault_handler_registry.h"

#include <algorithm>
#include <vector>

namespace Core {

namespace {

std::size_t Index(FaultHandlerRegistry::List list) {
    return static_cast<std::size_t>(list);
}

} // namespace

FaultHandlerRegistry::~FaultHandlerRegistry() {
    for (std::atomic<const Snapshot*>& list : lists_) {
        const Snapshot* snapshot = list.load(std::memory_order_acquire);
        while (snapshot != nullptr) {
            // Read the link first, since the delete below frees the node that holds it.
            const Snapshot* previous = snapshot->previous;
            delete[] snapshot->entries;
            delete snapshot;
            snapshot = previous;
        }
    }
}

bool FaultHandlerRegistry::Add(List list, FaultHandler handler, u32 key) {
    std::scoped_lock lock{mutex_};
    const Snapshot* old = lists_[Index(list)].load(std::memory_order_acquire);
    std::vector<FaultHandlerEntry> entries;
    if (old != nullptr) {
        entries.assign(old->entries, old->entries + old->count);
    }
    // Finds the first key not below the new one, which both exposes a duplicate and keeps the
    // order: key 20 joining 10 and 30 goes in at index 1.
    const auto at = std::lower_bound(
        entries.begin(), entries.end(), key,
        [](const FaultHandlerEntry& entry, u32 wanted) { return entry.key < wanted; });
    if (at != entries.end() && at->key == key) {
        return false;
    }
    entries.insert(at, FaultHandlerEntry{handler, key});
    FaultHandlerEntry* copy = new FaultHandlerEntry[entries.size()];
    std::copy(entries.begin(), entries.end(), copy);
    // Publishing comes last: the release store pairs with the acquire loads, so a reader finds the
    // entries filled in.
    lists_[Index(list)].store(new Snapshot{entries.size(), copy, old}, std::memory_order_release);
    return true;
}

bool FaultHandlerRegistry::Dispatch(void* context, void* fault_address) const {
    const Snapshot* snapshot = lists_[Index(List::Fault)].load(std::memory_order_acquire);
    if (snapshot == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < snapshot->count; ++i) {
        if (snapshot->entries[i].handler(context, fault_address) != 0) {
            return true;
        }
    }
    return false;
}

std::size_t FaultHandlerRegistry::Count(List list) const {
    const Snapshot* snapshot = lists_[Index(list)].load(std::memory_order_acquire);
    return snapshot != nullptr ? snapshot->count : 0;
}

FaultHandlerRegistry& GetFaultHandlerRegistry() {
    // Never destroyed: a fault may arrive while static destructors run.
    static FaultHandlerRegistry* registry = new FaultHandlerRegistry;
    return *registry;
}

} // namespace Core
