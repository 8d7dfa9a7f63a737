#pragma once

// VideoCore::TextureCache keeps every guest image that GPU work touches as a VideoCore::Image in a
// slot vector and finds it again by guest address and description. Images are indexed by the
// 1 MiB guest pages they cover (a two-level page table over 1 TiB), recent lookups are remembered
// in a 1024-entry cache, overlapping descriptions are reconciled (overlap resolution), images are
// refreshed from guest memory before use, their guest pages carry write watchers, and the least
// recently used ones are evicted under memory pressure.
//
// Threads: one lock, `lookup_mutex`, guards the page table, both slot vectors, the LRU list, the
// lookup cache and the alias map. FindImage, FindImageFromRange and RunGarbageCollector take it;
// every other operation expects its caller to hold it (see each comment). Lock order:
// `lookup_mutex`, then `download_mutex`, then the scheduler's pending-operation lock. A deleted
// image is destroyed by an operation that the scheduler runs once the GPU has passed the tick of
// the deletion; it takes `lookup_mutex` around the slot frees, since growing a slot vector moves
// every object.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/slot_vector.h"
#include "common/store_unlock_mutex.h"
#include "common/types.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;
class PageManager;

/// A recursive mutex that can tell whether the calling thread holds it. The recording thread takes
/// it several times a draw, almost always free: taking it free is one compare-and-swap, taking it
/// again a load and an increment, and releasing it a plain store and a load (the lock word is a
/// Common::StoreUnlockMutex, whose contenders spin, yield and then sleep on it).
class OwnedRecursiveMutex {
public:
    void lock() {
        const void* const self = CallerToken();
        if (owner.load(std::memory_order_relaxed) == self) {
            ++depth; // only the holder sees its own token here
            return;
        }
        mutex.lock();
        owner.store(self, std::memory_order_relaxed);
        depth = 1;
    }
    bool try_lock() {
        const void* const self = CallerToken();
        if (owner.load(std::memory_order_relaxed) == self) {
            ++depth;
            return true;
        }
        if (!mutex.try_lock()) {
            return false;
        }
        owner.store(self, std::memory_order_relaxed);
        depth = 1;
        return true;
    }
    void unlock() {
        if (--depth == 0) {
            owner.store(nullptr, std::memory_order_relaxed);
            mutex.unlock();
        }
    }
    bool HeldByCaller() const { return owner.load(std::memory_order_relaxed) == CallerToken(); }

private:
    /// An address unique to the calling thread while it lives. A thread that ends holding the
    /// lock is a fault; a later thread given the same storage cannot find its token stored then.
    static const void* CallerToken() {
        static thread_local const char token = 0;
        return &token;
    }

    Common::StoreUnlockMutex mutex;
    std::atomic<const void*> owner{nullptr}; ///< the holder's token; written by the holder alone
    u32 depth = 0;                           ///< guarded by `mutex`
};

/// What an image is bound as; part of the lookup key.
enum class BindingType : u32 {
    Texture = 0,
    Storage = 1,
    RenderTarget = 2,
    DepthTarget = 3,
    VideoOut = 4,
};

/// Who asks for a readback resolve.
enum class ReadbackSource : u8 {
    Unknown = 0,
    BufferObtain = 1,
    BufferForImage = 2,
    BufferUpload = 3,
    CpuWrite = 4,
    CpuRead = 5,
    ImageDownload = 6,
    GpuPartialWrite = 7,
    ImageRefresh = 8,
    CacheCleanup = 9,
    ImageFree = 10,
};

/// The readback engine as the cache uses it: ImageReadbacks (readback_engine.h), or a test's
/// stand-in.
class ReadbackEngine {
public:
    virtual ~ReadbackEngine() = default;
    /// Lands every pending readback over [address, address + size); true when one overlapped.
    virtual bool ResolveReadbacks(VAddr address, u64 size, bool on_gpu_thread,
                                  ReadbackSource source) = 0;
    /// Drops pending readbacks over the range without writing them.
    virtual void CancelReadbacks(VAddr address, u64 size) = 0;
    /// Writes level 0 of a GPU-written image back to guest memory and waits for it.
    virtual void DownloadImageMemory(ImageId id) = 0;
    /// Reads back the render targets queued in the cache's download set and empties it.
    /// Command-processor thread only.
    virtual void ProcessDownloadImages() {}
};

/// The readback switches, read once when the cache is built.
struct ReadbackSwitches {
    bool readback_linear = false;   ///< ZQ_READBACK_LINEAR: render targets are read back
    bool deferred_readback = false; ///< ZQ_DEFERRED_READBACK: readbacks are not waited for
    bool stale_readback = false;    ///< ZQ_STALE_READBACK (with deferred only): reads go on
    bool profile = false;           ///< ZQ_PERF_DIAG: the readback profile report
};
/// The switches: ZQ_READBACK_LINEAR set and beginning with '1', 'y' or 't'; ZQ_PERF_DIAG beginning
/// with '1'; ZQ_DEFERRED_READBACK and ZQ_STALE_READBACK beginning with '1' (unset or empty: off),
/// never the settings record; stale readback only with deferred readback.
ReadbackSwitches ReadReadbackSwitches();

/// The argument of FindImage.
struct ImageDesc {
    ImageInfo info;
    ImageViewInfo view_info;
    BindingType binding = BindingType::Texture;
};

/// One entry of the lookup cache: the key of a recent request and its answer.
struct ImageLookupEntry {
    u64 guest_address = 0;
    u64 guest_size = 0;
    u32 width = 0;
    u32 height = 0;
    u32 depth = 0;
    vk::Format pixel_format = vk::Format::eUndefined;
    u64 type = 0;
    u8 exact_format = 0;
    u32 binding = 0;
    u32 levels = 0;
    u32 layers = 0;
    u64 generation = ~u64{0};
    u32 image_id = 0xFFFFFFFF;
    s32 view_level = -1;
    s32 view_layer = -1;
};

/// Images that share one guest address: the member holding the newest contents (primary) and one
/// written more recently that cannot hold all of it (secondary).
struct AliasEntry {
    u64 primary_serial = 0;
    u64 secondary_serial = 0;
    u32 primary_slot = 0xFFFFFFFF;
    u32 secondary_slot = 0xFFFFFFFF;
    u32 member_count = 0;

    void ClearPrimary() {
        primary_slot = 0xFFFFFFFF;
        primary_serial = 0;
    }
    void ClearSecondary() {
        secondary_slot = 0xFFFFFFFF;
        secondary_serial = 0;
    }
    void Clear() {
        ClearPrimary();
        ClearSecondary();
    }
};

/// CMASK, FMASK or HTILE surface known to the cache.
struct SurfaceMetadata {
    u32 kind = 0; ///< 0 CMASK, 1 FMASK, 2 HTILE
    u32 clear_mask = 0;
};

/// One image in the least-recently-used list.
struct LruNode {
    u32 image = 0xFFFFFFFF;
    s64 epoch = 0;
    LruNode* next = nullptr; ///< towards the most recently used end
    LruNode* prev = nullptr;
};

/// The result of one overlap resolution.
struct OverlapResult {
    s32 view_layer = -1;
    s32 view_level = -1;
    ImageId image_id{};
};

/// The three eviction thresholds in bytes.
struct GcThresholds {
    u64 start = 0;
    u64 high = 0;
    u64 critical = 0;
    bool operator==(const GcThresholds&) const = default;
};

/// The sampler counts at which the cache starts evicting samplers, evicts harder, and evicts
/// hardest (set by the rasterizer from the device's sampler limit).
struct SamplerThresholds {
    u32 start = 0;
    u32 high = 0;
    u32 critical = 0;
    bool operator==(const SamplerThresholds&) const = default;
};

/// The thresholds at construction for a device of `device_memory` bytes.
GcThresholds InitialGcThresholds(u64 device_memory, bool has_memory_budget);
/// The thresholds for a budget of `budget` bytes (not 0).
GcThresholds BudgetGcThresholds(u64 budget);
/// ZQ_GC_BUDGET_MB as bytes (base-10 unsigned, times 1 MiB); unset or not a number: 0.
u64 GcBudgetFromText(const char* text);

/// The hash of an image's first min(width, 8) x min(height, 8) elements (4x4 blocks for
/// block-compressed images) of guest memory at its address: XXH3-64, seed 0. The refresh compares
/// it to tell a write beside the image from a write into it; whoever stores `sample_hash` ahead
/// of a refresh must use this function.
u64 ImageSampleHash(const ImageInfo& info);
/// The number of guest bytes ImageSampleHash reads.
u64 ImageSampleBytes(const ImageInfo& info);

/// The copy region of level `level` (all layers) between an image and a buffer holding its levels
/// as laid out in guest memory (offset, pitch and height of the level).
VkBufferImageCopy GuestLevelRegion(const ImageInfo& info, vk::ImageAspectFlags aspect, u32 level);

/// The dirty flags: any of them makes the next refresh read guest memory.
inline constexpr u32 ImageDirtyFlags = GuestMaybeChanged | GuestChanged | ContentsUnset;

/// Process-wide counters read by the frame statistics.
struct TextureCacheStatistics {
    std::atomic<u64> images_registered{0};
    std::atomic<u64> upload_bytes{0};
    std::atomic<u64> refresh_ns{0};
    std::atomic<u64> gc_ns{0};
    std::atomic<u64> readback_wait_ns{0}; ///< time spent resolving readbacks (frame statistics)
};

/// How often render-target preparation took its fast and its full path.
struct RenderTargetCounters {
    std::atomic<u64> fast{0};
    std::atomic<u64> full{0};
};
TextureCacheStatistics& GetTextureCacheStatistics();

/// The driver's view of device memory, asked at every garbage collection on a device with
/// VK_EXT_memory_budget.
struct TextureCacheMemoryBudget {
    u64 usage = 0;  ///< bytes in use in the heaps counted as device memory
    u64 budget = 0; ///< their budget
};

/// What tests and the rasterizer may change of the cache's surroundings.
struct TextureCacheOptions {
    /// The readback engine; null: the cache's own ImageReadbacks.
    ReadbackEngine* readbacks = nullptr;
    /// Steady-clock nanoseconds for the pressure report; null: the steady clock.
    std::function<u64()> clock;
    /// The memory-budget query; null: the instance's device (only with VK_EXT_memory_budget).
    std::function<TextureCacheMemoryBudget()> budget_query;
    /// Overrides of what the device says: the memory-budget extension, an integrated GPU, and
    /// the device memory size (0: the instance's).
    std::optional<bool> has_memory_budget;
    std::optional<bool> integrated;
    u64 device_memory = 0;
    /// The readback switches; unset: ReadReadbackSwitches().
    std::optional<ReadbackSwitches> readback_switches;
};

class TextureCache {
public:
    /// Disabled-optimisations bits read here.
    static constexpr u64 NoLookupCacheBit = 0x80;
    static constexpr u64 NoRenderTargetFastPathBit = 0x40000000;

    /// Pages of the page table: 1 MiB each, 2^20 of them (1 TiB).
    static constexpr u32 PageBits = 20;
    static constexpr u64 AddressLimit = u64{1} << 40;
    static constexpr u32 LookupCacheSize = 1024;
    static constexpr u32 StaleAge = 32;

    using PageImageList = boost::container::small_vector<u32, 16>;
    using PageTableBlock = std::array<PageImageList, 1024>;

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool, BufferCache& buffer_cache,
                 PageManager& page_manager, TextureCacheOptions options = {});
    /// Lands pending readbacks, waits for the GPU, runs the deferred destructions, then frees
    /// everything.
    ~TextureCache();

    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    /// The image that serves `desc`, created and registered when none does; may write
    /// `base_level` and `base_layer` of desc.view_info. Takes `lookup_mutex`. A guest address of 0
    /// or a range past 1 TiB stops the process.
    ImageId FindImage(ImageDesc& desc, bool exact_format = false);

    /// Enters a newly inserted image into the page table, the LRU list and the alias table.
    /// Caller holds `lookup_mutex`.
    void RegisterImage(ImageId id);
    /// Removes an image from the page table and the LRU list; DeleteImage's step.
    void UnregisterImage(ImageId id);
    /// Removes the image from every structure now and destroys its GPU objects once the GPU has
    /// passed the current tick; the slot stays occupied until then. Caller holds `lookup_mutex`.
    void DeleteImage(ImageId id);

    /// The image that starts at `address` and covers exactly `size` bytes (only GPU-written, clean
    /// ones with `written_only`); an invalid id for none. Takes `lookup_mutex`.
    ImageId FindImageFromRange(VAddr address, u64 size, bool written_only);

    /// Reconciles the request N with the overlapping image `cache_id`. Caller holds `lookup_mutex`
    /// (FindImage only).
    OverlapResult ResolveOverlap(const ImageInfo& requested, BindingType binding, ImageId cache_id,
                                 ImageId merged_id);

    /// Brings an image up to date with guest memory. Caller holds `lookup_mutex`.
    void RefreshImageFromGuest(Image& image);

    /// Makes every page of a registered image carry one write watcher, extending the tracked
    /// range when the image's memory grew. Caller holds `lookup_mutex`.
    void TrackImageTail(ImageId id);
    /// Moves an image to the most recently used end, at most once per submission. Caller holds
    /// `lookup_mutex`.
    void TouchImage(Image& image);
    /// Prepares the image of a display buffer that video out registered: finds or creates it,
    /// touches it and marks it VideoOutImage. An invalid id, and nothing done, for a pixel format
    /// no image can describe (the presenter shows blank frames for those). The thread that records
    /// on the cache's scheduler; takes `lookup_mutex`.
    ImageId RegisterDisplayImage(const Libraries::VideoOut::BufferAttributeGroup& group,
                                 VAddr address);
    /// Evicts images not used for a while when memory is short; once per submission, on the
    /// command-processor thread. Takes `lookup_mutex`.
    void RunGarbageCollector();
    /// Takes the sampler count and, once it has reached the first sampler threshold, removes
    /// samplers that no draw used for 16 submissions, oldest first, until the count is below that
    /// threshold again; when the count is still at the third threshold, a second pass removes
    /// every sampler not used in this submission the same way. Removed samplers are destroyed
    /// once the GPU has finished the work recorded so far. Once per submission, on the
    /// command-processor thread, after RunGarbageCollector; nothing while no thresholds are set.
    void EvictSamplers();
    /// The sampler count that the last EvictSamplers took.
    u64 SamplerCount() const { return sampler_count; }
    /// The command processor's count of submissions.
    void AdvanceSubmissionEpoch() { submission_epoch += 1; }

    /// Makes the render target `id` (found by FindImage for `desc`) ready to be drawn to: marks
    /// it GPU-written, queues it for readback when render targets are read back, brings it up to
    /// date with guest memory and its aliases unless it was already prepared in this submission
    /// and nothing changed, stamps the write and records its CMASK and FMASK surfaces. Returns
    /// the view of desc.view_info. The rasterizer's draw path; takes `lookup_mutex` when needed.
    ImageView& PrepareRenderTarget(ImageId id, const ImageDesc& desc);
    /// Brings the image up to date with guest memory and its aliases (tracking its pages and
    /// touching it) unless it is clean, registered, fully tracked and already touched in this
    /// submission. Takes `lookup_mutex` when needed.
    void RefreshUnlessCurrent(ImageId id);
    /// Whether a refresh would find nothing to do: the image is registered, fully tracked and
    /// neither dirty nor in an alias set.
    static bool IsCleanAndTracked(const Image& image);
    /// The first image, in page-walk order, that overlaps [address, address + size) and starts at
    /// `address`; an invalid id for none. Takes `lookup_mutex`.
    ImageId FindImageStartingAt(VAddr address, u64 size);
    /// A new image for `info`, created and registered (an Undefined format gets no Vulkan image).
    /// Takes `lookup_mutex`.
    ImageId InsertImage(const ImageInfo& info);
    const RenderTargetCounters& RenderTargetPreparations() const { return rt_counters; }

    /// Stamps a GPU write of the image and, for an alias member, makes it the newest version
    /// at its address (or the secondary when it cannot hold the primary). Takes `lookup_mutex`.
    void MarkAliasWrite(ImageId id);
    /// Brings an alias member up to date from the newest member that contains it, by an image
    /// copy, before it is read or drawn to. Caller holds `lookup_mutex`.
    void SyncFromAlias(ImageId id);
    /// A GPU buffer write over [address, address + size): images starting at `address` lose
    /// their stamp and alias chain and are refreshed from guest memory before their next use.
    /// Lands pending readbacks over the range first. Takes `lookup_mutex`.
    void ClearAliases(VAddr address, u64 size);
    /// A CPU write over [address, address + size) is about to land (or has just been announced):
    /// images whose bytes it writes lose their write stamp and alias entry and become
    /// guest-changed, dropping their watchers; images that only share a written page either
    /// drop that page from their tracked range or, lying wholly inside the written pages, become
    /// maybe-changed with their sample hash taken now (before the write). Takes `lookup_mutex`;
    /// the caller holds no buffer page-region lock.
    void InvalidateCpuWrite(VAddr address, u64 size);
    /// Deletes every image whose memory overlaps [address, address + size) (guest unmap). Takes
    /// `lookup_mutex`.
    void DeleteImagesInRange(VAddr address, u64 size);

    void SetSamplerThresholds(const SamplerThresholds& thresholds) {
        sampler_thresholds = thresholds;
    }
    const SamplerThresholds& GetSamplerThresholds() const { return sampler_thresholds; }

    /// Alias copies recorded so far.
    u64 AliasCopies() const { return alias_copies; }

    /// Reads back the queued render targets (the readback engine's step). Command-processor
    /// thread: once per submission and before end-of-pipe, end-of-shader and release-memory
    /// values are written.
    void ProcessDownloadImages() { readbacks->ProcessDownloadImages(); }
    ReadbackEngine& Readbacks() { return *readbacks; }
    const ReadbackSwitches& Switches() const { return switches; }

    Image& GetImage(ImageId id) { return images[id]; }
    Common::SlotVector<Image>& Images() { return images; }
    Common::SlotVector<ImageView>& ImageViews() { return image_views; }
    OwnedRecursiveMutex& LookupMutex() { return lookup_mutex; }
    const Vulkan::Instance& GetInstance() const { return instance; }
    TileManager& GetTileManager() { return tile_manager; }
    /// The samplers bound so far.
    SamplerCache& Samplers() { return samplers; }
    BlitHelper& GetBlitHelper() { return blit_helper; }

    /// The images overlapping [address, address + size), each once, in page-walk order; the walk
    /// (which marks the images it has seen) runs under `lookup_mutex`. The range must lie below
    /// AddressLimit.
    boost::container::small_vector<u32, 16> OverlappingImages(VAddr address, u64 size);
    /// The ids of page `page`'s list (empty when the page has no block). Caller holds the lock.
    std::vector<u32> PageImages(u64 page) const;
    const ImageLookupEntry& LookupEntry(u32 index) const { return lookup_cache[index]; }
    /// The lookup-cache index of a request.
    static u32 LookupIndex(const ImageInfo& info, BindingType binding, bool exact_format);
    u64 Generation() const { return generation.load(std::memory_order_relaxed); }
    u64 MemoryInUse() const { return memory_in_use; }
    u64 SubmissionEpoch() const { return submission_epoch; }
    GcThresholds Thresholds() const { return {gc_start, gc_high, gc_critical}; }
    void SetThresholds(const GcThresholds& thresholds);
    /// Image ids from the least to the most recently used end.
    std::vector<u32> LruOrder() const;
    tsl::robin_map<u64, AliasEntry>& AliasMap() { return alias_map; }
    tsl::robin_map<u64, SurfaceMetadata>& SurfaceMetadataMap() { return surface_metadata; }
    u64 NextWriteStamp() { return write_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

    /// Render targets queued for readback; guarded by `download_mutex`.
    std::unordered_set<u32> download_images;
    std::mutex download_mutex;

private:
    struct PageTablePool;

    /// Stops when [address, address + size) passes the page table's 1 TiB.
    static void CheckRange(VAddr address, u64 size, const char* what);
    /// Calls fn(id) for every id on every page of [address, address + size).
    template <typename Fn>
    void ForEachPageImage(VAddr address, u64 size, Fn&& fn) const;
    /// The overlapping images of the range, each once, in walk order.
    using ImageIdList = boost::container::small_vector<u32, 16>;
    ImageIdList CollectImages(VAddr address, u64 size);
    PageImageList& PageList(u64 page);
    /// A new image built from `info`, inserted and registered.
    ImageId CreateImage(const ImageInfo& info);
    void RegisterAliases(ImageId id, Image& image);
    void RemoveAliases(ImageId id, Image& image);
    bool AliasCompatible(const Image& a, const Image& b) const;
    OverlapResult CompatibleResult(const ImageInfo& requested, ImageId cache_id, ImageId merged_id);
    OverlapResult StaleRule(ImageId cache_id, ImageId merged_id);
    ImageId ReplaceByCopy(const ImageInfo& requested, ImageId cache_id);
    OverlapResult ResolveDepthOverlap(const ImageInfo& requested, BindingType binding,
                                      ImageId cache_id);
    [[noreturn]] void StopUnresolvable(const ImageInfo& requested, BindingType binding,
                                       ImageId cache_id, ImageId merged_id);
    bool IsStale(const Image& image) const;
    void LinkLruTail(LruNode& node);
    void UnlinkLru(LruNode& node);
    /// One pass of the collector; `second` selects the second pass's budget rule.
    void CollectPass(bool pressure, u64 age_limit, u32 budget, bool second);
    void UpdateBudgetThresholds();
    u64 Now() const;
    /// Whether an alias pair names a live image: its slot is occupied by an image of its serial.
    bool AliasPairLive(u32 slot, u64 serial) const;
    /// Clears the image's write stamp and the alias entry of its address. Caller holds
    /// `lookup_mutex`.
    void DropWriteStamp(Image& image);
    /// Records the copy of `src` into `dst` over `extent` (level 0, the layers both have).
    void CopyAlias(Image& src, Image& dst, const vk::Extent3D& extent);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    BufferCache& buffer_cache;
    PageManager& page_manager;
    /// The cache's own engine, unless the options gave one.
    std::unique_ptr<ReadbackEngine> own_readbacks;
    ReadbackEngine* readbacks;
    std::function<u64()> clock;
    std::function<TextureCacheMemoryBudget()> budget_query;
    ReadbackSwitches switches;
    bool has_memory_budget = false;
    bool integrated = false;
    BlitHelper blit_helper;
    TileManager tile_manager;
    SamplerCache samplers;
    /// Before the images: an image's destructor erases its views from this vector.
    Common::SlotVector<ImageView> image_views;
    Common::SlotVector<Image> images;

    u64 memory_in_use = 0;
    u64 images_evicted = 0;
    u64 images_written_back = 0;
    u64 last_pressure_report = 0;
    u64 gc_start = 0;
    u64 gc_high = 0;
    u64 gc_critical = 0;
    u64 sampler_count = 0;
    SamplerThresholds sampler_thresholds;
    std::optional<u64> gc_budget; ///< ZQ_GC_BUDGET_MB, read at the first collection
    u64 submission_epoch = 0;
    std::vector<std::unique_ptr<LruNode>> lru_nodes;
    std::vector<u32> free_lru_nodes;
    LruNode* lru_head = nullptr;
    LruNode* lru_tail = nullptr;

    std::array<PageTableBlock*, 1024> page_table{};
    std::unique_ptr<PageTablePool> page_table_pool;
    /// Recursive: a deferred destruction that the scheduler runs inside a submission made under
    /// the lock takes it again on the same thread.
    mutable OwnedRecursiveMutex lookup_mutex;
    tsl::robin_map<u64, AliasEntry> alias_map;
    std::atomic<u64> write_counter{0};
    u64 alias_copies = 0;
    RenderTargetCounters rt_counters;
    std::array<ImageLookupEntry, LookupCacheSize> lookup_cache{};
    std::atomic<u64> generation{0};
    tsl::robin_map<u64, SurfaceMetadata> surface_metadata;
    /// Cleared by the destructor; deferred destructions that outlive the cache do nothing.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace VideoCore
