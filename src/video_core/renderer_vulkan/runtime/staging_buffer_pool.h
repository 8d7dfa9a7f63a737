#pragma once

// VideoCore::StagingBufferPool: host-visible staging memory for uploads and readbacks, per memory
// class. Small requests are carved from shared 16 MiB stream buffers used round-robin; large or
// dedicated ones get whole buffers, kept in a list with the tick after which each may be handed
// out again. Obtain hands memory out; FreeDeferred returns a held dedicated buffer stamped with
// the tick of the work being recorded, so it is reused only once the GPU has finished that work.
// The pool's creation, trimming and destruction belong to its owner (the runtime).
//
// The buffer and stream types are parameters (VideoCore::Buffer and VideoCore::StreamBuffer of the
// buffer cache, which sits beside this layer; the tests use stand-ins); the pool owns its buffers.
// A Buffer is made as Buffer(instance, 0, size, usage, name) and offers SizeBytes() and
// MappedSpan(); a Stream is made as Stream(instance, scheduler, usage, size), is a Buffer, and
// offers Map, CommitUnflushed and WriteOffset.
//
// Threads: the recording thread only; no lock.

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/buffer_cache/memory_usage.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

/// Staging buffers come in the first three memory classes: DeviceLocal, HostUncached, HostCached.
inline constexpr std::size_t MemoryUsageCount = 3;

/// Bytes of one shared stream buffer; larger requests always get a dedicated buffer.
inline constexpr u64 StagingStreamSize = 16ull << 20;

/// The size of a new dedicated buffer for a request of `size` bytes: a multiple of 64 KiB below
/// 256 KiB, above that of a quarter of the largest power of two not above the size (300 KiB gives
/// 320 KiB, 20 MiB stays 20 MiB). A request of 0 bytes gets 64 KiB: a buffer cannot be empty.
constexpr u64 StagingDedicatedSize(u64 size) {
    if (size <= 1) {
        return 64ull << 10;
    }
    const u64 power = std::bit_floor(size);
    const u64 granule = power < (256ull << 10) ? (64ull << 10) : power / 4;
    return (size + granule - 1) / granule * granule;
}

template <typename Buffer, typename Stream = Buffer>
class StagingBufferPool {
public:
    /// One piece of staging memory: `size` bytes at `offset` of `buffer`, mapped at `mapped`
    /// (null when the buffer is not mapped), from the class `usage`.
    struct Allocation {
        Buffer* buffer = nullptr;
        u64 offset = 0;
        u64 size = 0;
        u8* mapped = nullptr;
        MemoryUsage usage = MemoryUsage::DeviceLocal;
    };

    struct StreamEntry {
        std::unique_ptr<Stream> stream;
        u64 use_stamp = 0; ///< the pool's use stamp when the stream last served a request
    };

    struct DedicatedEntry {
        std::unique_ptr<Buffer> buffer;
        u64 release_tick = 0; ///< the GPU must reach it before the buffer is handed out again
        u64 use_stamp = 0;    ///< the pool's use stamp when the entry was last handed out or freed
        bool held = false;
    };

    /// `master_semaphore`: the recording scheduler's master semaphore; it must outlive the pool.
    /// A pool made so only takes back what it holds (FreeDeferred); Obtain needs the other form.
    explicit StagingBufferPool(const Vulkan::Semaphore& master_semaphore_)
        : master_semaphore{&master_semaphore_} {}
    /// A pool that makes its buffers on `instance` for `scheduler`'s work; both outlive it.
    StagingBufferPool(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                      Vulkan::Semaphore& master_semaphore_)
        : master_semaphore{&master_semaphore_},
          refreshable{&master_semaphore_}, instance{&instance_}, scheduler{&scheduler_} {}

    /// Staging memory of `size` bytes of class `usage` at `alignment` (0: none). Up to 16 MiB
    /// without `is_dedicated`: reserved in the class's stream buffers, starting at the one that
    /// served last and going round once; when none has room without waiting, a new 16 MiB stream
    /// buffer serves it. The reservation is committed at once, unflushed: the caller flushes what
    /// it writes into a non-coherent mapping (StreamBuffer::FlushRange). Otherwise a whole buffer:
    /// the smallest free one of [size, max(size + size/4, StagingDedicatedSize(size))] bytes whose
    /// tick the GPU has passed (the GPU's progress is read once when one looks busy), else a new
    /// one of StagingDedicatedSize(size) bytes named "StagingBufferPool:Dedicated"; stamped with
    /// the tick being recorded and, with `is_dedicated`, held until FreeDeferred. Never fails: the
    /// pool grows instead.
    Allocation Obtain(u64 size, MemoryUsage usage, u64 alignment, bool is_dedicated) {
        ASSERT_MSG(scheduler != nullptr, "Obtain on a pool that makes no buffers");
        const std::size_t kind = static_cast<std::size_t>(usage);
        ASSERT_MSG(kind < MemoryUsageCount, "Invalid staging memory usage {}", kind);
        if (size <= StagingStreamSize && !is_dedicated) {
            return ObtainFromStreams(size, usage, alignment);
        }
        const u64 rounded = StagingDedicatedSize(size);
        const u64 upper = std::max(size + size / 4, rounded);
        std::vector<DedicatedEntry>& list = dedicated[kind];
        DedicatedEntry* chosen = nullptr;
        bool refreshed = false;
        for (DedicatedEntry& entry : list) {
            const u64 entry_size = entry.buffer->SizeBytes();
            if (entry.held || entry_size < size || entry_size > upper) {
                continue;
            }
            if (!master_semaphore->IsDone(entry.release_tick)) {
                if (!refreshed) {
                    refreshable->Refresh();
                    refreshed = true;
                }
                if (!master_semaphore->IsDone(entry.release_tick)) {
                    continue;
                }
            }
            if (chosen == nullptr || entry_size < chosen->buffer->SizeBytes()) {
                chosen = &entry;
            }
        }
        if (chosen == nullptr) {
            DedicatedEntry entry;
            entry.buffer = std::make_unique<Buffer>(*instance, 0, rounded, usage,
                                                    "StagingBufferPool:Dedicated");
            list.push_back(std::move(entry));
            chosen = &list.back();
        }
        chosen->held = is_dedicated;
        chosen->release_tick = master_semaphore->CurrentTick();
        chosen->use_stamp = use_stamp;
        Buffer& buffer = *chosen->buffer;
        return {&buffer, 0, size,
                buffer.MappedSpan().empty() ? nullptr : buffer.MappedSpan().data(), usage};
    }

    /// Returns a held dedicated buffer of class `usage` to the pool: it may be handed out again
    /// once the GPU has passed the tick being recorded now. A buffer that the class's list does not
    /// hold (never obtained, already freed) stops the process.
    void FreeDeferred(const Buffer& buffer, MemoryUsage usage) {
        std::vector<DedicatedEntry>& list = dedicated[static_cast<std::size_t>(usage)];
        DedicatedEntry* found = nullptr;
        for (DedicatedEntry& entry : list) {
            if (entry.buffer.get() == &buffer) {
                found = &entry;
                break;
            }
        }
        ASSERT_MSG(found != nullptr && found->held,
                   "FreeDeferred on an allocation that is not held");
        found->held = false;
        found->release_tick = master_semaphore->CurrentTick();
        found->use_stamp = use_stamp;
    }

    /// The dedicated entries of class `usage`, in creation order.
    std::vector<DedicatedEntry>& Dedicated(MemoryUsage usage) {
        return dedicated[static_cast<std::size_t>(usage)];
    }
    /// The stream buffers of class `usage`, in creation order.
    std::vector<StreamEntry>& Streams(MemoryUsage usage) {
        return streams[static_cast<std::size_t>(usage)];
    }
    /// The index of the stream buffer of class `usage` that the next request tries first.
    std::size_t& StreamCursor(MemoryUsage usage) {
        return stream_index[static_cast<std::size_t>(usage)];
    }
    /// Advanced by one in every clean-up pass.
    u64& UseStamp() { return use_stamp; }

    /// Passes without use after which an idle buffer may be released.
    static constexpr u64 IdleStamps = 3000;

    /// One clean-up pass: advances the use stamp, then releases the buffers that have been idle
    /// for IdleStamps passes and whose last use the GPU has finished (its progress is read once
    /// when one looks busy). Each class keeps `keep_count` stream buffers however idle; the
    /// newest go first. Held dedicated buffers stay; the others keep their order.
    void Trim(u64 keep_count) {
        use_stamp += 1;
        bool refreshed = false;
        const auto done = [&](u64 tick) {
            if (master_semaphore->IsDone(tick)) {
                return true;
            }
            if (!refreshed && refreshable != nullptr) {
                refreshable->Refresh();
                refreshed = true;
            }
            return master_semaphore->IsDone(tick);
        };
        const auto idle = [&](u64 stamp) { return use_stamp - stamp >= IdleStamps; };
        for (std::size_t kind = 0; kind < MemoryUsageCount; ++kind) {
            std::vector<StreamEntry>& list = streams[kind];
            for (std::size_t index = list.size(); index-- > 0 && list.size() > keep_count;) {
                if (idle(list[index].use_stamp) && done(list[index].stream->LastTick())) {
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
                }
            }
            if (stream_index[kind] >= list.size()) {
                stream_index[kind] = 0;
            }
        }
        for (std::vector<DedicatedEntry>& list : dedicated) {
            std::erase_if(list, [&](const DedicatedEntry& entry) {
                return !entry.held && idle(entry.use_stamp) && done(entry.release_tick);
            });
        }
    }

private:
    Allocation ObtainFromStreams(u64 size, MemoryUsage usage, u64 alignment) {
        const std::size_t kind = static_cast<std::size_t>(usage);
        std::vector<StreamEntry>& list = streams[kind];
        std::size_t& next = stream_index[kind];
        for (std::size_t step = 0; step < list.size(); ++step) {
            const std::size_t index = (next + step) % list.size();
            if (list[index].stream->Map(size, alignment, false)) {
                next = index;
                return Commit(list[index], size, usage);
            }
        }
        list.push_back(
            {std::make_unique<Stream>(*instance, *scheduler, usage, StagingStreamSize), 0});
        next = list.size() - 1;
        const bool reserved = list.back().stream->Map(size, alignment, false);
        ASSERT_MSG(reserved, "A new stream buffer refused {:#x} bytes", size);
        return Commit(list.back(), size, usage);
    }

    Allocation Commit(StreamEntry& entry, u64 size, MemoryUsage usage) {
        entry.use_stamp = use_stamp;
        Stream& stream = *entry.stream;
        const u64 offset = stream.WriteOffset();
        stream.CommitUnflushed();
        u8* const mapped =
            stream.MappedSpan().empty() ? nullptr : stream.MappedSpan().data() + offset;
        return {&stream, offset, size, mapped, usage};
    }

    const Vulkan::Semaphore* master_semaphore;
    Vulkan::Semaphore* refreshable = nullptr;
    const Vulkan::Instance* instance = nullptr;
    Vulkan::Scheduler* scheduler = nullptr;
    // Destroyed in reverse: the dedicated buffers first, then the stream buffers.
    std::array<std::vector<StreamEntry>, MemoryUsageCount> streams;
    std::array<std::vector<DedicatedEntry>, MemoryUsageCount> dedicated;
    std::array<std::size_t, MemoryUsageCount> stream_index{};
    u64 use_stamp = 0;
};

} // namespace VideoCore
