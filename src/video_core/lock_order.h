#pragma once

// The lock order of guest-memory tracking, in one place:
//
//   texture cache lookup lock | buffer page-region lock   (never both at once on one thread)
//     -> page-manager region locks (one multi-lock)
//       -> shared or exclusive side of the GPU-mapped range gate
//         -> the userfaultfd backend's no-access lock
//
// A thread may take a lock only when it holds none of a later level. The read-back paths release
// every page-region lock before they wait for the command processor, and the command processor
// never waits for a thread that holds one of these locks. Debug builds check the order per
// thread on every acquisition; release builds compile the checks away.

#include "common/assert.h"
#include "common/types.h"

namespace VideoCore::LockOrder {

enum Level : u32 {
    TextureCache = 0,
    PageRegion = 1,
    PageManager = 2,
    MappedGate = 3,
    NoAccess = 4,
};

#ifndef NDEBUG
namespace Detail {
inline thread_local u32 held_levels = 0;
inline thread_local u32 texture_cache_depth = 0;
} // namespace Detail

inline void Acquire(Level level) {
    const u32 later = ~((2u << level) - 1);
    ASSERT_MSG((Detail::held_levels & later) == 0, "Lock order: level {} taken after {:#x}",
               static_cast<u32>(level), Detail::held_levels);
    if (level == TextureCache || level == PageRegion) {
        const u32 other = level == TextureCache ? (1u << PageRegion) : (1u << TextureCache);
        ASSERT_MSG((Detail::held_levels & other) == 0,
                   "Lock order: texture cache and page-region locks held together");
    }
    if (level == TextureCache) {
        Detail::texture_cache_depth += 1; // the lookup lock is recursive
    } else {
        ASSERT_MSG((Detail::held_levels & (1u << level)) == 0, "Lock order: level {} taken twice",
                   static_cast<u32>(level));
    }
    Detail::held_levels |= 1u << level;
}

inline void Release(Level level) {
    if (level == TextureCache && --Detail::texture_cache_depth != 0) {
        return;
    }
    Detail::held_levels &= ~(1u << level);
}

/// Whether the calling thread holds a page-region lock (for paths that must not).
inline bool HoldsPageRegion() {
    return (Detail::held_levels & (1u << PageRegion)) != 0;
}
#else
inline void Acquire(Level) {}
inline void Release(Level) {}
inline bool HoldsPageRegion() {
    return false;
}
#endif

/// Notes a lock of `level` for the scope.
class Scope {
public:
    explicit Scope(Level level) : level_{level} { Acquire(level); }
    ~Scope() { Release(level_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Level level_;
};

} // namespace VideoCore::LockOrder
