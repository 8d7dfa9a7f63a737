#pragma once

// Guest memory for the cache benchmarks: one window of flexible guest memory mapped once per
// process and filled with a byte pattern, and the plain reference those benchmarks are measured
// against, a one-thread memcpy out of it.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/types.h"
#include "core/memory/guest_access.h"
#include "core/memory/memory_manager.h"

namespace Bench {

/// Maps `bytes` of flexible guest memory at `base` on the first call (later calls return the
/// first answer) and fills byte i with i * 131. False when mapping failed.
inline bool MapGuestWindow(u64 base, u64 bytes) {
    static const bool mapped = [base, bytes] {
        Core::MemoryManager& memory = Core::MemoryManager::Instance();
        if (memory.EnsureBackingFile() != 0) {
            return false;
        }
        memory.SetPlacementWindowForTests(base, base + bytes);
        u64 address = base;
        if (memory.MapFlexible(&address, bytes, 0x03, GuestMemory::MapFixed) != 0) {
            return false;
        }
        std::vector<u8> pattern(bytes);
        for (u64 i = 0; i < bytes; ++i) {
            pattern[i] = static_cast<u8>(i * 131);
        }
        return GuestMemory::Write(base, pattern.data(), bytes);
    }();
    return mapped;
}

/// The reference: copies `bytes` of the window at `base` into a host vector per iteration.
inline void MemcpyFromGuest(benchmark::State& state, u64 base, u64 bytes) {
    if (!MapGuestWindow(base, bytes)) {
        state.SkipWithError("no guest memory");
        return;
    }
    std::vector<u8> destination(bytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), reinterpret_cast<const void*>(base), bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

} // namespace Bench
