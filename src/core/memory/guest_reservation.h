#pragma once

// The runtime's own reservations in the guest address window (image, trap stubs, guard pages,
// hook pages, guest stacks). Regions are handed out upwards from the window's start, each on a
// 16 KiB boundary and followed by at least 16 KiB of unmapped gap, in request order.

#include "common/types.h"

namespace GuestMemory {

inline constexpr u64 ReserveWindowStart = 0x800000000ULL; // 32 GiB
inline constexpr u64 ReserveWindowEnd = 0x1000000000ULL;  // 64 GiB
inline constexpr u64 ReserveGranule = 0x4000;             // 16 KiB

/// Maps fresh anonymous private read+write memory of at least size bytes (rounded up to 16 KiB)
/// at the next free place of the window, never replacing an existing mapping. Returns null when
/// the window is used up (or size is 0). Takes the guest-memory lock for writing; any thread.
void* ReserveAnonymous(u64 size);

/// The bytes a successful ReserveAnonymous(size) maps.
inline constexpr u64 ReservedSize(u64 size) {
    return (size + ReserveGranule - 1) & ~(ReserveGranule - 1);
}

/// True when address lies in the reservation window.
bool InReserveWindow(u64 address);

/// Moves the window to [start, end) and its cursor to start. For tests that must not touch the
/// real window; start and end must be multiples of 16 KiB.
void SetReserveWindowForTests(u64 start, u64 end);

} // namespace GuestMemory
