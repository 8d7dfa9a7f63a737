#pragma once

// The arena side of the buffer cache without the device: the geometry of arenas and sparse
// blocks, the memory chunks that say which blocks have device memory, and the slot table that
// maps each arena page to the sparse buffer covering it, with the migration that joins two pages
// into one buffer. The Vulkan work (creating buffers, binding memory) is the caller's.
//
// The guest space [0, 2^space_bits) is cut into arena pages of 2^arena_bits bytes and sparse
// blocks of 2^block_bits bytes; block index = address >> block_bits.
//
// Threads: used by the one thread that records GPU work.

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

struct ArenaGeometry {
    u32 space_bits = 40;
    u32 arena_bits = 32;
    u32 block_bits = 14;

    u64 ArenaSize() const { return u64{1} << arena_bits; }
    u64 ArenaCount() const { return u64{1} << (space_bits - arena_bits); }
    u64 BlockSize() const { return u64{1} << block_bits; }
    u32 BlocksPerArenaBits() const { return arena_bits - block_bits; }
    u64 BlocksPerArena() const { return u64{1} << BlocksPerArenaBits(); }
    u64 TotalBlocks() const { return u64{1} << (space_bits - block_bits); }
};

/// log2 of the arena size for a driver buffer limit: the largest of 4, 2 and 1 GiB whose double
/// fits under the limit (1 GiB below 4 GiB). Logs "Buffer arenas of {} MiB (driver buffer limit
/// {} MiB)" when the result is not 4 GiB.
u32 ChooseArenaBits(u64 buffer_limit);

/// log2 of the sparse block size for a sparse alignment: max(16 KiB, alignment) rounded up to a
/// multiple of the alignment. Stops with "Sparse block size {} is not a power of 2" otherwise.
u32 SparseBlockBits(u64 alignment);

/// One sparse bind: `size` bytes at `resource_offset` of an arena buffer backed by `memory` from
/// `memory_offset`.
struct SparseBind {
    u64 resource_offset = 0;
    u64 size = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u64 memory_offset = 0;
    bool operator==(const SparseBind&) const = default;
};

/// Blocks [first, end) backed by `memory` from byte `offset`.
struct MemoryChunk {
    u64 first = 0;
    u64 end = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u64 offset = 0;
    bool operator==(const MemoryChunk&) const = default;
};

/// Block runs [first, end).
using BlockRuns = std::vector<std::pair<u64, u64>>;

/// The resident blocks: chunks sorted by first block, never overlapping, only added.
class MemoryChunks {
public:
    explicit MemoryChunks(u64 block_size_) : block_size{block_size_} {}

    /// The runs of [first, end) that no chunk covers, in ascending order.
    BlockRuns MissingRuns(u64 first, u64 end) const;
    /// Enters a chunk over blocks no chunk covers, joining it with neighbours that continue it in
    /// the same memory.
    void Insert(const MemoryChunk& chunk);
    /// Appends the binds that give a buffer starting at block `start` and ending at block `end`
    /// the memory of every chunk inside its range.
    void AppendRebinds(u64 start, u64 end, std::vector<SparseBind>& binds) const;
    /// The number of resident blocks in [start, end).
    u64 ResidentBlocks(u64 start, u64 end) const;
    /// Moves the resident blocks of [start, end) into `memory`: their runs are placed one after
    /// the other from byte `offset`, in block order. Chunks reaching past either end keep their
    /// outer parts. Returns the parts that were moved, with their old memory and offsets.
    std::vector<MemoryChunk> Rehome(u64 start, u64 end, VkDeviceMemory memory, u64 offset);

    const std::vector<MemoryChunk>& Chunks() const { return chunks; }

private:
    u64 block_size;
    std::vector<MemoryChunk> chunks;
};

/// The arena slot table. `Arena` is any type with GuestAddress() and SizeBytes(); arenas are
/// created through the factory and owned by the caller, which keeps them alive as long as the map.
template <typename Arena>
class ArenaMap {
public:
    using Factory = std::function<Arena*(u64 address, u64 size)>;
    /// Gives a migration's new arena, over pages `first_page` and `first_page + 1`, the resident
    /// blocks of both, which the old slot holders `first` and `second` (either may be null) hold
    /// until then. Without one, the new arena is bound to the same memory as the old ones.
    using Migrator = std::function<void(Arena* arena, u64 first_page, Arena* first, Arena* second)>;
    struct Batch {
        Arena* arena = nullptr;
        std::vector<SparseBind> binds;
    };

    ArenaMap(const ArenaGeometry& geometry_, Factory factory_, const MemoryChunks& chunks_,
             Migrator migrator_ = {})
        : geometry{geometry_}, factory{std::move(factory_)}, migrator{std::move(migrator_)},
          chunks{chunks_}, slots(geometry_.ArenaCount(), nullptr) {}

    /// The arena buffer covering blocks first..last (first <= last, at most two arena pages
    /// apart). Two pages held by different buffers (or one empty) get a new buffer over just
    /// those two pages, with binds queued for every resident chunk inside it (or, with a
    /// migrator, whatever it does); other pages of the old buffers keep them.
    Arena* GetArena(u64 first_block, u64 last_block) {
        const u32 shift = geometry.BlocksPerArenaBits();
        const u64 p = first_block >> shift;
        const u64 q = last_block >> shift;
        ASSERT_MSG(q >= p && q - p <= 1 && q < slots.size(),
                   "Buffer request cannot span more than two VA arena pages");
        Arena* a = slots[p];
        Arena* b = slots[q];
        if (a == b && a != nullptr) {
            return a;
        }
        Arena* arena = factory(p << geometry.arena_bits, (q - p + 1) << geometry.arena_bits);
        if (a != nullptr || b != nullptr) {
            LOG_WARNING(Render, "Migrating arena");
            if (migrator) {
                migrator(arena, p, a, b);
            } else {
                Batch& batch = BatchFor(arena);
                chunks.AppendRebinds(p << shift, (q + 1) << shift, batch.binds);
            }
        }
        slots[p] = arena;
        slots[q] = arena;
        return arena;
    }

    /// The pending batch of `arena`, appended when it has none.
    Batch& BatchFor(Arena* arena) {
        for (Batch& batch : batches) {
            if (batch.arena == arena) {
                return batch;
            }
        }
        batches.push_back({arena, {}});
        return batches.back();
    }

    std::vector<Batch>& Batches() { return batches; }
    Arena* Slot(u64 page) const { return slots[page]; }
    const ArenaGeometry& Geometry() const { return geometry; }

private:
    ArenaGeometry geometry;
    Factory factory;
    Migrator migrator;
    const MemoryChunks& chunks;
    std::vector<Arena*> slots;
    std::vector<Batch> batches;
};

} // namespace VideoCore
