#pragma once

// Guest memory for the cache tests: a window of flexible guest memory at a fixed address, filled
// with a word pattern, and a page-manager backend that only counts protection runs (so tests may
// write watched pages).

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/mman.h>

#include "common/types.h"
#include "core/memory/guest_access.h"
#include "core/memory/memory_test_util.h"
#include "core/memory/memory_manager.h"
#include "video_core/page_manager.h"

namespace GuestWindow {

/// Maps `size` bytes of flexible guest memory at `base` and fills every 4-byte word with
/// word(its address). False (with a message) when the window is taken or mapping fails.
inline bool Map(u64 base, u64 size, u32 (*word)(u64)) {
    if (!MemoryTest::RangeIsFree(base, size)) {
        std::fprintf(stderr, "guest window at %#llx is taken\n",
                     static_cast<unsigned long long>(base));
        return false;
    }
    Core::MemoryManager& memory = Core::MemoryManager::Instance();
    if (memory.EnsureBackingFile() != 0) {
        return false;
    }
    memory.SetPlacementWindowForTests(base, base + size);
    u64 address = base;
    if (memory.MapFlexible(&address, size, 0x03, GuestMemory::MapFixed) != 0) {
        std::fprintf(stderr, "guest memory not mapped\n");
        return false;
    }
    // Written a chunk at a time: a staging copy of the whole window would touch as many pages
    // again as the window itself, in every test process that maps one.
    constexpr u64 ChunkWords = 16384;
    std::vector<u32> words(ChunkWords);
    for (u64 offset = 0; offset < size; offset += 4 * ChunkWords) {
        const u64 count = std::min(ChunkWords, (size - offset) / 4);
        for (u64 i = 0; i < count; ++i) {
            words[i] = word(base + offset + 4 * i);
        }
        if (!GuestMemory::Write(base + offset, words.data(), 4 * count)) {
            return false;
        }
    }
    return true;
}

/// Counts protection runs; applies none.
class CountingBackend final : public VideoCore::PageManager::Impl {
public:
    void Protect(u64, u64, VideoCore::PageProtection) override { calls += 1; }
    u64 calls = 0;
};

} // namespace GuestWindow
