#pragma once

#include <algorithm>

#include "common/types.h"

namespace Common {

/// Requests the line holding `address` in a state that lets this processor store into it at once
/// (the compiler's write prefetch without the instruction set flag asks for a shared copy, which a
/// store must still take over). Processors without the instruction run it as a no-operation.
inline void PrefetchForWrite(const void* address) {
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
}

/// Keeps the `window` bytes past `position` of a ring of `ring_bytes` (positions only grow, the
/// offset is the position modulo the size) loaded for writing, up to the end of the lap. Each line
/// is asked for once: `loaded_until` is the position earlier calls reached.
inline void PrefetchRingAheadForWrite(u8* ring, u64 ring_bytes, u64 position, u64 window,
                                      u64& loaded_until) {
    const u64 lap_end = position - position % ring_bytes + ring_bytes;
    const u64 until = std::min(position + window, lap_end);
    for (u64 line = std::max(loaded_until, position) & ~u64{63}; line < until; line += 64) {
        PrefetchForWrite(ring + line % ring_bytes);
    }
    loaded_until = std::max(loaded_until, until);
}

} // namespace Common
