// The readback engine: recording image-to-buffer copies of GPU-written images, the pending queue
// with its budgets and page watchers, resolving readbacks before CPU and cache accesses, writing
// the bytes into guest memory, and the profile report.

#include "video_core/texture_cache/readback_engine.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/tiled_download.h"

namespace VideoCore {
namespace {

// Watchers and overlap tests work on whole 4 KiB pages, so readback ranges are widened with this
// mask before they are compared.
constexpr u64 ReadbackPageMask = 4095;
constexpr double BytesPerMiB = 1048576.0;
constexpr double NsPerMs = 1'000'000.0;

constexpr std::array<const char*, 11> SourceNames{
    "unknown",   "buffer-obtain", "buffer-for-image", "buffer-upload",    "cpu-write",   "cpu-read",
    "image-download", "gpu-partial-write", "image-refresh", "cache-cleanup", "image-free"};

/// Bytes of level 0 over all layers: what a readback writes for a linear image.
u64 DownloadSize(const ImageInfo& info) {
    // The first factor is widened to 64 bits, so the whole product is computed in 64 bits and a
    // large layered image cannot wrap. For example, pitch 1920, height 1080, one slice, one layer
    // and 32 bits give 1920 * 1080 * 4 = 8294400 bytes. The pitch is used rather than the width,
    // so row padding counts too.
    return u64{info.pitch} * info.height * info.depth * info.layers * (info.num_bits / 8);
}

/// Records a memory dependency from `src_stage` writes to `dst_stage` accesses.
void RecordDependency(Vulkan::Scheduler& scheduler, vk::PipelineStageFlags2 src_stage,
                      vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    // The arguments are captured by value because the lambda is handed to the scheduler for
    // recording and must not refer to this function's locals.
    scheduler.Record([src_stage, dst_stage, dst_access](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 barrier{src_stage, vk::AccessFlagBits2::eMemoryWrite, dst_stage,
                                         dst_access};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
}

} // namespace

const char* ReadbackSourceName(ReadbackSource source) {
    const auto value = static_cast<std::size_t>(source);
    // The table has 11 names, so values 0 to 10 index it directly and anything larger falls back
    // to entry 0, "unknown".
    return SourceNames[value > 10 ? 0 : value];
}

std::string ReadbackFormatName(vk::Format format) {
    std::string name = vk::to_string(format);
    // An unnamed value gets its text rebuilt here, so the report shows the number in plain hex:
    // value 1000 becomes "invalid ( 3e8 )".
    if (name.starts_with("invalid")) {
        return fmt::format("invalid ( {:x} )", static_cast<u32>(format));
    }
    return name;
}

ImageReadbacks::ImageReadbacks(TextureCache& cache_, Vulkan::Scheduler& scheduler_,
                               Vulkan::Runtime& runtime_, PageManager& page_manager_,
                               AmdGpu::Liverpool* liverpool_, const ReadbackSwitches& switches_,
                               std::function<u64()> clock_)
    : cache{cache_}, scheduler{scheduler_}, runtime{runtime_}, page_manager{page_manager_},
      liverpool{liverpool_}, switches{switches_}, clock{std::move(clock_)} {
    // Starting the interval at construction keeps the first profile report from coming before a
    // full interval has passed.
    last_readback_report = Now();
}

ImageReadbacks::~ImageReadbacks() {
    if (!switches.deferred_readback) {
        return;
    }
    // The GPU has to be finished before the queue is drained: CompleteReadbacks stops at the first
    // unfinished tick, and entries left behind would lose their bytes and keep their page watchers
    // and staging memory.
    scheduler.Finish();
    std::scoped_lock lock{readback_mutex};
    CompleteReadbacks();
}

bool ImageReadbacks::Overlaps(const PendingReadback& entry, VAddr address, u64 size) {
    if (size == 0) {
        return false;
    }
    // The readback's range is rounded outwards to page borders, while the access range is taken as
    // it is. A readback of 0x200 bytes at 0x11F00 covers 0x11000 up to 0x13000, so a one-byte
    // access at 0x12FFF overlaps although it touches none of the readback's bytes. This matches
    // the watchers, which fault by page.
    const u64 first = entry.guest_address & ~ReadbackPageMask;
    const u64 end = (entry.guest_address + entry.size + ReadbackPageMask) & ~ReadbackPageMask;
    return first < address + size && address < end;
}

bool ImageReadbacks::NoRoom(u64 size) const {
    // A copy that fills the budget exactly still fits. With 60 MiB pending, 4 MiB more is accepted
    // and 5 MiB is not. Testing the size alone first also keeps the sum below from overflowing.
    // Canceled entries still count here until they leave the queue.
    return pending_readbacks.size() >= MaxPending || size > MaxPendingBytes ||
           pending_bytes + size > MaxPendingBytes;
}

// Tracking and untracking must be paired with the same range and the same mode. The mode comes
// from `switches`, which stays fixed for the engine's lifetime, and callers pass the entry's own
// address and size both times.
void ImageReadbacks::Watch(u64 address, u64 size, bool track) {
    // Stale mode lets reads through: only writes fault on the pages.
    if (switches.stale_readback) {
        track ? page_manager.UpdatePageWatchers<true, false>(address, size)
              : page_manager.UpdatePageWatchers<false, false>(address, size);
    } else {
        track ? page_manager.UpdatePageWatchers<true, true>(address, size)
              : page_manager.UpdatePageWatchers<false, true>(address, size);
    }
}

bool ImageReadbacks::WriteToGuest(Buffer& staging, u8* mapped, u64 offset, u64 mapped_size,
                                  u64 address, u64 size) {
    // Non-coherent memory has to be invalidated before the CPU reads it, or the CPU may see old
    // cached bytes instead of what the GPU wrote. The GPU copy must already be finished when this
    // is called.
    if (!staging.IsCoherent() && staging.Allocation() != nullptr) {
        staging.Allocator()->InvalidateAllocation(staging.Allocation(), offset, mapped_size);
    }
    if (GuestMemory::Write(address, mapped, size)) {
        return true;
    }
    LOG_ERROR(Render_Vulkan, "Readback of {} bytes at {:#x} not written: guest memory unmapped",
              size, address);
    // The counters are plain integers, so the caller must hold `readback_mutex`.
    counters.failed += 1;
    return false;
}

// Lands finished readbacks from the front of the queue without waiting for the GPU. Entries are
// queued in tick order, so the first unfinished one ends the walk. Landing in that order also lets
// the newer of two copies of the same address win. Caller holds `readback_mutex`.
void ImageReadbacks::CompleteReadbacks() {
    Vulkan::Semaphore& semaphore = scheduler.GetMasterSemaphore();
    while (!pending_readbacks.empty()) {
        PendingReadback& entry = pending_readbacks.front();
        if (!semaphore.IsDone(entry.tick)) {
            // The semaphore's known progress may be behind the GPU, so it is refreshed once before
            // the entry is taken as unfinished.
            semaphore.Refresh();
            if (!semaphore.IsDone(entry.tick)) {
                break;
            }
        }
        // A canceled entry writes nothing and had its watcher removed when it was canceled. It is
        // still in the queue because its staging memory could not be released before the GPU was
        // done with it.
        if (entry.valid) {
            if (WriteToGuest(*entry.staging, entry.mapped, entry.offset, entry.mapped_size,
                             entry.guest_address, entry.size)) {
                counters.completed += 1;
            }
            // The watcher may already have been removed by the stale-mode byte rule in
            // ResolveReadbacks; removing it again would unbalance the page tracking.
            if (entry.watched) {
                Watch(entry.guest_address, entry.size, false);
            }
        }
        // Reached for failed and canceled entries too, so the staging memory and the byte budget
        // are given back in each case.
        runtime.GetStagingPool().FreeDeferred(*entry.staging, entry.usage);
        pending_bytes -= entry.size;
        pending_readbacks.pop_front();
    }
    // Lets ResolveReadbacks skip the lock when nothing is queued. `pending_bytes` includes
    // canceled entries, so the flag can stay set while no entry is left to land.
    readbacks_pending.store(pending_bytes != 0, std::memory_order_release);
}

DownloadRecord ImageReadbacks::RecordImageDownload(ImageId id) {
    Image& image = cache.GetImage(id);
    const ImageInfo& info = image.info;
    // An image the GPU has not written, or one without backing, has nothing to bring back; the
    // default record has `recorded` false and holds no staging memory.
    if ((image.flags & GpuWritten) == 0 || !image.HasBacking()) {
        return {};
    }
    const u64 level_size = DownloadSize(info);
    ASSERT(info.guest_size >= level_size);
    // A tiled image is written back in its tiled layout: every level is downloaded linearly and
    // tiled on the GPU, so the whole guest range gets its proper bytes.
    const bool tiled = info.IsTiled();
    const u64 size = tiled ? info.guest_size : level_size;
    Vulkan::StagingPool& pool = runtime.GetStagingPool();
    // This allocation stays held until FreeDeferred is called on it. A recorded result passes that
    // duty to the caller: either WriteRecord does it at once, or CompleteReadbacks does it for a
    // queued entry.
    const auto host = pool.Obtain(size, MemoryUsage::HostCached, 16, true);
    // Vulkan allows one aspect per copy region, so a depth image gives its depth values and no
    // stencil.
    const vk::ImageAspectFlags aspect = info.props.depth_image
                                            ? vk::ImageAspectFlags{vk::ImageAspectFlagBits::eDepth}
                                            : vk::ImageAspectFlags{vk::ImageAspectFlagBits::eColor};
    if (!tiled) {
        VkBufferImageCopy region{};
        // Row length and image height are given in texels and follow the guest's pitch and height,
        // so rows and layers fall at the same offsets in the staging buffer as in guest memory.
        region.bufferOffset = host.offset;
        region.bufferRowLength = info.pitch;
        region.bufferImageHeight = info.height;
        region.imageSubresource = {static_cast<VkImageAspectFlags>(aspect), 0, 0, info.layers};
        region.imageExtent = {info.width, info.height, info.depth};
        runtime.DownloadImage(image, *host.buffer, {&region, 1});
    } else {
        boost::container::small_vector<VkBufferImageCopy, 14> regions;
        for (u32 level = 0; level < std::min(info.levels, MaxMipLevels); ++level) {
            regions.push_back(GuestLevelRegion(info, aspect, level));
        }
        if (!RecordTiledDownload(runtime, cache, image, {regions.data(), regions.size()},
                                 {host.buffer->Handle(), host.offset, info.guest_size})) {
            // The staging memory is already held at this point, and the empty record returned
            // below does not carry it, so it must be released here.
            pool.FreeDeferred(*host.buffer, host.usage);
            return {}; // no tiler writes such an image back
        }
    }
    // The host reads the staging bytes once the GPU has passed this point.
    RecordDependency(scheduler, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead);
    return {info.guest_address, static_cast<u32>(size), host.buffer, host.offset,
            host.buffer->SizeBytes(), host.mapped, host.usage, true};
}

// Writes a record and releases its staging memory. The caller must have waited for the GPU after
// recording it and must hold `readback_mutex`.
void ImageReadbacks::WriteRecord(const DownloadRecord& record) {
    WriteToGuest(*record.staging, record.mapped, record.offset, record.mapped_size,
                 record.guest_address, record.size);
    runtime.GetStagingPool().FreeDeferred(*record.staging, record.usage);
    counters.written_at_once += 1;
}

void ImageReadbacks::NoteQueued(const Image& image) {
    // An existing entry for the address is preferred over a free one, so an image read back many
    // times takes a single row. Once the table is full, images at new addresses are left out of
    // the profile.
    ReadbackImageStats* chosen = nullptr;
    for (ReadbackImageStats& entry : image_stats) {
        if (entry.guest_address == image.info.guest_address) {
            chosen = &entry;
            break;
        }
    }
    if (chosen == nullptr) {
        for (ReadbackImageStats& entry : image_stats) {
            if (entry.guest_address == 0) {
                chosen = &entry;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        return;
    }
    // The description is overwritten on each copy, so when different images use the same address
    // the row shows the latest one with the copies of them all.
    chosen->guest_address = image.info.guest_address;
    chosen->width = image.info.width;
    chosen->height = image.info.height;
    chosen->num_bits = image.info.num_bits;
    chosen->pixel_format = image.info.pixel_format;
    chosen->copies += 1;
}

void ImageReadbacks::ProcessDownloadImages() {
    std::scoped_lock lookup{cache.LookupMutex()};
    if (!switches.deferred_readback) {
        std::scoped_lock download_lock{cache.download_mutex};
        // All copies are recorded first and followed by a single Finish, so several images cost
        // one GPU wait instead of one each.
        boost::container::small_vector<DownloadRecord, 16> records;
        for (const u32 index : cache.download_images) {
            const DownloadRecord record = RecordImageDownload(ImageId{index});
            if (record.recorded) {
                records.push_back(record);
            }
        }
        cache.download_images.clear();
        if (!records.empty()) {
            scheduler.Finish();
            std::scoped_lock lock{readback_mutex};
            for (const DownloadRecord& record : records) {
                WriteRecord(record);
            }
        }
        return;
    }

    scheduler.WaitHostCopies();
    std::scoped_lock lock{readback_mutex};
    // Landing what is already finished first frees budget, which can spare the wait in the loop
    // below.
    CompleteReadbacks();
    std::scoped_lock download_lock{cache.download_mutex};
    for (const u32 index : cache.download_images) {
        const ImageId id{index};
        Image& image = cache.GetImage(id);
        // Skipped before the budget test, so an image with nothing to download cannot force a GPU
        // wait.
        if ((image.flags & GpuWritten) == 0) {
            continue;
        }
        // Must give the same size that RecordImageDownload will use, since room is made before the
        // copy is recorded.
        const u64 expected = image.info.IsTiled() ? image.info.guest_size : DownloadSize(image.info);
        if (NoRoom(expected)) {
            counters.waits += 1;
            // Finishing the GPU lets CompleteReadbacks empty the whole queue, so after this only
            // an image that is larger than the full budget can still lack room.
            scheduler.Finish();
            CompleteReadbacks();
        }
        const DownloadRecord record = RecordImageDownload(id);
        if (!record.recorded) {
            continue;
        }
        // An image above 64 MiB can never be queued. It is waited for and written directly,
        // without page watchers, because its bytes are in guest memory before this function goes
        // on.
        if (NoRoom(record.size)) {
            scheduler.Finish();
            WriteRecord(record);
            continue;
        }
        Watch(record.guest_address, record.size, true);
        if (switches.profile) {
            NoteQueued(image);
        }
        // The tick is read after the copy was recorded, so reaching it means the copy and its host
        // barrier have passed. Pushing at the back keeps ticks in rising order, which
        // CompleteReadbacks and LastOverlappingTick rely on.
        pending_readbacks.push_back({record.guest_address, record.size, scheduler.CurrentTick(),
                                     record.staging, record.offset, record.mapped_size,
                                     record.mapped, record.usage, true, true});
        pending_bytes += record.size;
        readbacks_pending.store(true, std::memory_order_release);
        counters.queued += 1;
        counters.peak_pending_bytes = std::max(counters.peak_pending_bytes, pending_bytes);
    }
    cache.download_images.clear();
    if (switches.profile) {
        const u64 now = Now();
        // The interval is only checked here, so reports come at least five seconds apart and none
        // is printed while no downloads are processed.
        if (now - last_readback_report >= ReportIntervalNs) {
            Report(now);
        }
    }
}

u64 ImageReadbacks::LastOverlappingTick(VAddr address, u64 size) const {
    u64 tick = 0;
    for (const PendingReadback& entry : pending_readbacks) {
        if (entry.valid && entry.watched && Overlaps(entry, address, size)) {
            // Later matches overwrite earlier ones. Ticks rise along the queue, so the last match
            // is the highest, and waiting for it covers the earlier overlapping entries as well.
            tick = entry.tick;
        }
    }
    return tick;
}

bool ImageReadbacks::ResolveReadbacks(VAddr address, u64 size, bool on_gpu_thread,
                                      ReadbackSource source) {
    // This runs for many accesses, so the usual case of an empty queue is settled with one atomic
    // load and no lock. False means that no wait was needed.
    if (!switches.deferred_readback || !readbacks_pending.load(std::memory_order_acquire)) {
        return false;
    }
    {
        std::scoped_lock lock{readback_mutex};
        if (switches.stale_readback && source == ReadbackSource::CpuWrite) {
            // A write that touches only bytes the readback will not overwrite goes on.
            u64 released = 0;
            for (PendingReadback& entry : pending_readbacks) {
                // Entries above ByteRuleLimit keep blocking writes anywhere on their pages.
                if (!entry.valid || !entry.watched || entry.size > ByteRuleLimit ||
                    !Overlaps(entry, address, size)) {
                    continue;
                }
                // A write that touches the readback's own bytes must wait, or the landing copy
                // would overwrite it. For a readback at 0x10100 to 0x10200, a write at 0x10180
                // waits, while one at 0x10800 shares only the page and lets the watcher go.
                if (entry.guest_address < address + size &&
                    address < entry.guest_address + entry.size) {
                    continue;
                }
                Watch(entry.guest_address, entry.size, false);
                // The entry stays valid and will still land, but LastOverlappingTick now ignores
                // it, so this write does not wait for it.
                entry.watched = false;
                released += 1;
            }
            counters.byte_rule_writes += released;
        }
        // The lock is dropped before the wait is handed over, because ResolveStep takes the same
        // mutex, possibly on another thread. The queue may change in between, which is why
        // ResolveStep looks the tick up again.
        if (LastOverlappingTick(address, size) == 0) {
            return false;
        }
    }
    if (on_gpu_thread || liverpool == nullptr) {
        ResolveStep(address, size, source);
        return true;
    }
    // The command-processor thread would need the lookup lock to get to this command.
    DEBUG_ASSERT(!cache.LookupMutex().HeldByCaller());
    const bool ran =
        liverpool->SendCommand<true>([this, address, size, source] {
            ResolveStep(address, size, source);
        });
    if (!ran) {
        // The command processor is going away: resolve here rather than hang.
        ResolveStep(address, size, source);
    }
    return true;
}

void ImageReadbacks::ResolveStep(VAddr address, u64 size, ReadbackSource source) {
    std::scoped_lock lock{readback_mutex};
    const bool cpu_access = source == ReadbackSource::CpuWrite || source == ReadbackSource::CpuRead;
    if (switches.profile && cpu_access) {
        for (ReadbackImageStats& entry : image_stats) {
            // The range is estimated from the image's dimensions: 256x256 at 32 bits covers 262144
            // bytes from its address. Free rows are passed over because their copy count is 0.
            const u64 end = entry.guest_address + u64{entry.width} * entry.height * entry.num_bits / 8;
            if (entry.copies > 0 && entry.guest_address < address + size && address < end) {
                entry.cpu_accesses += 1;
            }
        }
    }
    const u64 start = Now();
    ReadbackSourceStats& stats = source_stats[SourceIndex(source)];
    const u64 tick = LastOverlappingTick(address, size);
    // Zero means another thread or a drain landed the readback after ResolveReadbacks saw it;
    // there is nothing left to wait for.
    if (tick != 0) {
        counters.waits += 1;
        Vulkan::Semaphore& semaphore = scheduler.GetMasterSemaphore();
        if (!semaphore.IsDone(tick)) {
            semaphore.Refresh();
        }
        // Taken before the wait, so the profile's wait figures count only accesses that found the
        // GPU still behind, while `counters.waits` also counts those whose tick had already been
        // reached.
        const bool reached = semaphore.IsDone(tick);
        const u64 wait_start = Now();
        scheduler.Wait(tick);
        const u64 waited = Now() - wait_start;
        // Landing is done under the same lock as the wait, so when this returns the overlapping
        // bytes are in guest memory and the watchers are off. Earlier entries in the queue land
        // along with them.
        CompleteReadbacks();
        if (switches.profile && !reached) {
            stats.waits.fetch_add(1, std::memory_order_relaxed);
            stats.wait_ns.fetch_add(waited, std::memory_order_relaxed);
            // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop
            // ends once the stored value is at least `waited`.
            u64 seen = stats.max_wait_ns.load(std::memory_order_relaxed);
            while (seen < waited &&
                   !stats.max_wait_ns.compare_exchange_weak(seen, waited,
                                                            std::memory_order_relaxed)) {
            }
        }
    }
    if (switches.profile) {
        stats.hits.fetch_add(1, std::memory_order_relaxed);
        stats.bytes.fetch_add(size, std::memory_order_relaxed);
    }
    if (Common::FrameStatsEnabled()) {
        // The time runs from `start`, so it covers the landing of the bytes as well as the GPU
        // wait.
        GetTextureCacheStatistics().readback_wait_ns.fetch_add(Now() - start,
                                                               std::memory_order_relaxed);
    }
}

void ImageReadbacks::CancelReadbacks(VAddr address, u64 size) {
    if (!switches.deferred_readback) {
        return;
    }
    std::scoped_lock lock{readback_mutex};
    for (PendingReadback& entry : pending_readbacks) {
        if (!entry.valid || !Overlaps(entry, address, size)) {
            continue;
        }
        // The watcher must go now, since CompleteReadbacks leaves the watchers of invalid entries
        // alone.
        if (entry.watched) {
            Watch(entry.guest_address, entry.size, false);
            entry.watched = false;
        }
        counters.canceled += 1;
        // The entry is marked rather than erased because the GPU may still be writing to its
        // staging memory. It keeps its place and its share of the budget until its tick has
        // passed.
        entry.valid = false;
    }
}

void ImageReadbacks::DownloadImageMemory(ImageId id) {
    std::scoped_lock lookup{cache.LookupMutex()};
    Image& image = cache.GetImage(id);
    // Watched readbacks on these pages land first, so their older bytes cannot later overwrite the
    // copy made below. This already runs on the command-processor thread with the lookup lock
    // held, so `true` keeps the wait on this thread.
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageDownload);
    const DownloadRecord record = RecordImageDownload(id);
    if (!record.recorded) {
        return;
    }
    // The copy has only been recorded so far; the staging bytes are meaningful once the GPU has
    // executed it.
    scheduler.Finish();
    std::scoped_lock lock{readback_mutex};
    WriteRecord(record);
}

void ImageReadbacks::Drain() {
    std::scoped_lock lock{readback_mutex};
    CompleteReadbacks();
}

ReadbackCounters ImageReadbacks::Counters() const {
    std::scoped_lock lock{readback_mutex};
    return counters;
}

u64 ImageReadbacks::PendingBytes() const {
    std::scoped_lock lock{readback_mutex};
    return pending_bytes;
}

std::size_t ImageReadbacks::PendingCount() const {
    std::scoped_lock lock{readback_mutex};
    return pending_readbacks.size();
}

// Prints and resets the profile. Caller holds `readback_mutex`, which guards the counters and the
// image table.
void ImageReadbacks::Report(u64 now) {
    std::printf("Readback profile: queued %llu, completed %llu, demand/budget waits %llu, "
                "canceled %llu, pending %.2f MiB, peak %.2f MiB\n",
                static_cast<unsigned long long>(counters.queued),
                static_cast<unsigned long long>(counters.completed),
                static_cast<unsigned long long>(counters.waits),
                static_cast<unsigned long long>(counters.canceled),
                static_cast<double>(pending_bytes) / BytesPerMiB,
                static_cast<double>(counters.peak_pending_bytes) / BytesPerMiB);
    counters.queued = counters.completed = counters.waits = counters.canceled = 0;
    // Bytes that are still queued carry over, so the next interval's peak starts from them rather
    // than from 0.
    counters.peak_pending_bytes = pending_bytes;
    for (std::size_t value = 0; value < source_stats.size(); ++value) {
        ReadbackSourceStats& stats = source_stats[value];
        const u64 hits = stats.hits.load(std::memory_order_relaxed);
        if (hits != 0) {
            std::printf(
                "Readback source %s: hits %llu, waits %llu, wait %.3f ms, max %.3f ms, %.2f MiB\n",
                SourceNames[value], static_cast<unsigned long long>(hits),
                static_cast<unsigned long long>(stats.waits.load(std::memory_order_relaxed)),
                static_cast<double>(stats.wait_ns.load(std::memory_order_relaxed)) / NsPerMs,
                static_cast<double>(stats.max_wait_ns.load(std::memory_order_relaxed)) / NsPerMs,
                static_cast<double>(stats.bytes.load(std::memory_order_relaxed)) / BytesPerMiB);
        }
        // The source counters are atomic because SourceStats hands them out without taking the
        // lock.
        for (std::atomic<u64>* counter :
             {&stats.hits, &stats.waits, &stats.wait_ns, &stats.max_wait_ns, &stats.bytes}) {
            counter->store(0, std::memory_order_relaxed);
        }
    }
    if (switches.stale_readback) {
        std::printf("Readback byte rule: %llu CPU writes went on without waiting\n",
                    static_cast<unsigned long long>(counters.byte_rule_writes));
        counters.byte_rule_writes = 0;
    }
    // Insertion sort by copies, most first; equal counts keep their table order.
    std::array<ReadbackImageStats, ImageStatsSize> sorted = image_stats;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const ReadbackImageStats item = sorted[i];
        std::size_t j = i;
        // The strict comparison is what keeps equal counts in order: copies 2, 5, 5 become 5, 5, 2
        // with the two fives unswapped.
        while (j > 0 && sorted[j - 1].copies < item.copies) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = item;
    }
    // Prints at most four images. Unused rows have 0 copies and sort to the end, so the first of
    // them stops the loop.
    for (std::size_t i = 0; i < 4 && sorted[i].copies != 0; ++i) {
        const ReadbackImageStats& entry = sorted[i];
        std::printf("Readback image %#llx: %ux%u, %u bits, %s, %u copies, %u CPU accesses while "
                    "pending\n",
                    static_cast<unsigned long long>(entry.guest_address), entry.width, entry.height,
                    entry.num_bits, ReadbackFormatName(entry.pixel_format).c_str(), entry.copies,
                    entry.cpu_accesses);
    }
    std::fflush(stdout);
    // Clearing the table frees its rows, so images that found it full can be recorded in the next
    // interval.
    image_stats = {};
    last_readback_report = now;
}

} // namespace VideoCore
