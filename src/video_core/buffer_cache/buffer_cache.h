#pragma once

// VideoCore::BufferCache mirrors the guest memory that GPU work reads and writes. The guest space
// is covered by large sparse arena buffers, each over one or two arena pages; a guest range is
// always an arena buffer plus (address - the arena's guest address), so any guest pointer is also
// a device address through the BDA page table (one u64 per sparse block, 0 = not resident).
// Device memory is bound block by block on first use; the binds are queued per arena and go to
// the queue right before the next submission (SubmitPendingArenaBinds, from the scheduler's
// pre-submit hook), which then waits on the arena semaphore.
//
// A migration joins two arena pages held by different buffers into a new arena. Where the device
// offers sparse aliasing the new arena is bound to the memory the old ones hold; elsewhere the
// resident blocks get new memory, the GPU copies their bytes across (after the work recorded
// before, through the runtime's barriers), the page table points into the new arena, and once
// the copy has run the old arenas' ranges are unbound and memory no chunk uses any more is freed.
// Pairs handed out before such a migration are fetched again by their users before they record
// work with them (CopyMigrations, Relocated).
//
// Small read-only ranges skip the arenas: they are copied into a 128 MiB stream buffer.
// CPU-written pages are tracked by page regions (page_region.h) and uploaded on use.
//
// Threads: callers serialise their calls (the thread that records GPU work), except
// SubmitPendingArenaBinds (inside the scheduler's submission, under its queue lock) and
// IsRegionGpuModified (any thread; reads masks as they stand).

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/icl/interval_set.hpp>

#include "common/scope_timers.h"
#include "common/types.h"
#include "video_core/buffer_cache/arena_map.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/stream_buffer.h"
#include "video_core/copy_pool.h"
#include "video_core/page_region.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class Semaphore;
struct SubmitInfo;
} // namespace Vulkan

namespace VideoCore {

class FaultManager;
class PageManager;

/// Settles pending image readbacks over a guest range before the GPU reads it or the CPU's copy
/// is uploaded. The texture cache implements it; false: nothing was pending.
class ReadbackResolver {
public:
    /// Readback sources passed by the buffer cache.
    static constexpr u32 SourceEnsureResident = 1;
    static constexpr u32 SourceBufferForImage = 2;
    static constexpr u32 SourceBufferUpload = 3;

    virtual ~ReadbackResolver() = default;
    virtual bool ResolveReadbacks(VAddr address, u64 size, bool gpu_thread, u32 source) = 0;
};

/// The image step of a texel buffer's synchronisation: copies the contents of a cached image that
/// starts exactly at the range into the arena buffer (VideoCore::ImageMemorySync).
class ImageContentSource {
public:
    virtual ~ImageContentSource() = default;
    virtual void SynchronizeMemoryFromImage(Buffer& buffer, VAddr address, u32 size) = 0;
};

/// The thread that owns the buffer cache (the command processor), as read-backs from other
/// threads reach it.
class OwnerThread {
public:
    virtual ~OwnerThread() = default;
    /// Runs `work` on the owner thread and returns once it has run: true. False when the owner
    /// is gone and `work` never ran.
    virtual bool RunAndWait(const std::function<void()>& work) = 0;
};

/// Flushes bytes the CPU wrote into a staging mapping whose memory is host-visible but not
/// coherent; nothing otherwise.
void FlushStagingBytes(Buffer& staging, u8* destination, u64 size);

/// Read-back mode from ZQ_READBACKS, read once (decimal; unset: 1). Mode 2 read-watches
/// GPU-modified pages.
u32 ReadbackMode();

class BufferCache {
public:
    /// Stream-path limit of EnsureResident: read-only ranges up to this size.
    static constexpr u64 MaxStreamSize = 16384;
    static constexpr u64 StreamBufferSize = 128ull << 20;
    static constexpr u64 GdsBufferSize = 64ull << 10;
    /// Device memory for residency is allocated in pieces of at least this size and handed out
    /// in slices, so the number of allocations stays far below the driver's allocation limit.
    static constexpr u64 MemoryPieceSize = 64ull << 20;
    /// Disabled-optimisations bits read here.
    static constexpr u64 NoEarlyStopBit = 0x4;
    static constexpr u64 NoRegionPrecheckBit = 0x40;
    static constexpr u64 UploadOnCallerBit = 0x100;
    static constexpr u64 NoDeferredStreamCopyBit = 0x4000;

    struct Options {
        /// log2 of the covered guest space (tests use less to keep the tables small).
        u32 space_bits = 40;
        /// Read-back mode (ReadbackMode() when 0).
        u32 readback_mode = 0;
        /// Whether migrations may bind one memory to two arenas where the device offers sparse
        /// aliasing; false copies as on a device without it.
        bool allow_sparse_aliasing = true;
        /// Device memory for residency is allocated in pieces of at least this many bytes.
        u64 memory_piece_size = MemoryPieceSize;
    };

    /// Builds the stream and GDS buffers, chooses the arena geometry from the device's buffer
    /// limit and sparse requirements, creates the fault manager and the BDA page table (filled
    /// with zeros by a recorded fill). No device-local memory type for arenas: throws.
    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, ReadbackResolver& readbacks, PageManager& tracker,
                const Options& options);
    /// Destroys everything; the GPU must be done with it.
    ~BufferCache();

    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    /// A buffer and offset holding guest bytes [address, address + size), current for GPU work
    /// recorded after the call. `is_written`: the work writes the range. `is_texel_buffer`: read
    /// as a texel buffer (its data may live in an image). A range over more than two arena pages
    /// is cut at the end of the second one (with a warning). Where migrations copy, a later call
    /// can move the pair's arena memory (CopyMigrations changes): the pair must then be fetched
    /// again (Relocated) before work that uses it is recorded. Through the old pair, writes would
    /// not reach the new arena and reads would see the bytes as they were at the migration only
    /// until the old range is unbound, once the GPU has run the tick of the migration.
    std::pair<Buffer*, u64> EnsureResident(VAddr address, u32 size, bool is_written,
                                           bool is_texel_buffer);

    /// How many migrations have given resident blocks new memory (where migrations copy; an
    /// aliased migration leaves every pair valid and is not counted). Work that took pairs and
    /// sees the count change before it is recorded fetches them again through Relocated.
    u64 CopyMigrations() const { return copy_migrations; }
    /// Where the bytes of [offset, offset + size) of `buffer`, a pair EnsureResident handed out,
    /// are now: nothing when the pair still holds (a buffer that is not an arena, or the arena
    /// still covering the range), else the arena covering the range now and the offset in it.
    /// Only reads the slot table: it never migrates, so fetching again cannot move other pairs.
    /// A range whose two arena pages went to different arenas (two ranges of one work straddling
    /// both ends of one arena page: no arena spans three) keeps its pair, with a warning.
    std::optional<std::pair<Buffer*, u64>> Relocated(const Buffer& buffer, u64 offset, u64 size);
    /// The same for a bound buffer handle; handles that are not arenas hold.
    std::optional<std::pair<Buffer*, u64>> Relocated(VkBuffer handle, u64 offset, u64 size);
    /// Relocated applied to a pair in place (a null buffer holds); true when it moved.
    template <typename BufferPointer>
    bool Relocate(BufferPointer& buffer, u64& offset, u64 size) {
        if (buffer == nullptr) {
            return false;
        }
        const std::optional<std::pair<Buffer*, u64>> now = Relocated(*buffer, offset, size);
        if (!now) {
            return false;
        }
        buffer = now->first;
        offset = now->second;
        return true;
    }

    /// The arena path of EnsureResident whatever the size: readbacks settled, missing blocks made
    /// resident, the range brought up to date. The fault buffer's requests come this way, since a
    /// block served through the stream buffer would never become resident.
    std::pair<Buffer*, u64> EnsureResidentInArena(VAddr address, u32 size, bool is_written,
                                                  bool is_texel_buffer);
    /// Nanoseconds spent in EnsureResident and EnsureResidentInArena in this process, counted
    /// while the frame statistics are on ("resident").
    static Common::StatCounter& ResidentTime();

    /// The arena buffer covering blocks first..last, created or migrated as needed.
    Buffer* GetArena(u64 first_block, u64 last_block);

    /// Submits the queued binds as one bind-sparse batch signalling the arena semaphore and adds
    /// a wait on it to `info`. Nothing when no bind is queued. Called under the queue lock.
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info);

    /// Uploads the CPU-modified pages of [address, address + size) into `buffer` (an arena) and,
    /// with `is_written`, marks the range GPU-modified.
    void SyncBufferRange(Buffer& buffer, VAddr address, u32 size, bool is_written,
                         bool is_texel_buffer);

    /// The image step of SyncBufferRange for a texel buffer the GPU only reads: the image
    /// source replaces the range with a cached image's contents (nothing without a source).
    void SynchronizeMemoryFromImage(Buffer& buffer, VAddr address, u32 size) {
        if (image_source != nullptr) {
            image_source->SynchronizeMemoryFromImage(buffer, address, size);
        }
    }
    void SetImageContentSource(ImageContentSource* source) { image_source = source; }

    /// Whether any page of the range is GPU-modified. Any thread.
    bool IsRegionGpuModified(VAddr address, u64 size) const {
        return regions.IsRegionGpuModified(address, size);
    }

    /// Window of a read-back: requests are widened to whole aligned windows of this size.
    static constexpr u64 ReadbackWindow = 512ull << 10;

    /// Sets the thread ReadMemory hands its work to (null: it runs on the calling thread).
    void SetOwnerThread(OwnerThread* owner) { owner_thread = owner; }

    /// Makes guest memory that GPU work wrote current again before the CPU reads (`write` false)
    /// or overwrites (`write` true) [address, address + size): downloads the GPU-modified pages
    /// of the aligned 512 KiB window around it (clamped to its arena) and, with `write`, hands
    /// exactly the range to the CPU. `direct`: the caller is the owner thread or may act for it
    /// (it runs the work itself); otherwise the work runs on the owner thread while the caller
    /// waits, so the caller must hold no page-region or page-manager lock.
    void ReadMemory(VAddr address, u64 size, bool write, bool direct);

    /// Copies the bytes that GPU work was bound to write inside the GPU-modified pages of
    /// [address, address + size) of `arena` back to guest memory, then clears exactly the
    /// GPU-modified bits it found (and their read watchers in read-back mode 2). Waits for the
    /// GPU. Owner thread.
    void DownloadMemory(const Buffer* arena, VAddr address, u64 size);

    /// The CPU takes [address, address + size): its pages become CPU-modified and lose this
    /// cache's write watchers (counted in the invalidated-pages statistic), so the next GPU use
    /// uploads them. Any thread; takes one page-region lock at a time.
    void HandOverToCpu(VAddr address, u64 size);

    /// The CPU writes or unmaps [address, address + size). Where a region's part has no
    /// GPU-modified page (or `read_back` is off) its pages are handed over as by HandOverToCpu;
    /// at the first part that has one, the whole range is read back and handed over instead
    /// (ReadMemory with write, `direct` passed on), outside every page-region lock.
    void InvalidateCpuRange(VAddr address, u64 size, bool read_back, bool direct);

    /// Copies of the last DownloadMemory that found bytes: arena offset, staging offset (relative
    /// to its slice) and size (for tests).
    const std::vector<VkBufferCopy>& LastDownloadCopies() const { return last_download_copies; }

    /// One small guest copy: on the record thread in command order, else batched on the pool.
    void SmallGuestCopy(const ZqCopy::Item& item);

    /// Guest bytes of an image for a GPU copy: the arena range when any page of it was written
    /// by the GPU (the newest bytes are there), else a HostUncached staging slice (aligned to the
    /// device's storage-buffer offset alignment) filled from guest memory: one small copy below
    /// 1 MiB, else one copy-pool job per 1 MiB; on the calling thread with bit 8 of the
    /// disabled-optimisations mask. The copies are done before the recorded work is submitted.
    std::pair<Buffer*, u64> ObtainBufferForImage(VAddr address, u32 size);

    /// How ObtainBufferForImage found its bytes.
    struct ImageFetchStatistics {
        u64 arena_fetches = 0;
        u64 small_copies = 0;
        u64 pool_jobs = 0;
        u64 caller_copies = 0;
    };
    const ImageFetchStatistics& GetImageFetchStatistics() const { return image_fetch_statistics; }

    const ArenaGeometry& Geometry() const { return geometry; }
    PageRegionTable& Regions() { return regions; }
    const MemoryChunks& Chunks() const { return chunks; }
    StreamBuffer& GetStreamBuffer() { return stream_buffer; }
    Buffer& GetGdsBuffer() { return gds_buffer; }
    Buffer& GetBdaPageTable() { return *bda_page_table; }
    FaultManager& GetFaultManager() { return *fault_manager; }
    Vulkan::Semaphore& ArenaSemaphore() { return *arena_semaphore; }
    const boost::icl::interval_set<u64>& WrittenRanges() const { return written_ranges; }
    /// Arena buffers created so far, in creation order.
    const std::deque<Buffer>& Arenas() const { return arenas; }
    /// The binds queued for the next submission, one batch per arena.
    const std::vector<ArenaMap<Buffer>::Batch>& PendingBatches() const {
        return arena_map->Batches();
    }
    /// Whether binds are queued for the next submission.
    bool HasPendingBinds() const;
    /// Whether migrations alias memory (else they copy).
    bool AliasesMigrations() const { return aliased_migrations; }
    /// The device memory allocated for residency and not yet released.
    const std::vector<VkDeviceMemory>& MemoryPieces() const { return memory_pieces; }
    /// Copy migrations whose old ranges are not yet unbound or whose memory is not yet freed.
    u64 PendingRetirements() const { return retirements.size(); }
    /// Bytes uploaded by SyncBufferRange in this process.
    static u64 ReuploadedBytes();
    /// Nanoseconds spent in this process giving missing arena blocks memory, binds and page-table
    /// entries, counted while the frame statistics are on.
    static Common::StatCounter& ResidentAllocationTime();

    /// How uploads were copied: small copies (record thread or batch), pool jobs, copies on the
    /// calling thread.
    struct UploadStatistics {
        u64 small_copies = 0;
        u64 pool_jobs = 0;
        u64 caller_copies = 0;
    };
    const UploadStatistics& GetUploadStatistics() const { return upload_statistics; }

private:
    struct MemorySlice {
        VkDeviceMemory memory = VK_NULL_HANDLE;
        u64 offset = 0;
    };
    /// `size` bytes of device memory of the sparse type, from the current piece or a new one.
    MemorySlice AllocateSparseMemory(u64 size);
    std::pair<Buffer*, u64> StreamCopy(VAddr address, u32 size);
    std::pair<Buffer*, u64> ArenaPath(VAddr address, u32 size, bool is_written,
                                      bool is_texel_buffer);
    void MakeResident(Buffer& arena, u64 first_block, u64 end_block);
    /// Blocks [first, end) whose page-table entries become `device_address` + k * block size.
    struct PageTableRun {
        u64 first;
        u64 end;
        u64 device_address;
    };
    /// Records the copy of the runs' entries into the BDA page table through a staging slice.
    void WritePageTable(const std::vector<PageTableRun>& runs);
    /// A migration without aliasing: see the file comment.
    void MigrateByCopy(Buffer& arena, u64 first_page, Buffer* first, Buffer* second);
    /// `bytes` of `memory` are no longer used by any chunk; a piece nothing uses any more (and
    /// that new slices no longer come from) is handed to `retired`.
    void ReleaseSparseMemory(VkDeviceMemory memory, u64 bytes,
                             std::vector<VkDeviceMemory>& retired);
    /// Queues the unbinds of migrations whose copy the GPU has run, and frees the memory of those
    /// whose unbinds it has run. Inside the submission, before the binds go out.
    void RetireMigratedMemory();

    struct Range {
        u64 offset;
        u64 address;
        u64 size;
    };
    void UploadCopies(Buffer& buffer, std::vector<Range>& ranges, u64 total, bool record_now);
    void RecordUploadCopy(Buffer& buffer);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    ReadbackResolver& readbacks;
    ImageContentSource* image_source = nullptr;
    u32 readback_mode;
    PageRegionTable regions;
    StreamBuffer stream_buffer;
    Buffer gds_buffer;
    boost::icl::interval_set<u64> written_ranges;
    ArenaGeometry geometry;
    u32 sparse_memory_type = 0;
    MemoryChunks chunks{1};
    std::deque<Buffer> arenas;
    std::unique_ptr<ArenaMap<Buffer>> arena_map;
    std::unique_ptr<Vulkan::Semaphore> arena_semaphore;
    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> bda_page_table;
    UploadStatistics upload_statistics;
    ImageFetchStatistics image_fetch_statistics;
    struct PendingCopy {
        Buffer* staging = nullptr;
        std::vector<VkBufferCopy> regions;
    } pending_copy;
    OwnerThread* owner_thread = nullptr;
    std::vector<VkBufferCopy> last_download_copies;
    bool aliased_migrations;
    u64 memory_piece_size;
    std::vector<VkDeviceMemory> memory_pieces;
    /// Bytes of each piece that chunks use.
    std::vector<u64> piece_live;
    VkDeviceMemory current_piece = VK_NULL_HANDLE;
    u64 piece_used = 0;
    u64 piece_size = 0;
    /// A copy migration's old side: once the GPU passed `copy_tick` the old arenas' ranges are
    /// unbound, and once it passed `free_tick` (0: unbinds not yet queued) `memory` is freed.
    struct Retirement {
        u64 copy_tick = 0;
        u64 free_tick = 0;
        std::vector<std::pair<Buffer*, SparseBind>> unbinds;
        std::vector<VkDeviceMemory> memory;
    };
    std::deque<Retirement> retirements;
    u64 copy_migrations = 0;
};

} // namespace VideoCore
