#pragma once

// The C allocator's set-up for the whole process.

#include <malloc.h>

namespace Common {

/// Blocks below this size come from the heap rather than from mappings of their own.
inline constexpr int AllocatorMmapThreshold = 33554432;

/// Tunes the C allocator as the program runs: one arena shared by every thread, and blocks below
/// 32 MiB taken from the heap. Call before any other thread exists (start-up; renderer benchmarks,
/// so that they measure the heap the program has).
inline void SetUpProcessAllocator() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, AllocatorMmapThreshold);
}

} // namespace Common
