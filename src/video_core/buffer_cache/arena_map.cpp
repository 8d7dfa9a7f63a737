// Arena geometry and the memory chunks (see arena_map.h).

#include "video_core/buffer_cache/arena_map.h"

#include <bit>

#include "common/logging/log.h"

namespace VideoCore {

// The limit must hold twice the arena size because ArenaMap::GetArena can ask the factory for one
// buffer over two pages. A limit of exactly 4 GiB gives 31: one page is 2 GiB, and a joined buffer
// just fits.
u32 ChooseArenaBits(u64 buffer_limit) {
    u32 bits = 30;
    if (buffer_limit >= (u64{2} << 32)) {
        bits = 32;
    } else if (buffer_limit >= (u64{2} << 31)) {
        bits = 31;
    }
    if (bits != 32) {
        LOG_INFO(Render_Vulkan, "Buffer arenas of {} MiB (driver buffer limit {} MiB)",
                 (u64{1} << bits) >> 20, buffer_limit >> 20);
    }
    return bits;
}

u32 SparseBlockBits(u64 alignment) {
    // A zero alignment counts as 1, which avoids dividing by zero. An alignment of 65536 gives
    // 65536 and so 16 bits; 12288 rounds 16384 up to 24576, which is not a power of two and stops.
    const u64 unit = alignment == 0 ? 1 : alignment;
    const u64 size = (std::max<u64>(16384, unit) + unit - 1) / unit * unit;
    ASSERT_MSG(std::has_single_bit(size), "Sparse block size {} is not a power of 2", size);
    return static_cast<u32>(std::countr_zero(size));
}

BlockRuns MemoryChunks::MissingRuns(u64 first, u64 end) const {
    BlockRuns runs;
    // Chunks are sorted and disjoint, so their ends ascend too and can be searched for the first
    // one past `first`. With chunks [2, 4) and [6, 8), the range [3, 10) yields [4, 6) and [8,
    // 10).
    auto it =
        std::upper_bound(chunks.begin(), chunks.end(), first,
                         [](u64 block, const MemoryChunk& chunk) { return block < chunk.end; });
    u64 cursor = first;
    for (; it != chunks.end() && it->first < end; ++it) {
        if (it->first > cursor) {
            runs.emplace_back(cursor, it->first);
        }
        cursor = std::max(cursor, it->end);
    }
    if (cursor < end) {
        runs.emplace_back(cursor, end);
    }
    return runs;
}

void MemoryChunks::Insert(const MemoryChunk& chunk) {
    auto it = std::lower_bound(chunks.begin(), chunks.end(), chunk.first,
                               [](const MemoryChunk& c, u64 block) { return c.first < block; });
    it = chunks.insert(it, chunk);
    const auto joins = [this](const MemoryChunk& a, const MemoryChunk& b) {
        return a.end == b.first && a.memory == b.memory &&
               b.offset == a.offset + (a.end - a.first) * block_size;
    };
    // The successor is joined first, because erasing behind `it` leaves `it` valid for the check
    // against the predecessor. A chunk that fills a gap can turn three entries into one.
    if (it + 1 != chunks.end() && joins(*it, *(it + 1))) {
        it->end = (it + 1)->end;
        chunks.erase(it + 1);
    }
    if (it != chunks.begin() && joins(*(it - 1), *it)) {
        (it - 1)->end = it->end;
        chunks.erase(it);
    }
}

void MemoryChunks::AppendRebinds(u64 start, u64 end, std::vector<SparseBind>& binds) const {
    auto it =
        std::upper_bound(chunks.begin(), chunks.end(), start,
                         [](u64 block, const MemoryChunk& chunk) { return block < chunk.end; });
    for (; it != chunks.end() && it->first < end; ++it) {
        const u64 first = std::max(it->first, start);
        const u64 last = std::min(it->end, end);
        // Resource offsets count from `start`, the buffer's first block. With 16 KiB blocks, chunk
        // [2, 6) at memory offset 0 and start 4 bind resource offset 0 to memory offset 32768.
        binds.push_back({(first - start) * block_size, (last - first) * block_size, it->memory,
                         it->offset + (first - it->first) * block_size});
    }
}

u64 MemoryChunks::ResidentBlocks(u64 start, u64 end) const {
    u64 missing = 0;
    for (const auto& [first, last] : MissingRuns(start, end)) {
        missing += last - first;
    }
    return end - start - missing;
}

std::vector<MemoryChunk> MemoryChunks::Rehome(u64 start, u64 end, VkDeviceMemory memory,
                                              u64 offset) {
    std::vector<MemoryChunk> moved;
    std::vector<MemoryChunk> kept;
    kept.reserve(chunks.size() + 2);
    for (const MemoryChunk& chunk : chunks) {
        if (chunk.end <= start || chunk.first >= end) {
            kept.push_back(chunk);
            continue;
        }
        const u64 first = std::max(chunk.first, start);
        const u64 last = std::min(chunk.end, end);
        if (chunk.first < first) {
            kept.push_back({chunk.first, first, chunk.memory, chunk.offset});
        }
        moved.push_back(
            {first, last, chunk.memory, chunk.offset + (first - chunk.first) * block_size});
        if (last < chunk.end) {
            kept.push_back(
                {last, chunk.end, chunk.memory, chunk.offset + (last - chunk.first) * block_size});
        }
    }
    // The outer parts replace the list before the loop, since Insert expects blocks that no chunk
    // covers. `moved` stays unjoined, so each part still names its old memory.
    chunks = std::move(kept);
    for (const MemoryChunk& part : moved) {
        Insert({part.first, part.end, memory, offset});
        offset += (part.end - part.first) * block_size;
    }
    return moved;
}

} // namespace VideoCore
