/*
 * Counts, per thread, how often each lock is held, so that callers touch the real lock only on the
 * outermost take and release. Two nested takes return true then false, and their releases false
 * then true.
 */
#include "common/recursive_lock.h"

#include <array>

#include "common/assert.h"

namespace Common {

namespace {

struct Hold {
    const void* lock;
    RecursiveLockType type;
    s32 count;
};

// Zero-initialised thread-local storage: there is nothing to construct when a thread first uses
// it, so a signal handler's first use allocates nothing.
constexpr std::size_t TableSize = 8;
thread_local std::array<Hold, TableSize> holds{};

// A null address marks a free entry, so Find(nullptr) yields a slot to claim and callers must pass
// a non-null lock.
Hold* Find(const void* lock) {
    for (Hold& hold : holds) {
        if (hold.lock == lock) {
            return &hold;
        }
    }
    return nullptr;
}

} // namespace

bool IncrementRecursiveLock(const void* lock, RecursiveLockType type) {
    Hold* hold = Find(lock);
    if (hold == nullptr) {
        hold = Find(nullptr);
        ASSERT_MSG(hold != nullptr, "More than {} recursive locks held by one thread", TableSize);
        *hold = {lock, RecursiveLockType::None, 0};
    }
    if (hold->count == 0) {
        ASSERT(hold->type == RecursiveLockType::None);
        hold->type = type;
    } else {
        ASSERT(hold->type == type);
    }
    hold->count += 1;
    return hold->count == 1;
}

bool DecrementRecursiveLock(const void* lock, RecursiveLockType type) {
    Hold* hold = Find(lock);
    ASSERT(hold != nullptr && hold->type == type && hold->count > 0);
    hold->count -= 1;
    if (hold->count == 0) {
        *hold = {nullptr, RecursiveLockType::None, 0};
        // The entry was freed above, so the table limits locks held at once, not locks ever used.
        return true;
    }
    return false;
}

} // namespace Common
