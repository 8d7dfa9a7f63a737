#pragma once

// VideoCore::ImageReadbacks: the texture cache's readback engine. It copies images that the GPU
// has written back into guest memory: the render targets that preparation queued in the cache's
// download set, read back at each fence and submission end (ProcessDownloadImages), and single
// images written back on demand (DownloadImageMemory).
//
// With deferred readback the render-target copies are recorded into the running command stream
// and not waited for: each becomes a pending readback whose guest pages carry watchers (read
// watchers, or write watchers in stale mode) and whose bytes land when the GPU has passed its
// tick and the queue is drained, or earlier when a CPU access or a cache operation touches its
// pages (ResolveReadbacks). At most 64 readbacks and 64 MiB are pending. Without deferred
// readback every ProcessDownloadImages that has anything to write waits for the GPU once.
//
// Threads: ProcessDownloadImages and DownloadImageMemory run on the command-processor thread and
// take the cache's lookup lock, then `readback_mutex`, then the cache's download lock.
// ResolveReadbacks may run on any thread; a caller that is not on the command-processor thread
// hands its wait to that thread and blocks until it is done, and must not hold the lookup lock.
// CancelReadbacks never waits for the GPU.

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

/// The name of a readback source in the profile ("cpu-write"); values above 10 are "unknown".
const char* ReadbackSourceName(ReadbackSource source);
/// A Vulkan format as the headers spell its enumerator without the prefix ("R8G8B8A8Unorm");
/// a value without a name: "invalid ( <hex> )".
std::string ReadbackFormatName(vk::Format format);

/// One queued deferred copy.
struct PendingReadback {
    u64 guest_address = 0;
    u64 size = 0;
    u64 tick = 0;
    Buffer* staging = nullptr;
    u64 offset = 0;
    u64 mapped_size = 0;
    u8* mapped = nullptr;
    MemoryUsage usage = MemoryUsage::HostCached;
    bool valid = true;
    bool watched = true;
};

/// A recorded copy of one image's level 0 into a held staging allocation.
struct DownloadRecord {
    u64 guest_address = 0;
    u32 size = 0;
    Buffer* staging = nullptr;
    u64 offset = 0;
    u64 mapped_size = 0;
    u8* mapped = nullptr;
    MemoryUsage usage = MemoryUsage::HostCached;
    bool recorded = false;
};

/// The profile's counters of one readback source.
struct ReadbackSourceStats {
    std::atomic<u64> hits{0};
    std::atomic<u64> waits{0};
    std::atomic<u64> wait_ns{0};
    std::atomic<u64> max_wait_ns{0};
    std::atomic<u64> bytes{0};
};

/// The profile's record of one read-back image.
struct ReadbackImageStats {
    u64 guest_address = 0; ///< 0: free entry
    u32 width = 0;
    u32 height = 0;
    u32 num_bits = 0;
    u32 copies = 0;
    u32 cpu_accesses = 0;
    vk::Format pixel_format = vk::Format::eUndefined;
};

/// Counters since the last report.
struct ReadbackCounters {
    u64 queued = 0;
    u64 completed = 0;
    u64 waits = 0;
    u64 canceled = 0;
    u64 byte_rule_writes = 0;
    u64 written_at_once = 0; ///< written without queueing (no deferral, or no room)
    u64 failed = 0;          ///< guest memory partly unmapped: not written
    u64 peak_pending_bytes = 0;
};

/// The buffer cache's readback hook, forwarded to the texture cache's engine once it exists (the
/// buffer cache is built first).
class ReadbackRouter final : public ReadbackResolver {
public:
    void Attach(ReadbackEngine* engine_) { engine.store(engine_, std::memory_order_release); }
    bool ResolveReadbacks(VAddr address, u64 size, bool gpu_thread, u32 source) override {
        ReadbackEngine* const target = engine.load(std::memory_order_acquire);
        return target != nullptr &&
               target->ResolveReadbacks(address, size, gpu_thread,
                                        static_cast<ReadbackSource>(source));
    }

private:
    std::atomic<ReadbackEngine*> engine{nullptr};
};

class ImageReadbacks final : public ReadbackEngine {
public:
    static constexpr u32 MaxPending = 64;
    static constexpr u64 MaxPendingBytes = 64ull << 20;
    /// Readbacks of at most this many bytes stop blocking unrelated writes in stale mode.
    static constexpr u64 ByteRuleLimit = 65536;
    static constexpr u64 ReportIntervalNs = 5'000'000'000;
    static constexpr u32 ImageStatsSize = 16;

    /// `liverpool` may be null (no command processor: waits run on the caller's thread);
    /// `clock` gives steady nanoseconds (the cache's clock).
    ImageReadbacks(TextureCache& cache, Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
                   PageManager& page_manager, AmdGpu::Liverpool* liverpool,
                   const ReadbackSwitches& switches, std::function<u64()> clock);
    /// With deferred readback: waits for the GPU and lands every pending readback.
    ~ImageReadbacks() override;

    ImageReadbacks(const ImageReadbacks&) = delete;
    ImageReadbacks& operator=(const ImageReadbacks&) = delete;

    bool ResolveReadbacks(VAddr address, u64 size, bool on_gpu_thread,
                          ReadbackSource source) override;
    void CancelReadbacks(VAddr address, u64 size) override;
    void DownloadImageMemory(ImageId id) override;
    void ProcessDownloadImages() override;

    /// Records the copy of the image's level 0 (all layers) into a held staging allocation; not
    /// recorded for an image the GPU has not written. Caller holds the lookup lock.
    DownloadRecord RecordImageDownload(ImageId id);

    /// Lands every pending readback the GPU has finished (waits for none).
    void Drain();

    ReadbackCounters Counters() const;
    u64 PendingBytes() const;
    std::size_t PendingCount() const;
    const ReadbackSourceStats& SourceStats(ReadbackSource source) const {
        return source_stats[SourceIndex(source)];
    }

private:
    static std::size_t SourceIndex(ReadbackSource source) {
        const auto value = static_cast<std::size_t>(source);
        return value > 10 ? 0 : value;
    }
    /// Whether [address, address + size) overlaps the readback's pages.
    static bool Overlaps(const PendingReadback& entry, VAddr address, u64 size);
    bool NoRoom(u64 size) const;
    void Watch(u64 address, u64 size, bool track);
    void CompleteReadbacks();
    /// The tick of the last valid, watched entry overlapping the range; 0 for none.
    u64 LastOverlappingTick(VAddr address, u64 size) const;
    void ResolveStep(VAddr address, u64 size, ReadbackSource source);
    /// Makes the staging bytes visible and writes them to guest memory; false (with one error
    /// line) when part of the range is not mapped.
    bool WriteToGuest(Buffer& staging, u8* mapped, u64 offset, u64 mapped_size, u64 address,
                      u64 size);
    void WriteRecord(const DownloadRecord& record);
    void NoteQueued(const Image& image);
    void Report(u64 now);
    u64 Now() const { return clock(); }

    TextureCache& cache;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    PageManager& page_manager;
    AmdGpu::Liverpool* liverpool;
    ReadbackSwitches switches;
    std::function<u64()> clock;

    mutable std::mutex readback_mutex;
    std::deque<PendingReadback> pending_readbacks;
    u64 pending_bytes = 0;
    std::atomic<bool> readbacks_pending{false};
    ReadbackCounters counters;
    u64 last_readback_report = 0;
    std::array<ReadbackImageStats, ImageStatsSize> image_stats{};
    std::array<ReadbackSourceStats, 11> source_stats{};
};

} // namespace VideoCore
