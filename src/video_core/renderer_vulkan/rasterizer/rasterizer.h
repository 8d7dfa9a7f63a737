#pragma once

// Vulkan::Rasterizer: the one object through which the command processor's draws, dispatches and
// memory operations and the guest-memory notices reach Vulkan. It owns the page manager with its
// tracking backend, the buffer cache, the texture cache and the pipeline cache, and the set of
// guest ranges the GPU may touch.
//
// Construction (Rasterizer::Rasterizer lists the steps) chooses the page-tracking backend, builds
// the caches, attaches the rasterizer to the command processor, installs the guest-memory notice
// callbacks (which replay every existing mapping as a map notice) and the scheduler's pre-submit
// hook. The notice callbacks and the fault paths reach the rasterizer through one process-wide
// entry; teardown closes it (waiting for calls in flight), detaches everything it attached and
// lifts every page protection, so nothing refers to the freed object and no page stays watched.
//
// Threads: the draw path and the memory operations FillBuffer and CopyBuffer run on the
// command-processor thread; OnWriteFault, InvalidateMemory and UnmapMemory also on guest threads
// (fault handlers, notices) and on "zq:Uffd". Page-region locks, the texture cache's lock and the
// GPU-mapped range gate serialise those against each other (lock_order.h).
//
// Not built yet, left as seams: the draw and dispatch entries drop their work (the draw road comes
// later); the draw preparation, the constant ring, the draw pipe and the GPU profiler stay null,
// so every entry check returns at once.

#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/constant_dump_ranges.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/page_manager_backends.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_mapped_ranges.h"
#include "video_core/texture_cache/readback_engine.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
class Liverpool;
}

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;

class Rasterizer final : public AmdGpu::RasterizerInterface, public VideoCore::OwnerThread {
public:
    /// Builds everything, in the order of the steps in the definition. Throws what a component's
    /// construction throws (a refused userfaultfd only falls back to page protection).
    /// `liverpool` may be null (no command processor: read-backs run on the calling thread).
    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool);
    /// Closes the process-wide entry, detaches from the command processor, the notice queue and
    /// the scheduler, lifts all page protection and destroys the components. Call when no more
    /// work reaches the command processor.
    ~Rasterizer() override;

    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    // ---- Memory operations ----

    /// Fills [address, address + size) (a GDS byte offset with `in_gds`) with `value`: in guest
    /// memory when no page of it is GPU-modified, else on the GPU. A misaligned fill is dropped
    /// with a warning. Command-processor thread.
    void FillBuffer(VAddr address, u32 size, u32 value, bool in_gds) override;
    /// Copies `size` bytes: in guest memory when neither side is GDS, no page of either side is
    /// GPU-modified and no cached image is exactly the source; else on the GPU.
    void CopyBuffer(VAddr destination, VAddr source, u32 size, bool destination_in_gds,
                    bool source_in_gds) override;
    /// A CPU write to a watched page: invalidates the GPU copies of its 8 bytes and opens the
    /// write-fault window around it. False when the address is not GPU-mapped memory.
    bool OnWriteFault(VAddr address, bool gpu_thread);
    /// A CPU read of an inaccessible page: lands pending image readbacks and reads GPU-written
    /// buffer memory back. False when the address is not GPU-mapped memory.
    bool OnReadFault(VAddr address, bool gpu_thread);
    /// The guest unmaps [address, address + size): GPU-written bytes are read back (read-back
    /// mode not 0), the pages become CPU-modified, pending readbacks there are dropped, images
    /// there deleted and the range leaves the GPU-mapped set.
    void UnmapMemory(VAddr address, u64 size);
    /// The guest maps [address, address + size): the backend learns of it and the range joins the
    /// GPU-mapped set.
    void MapMemory(VAddr address, u64 size);
    /// The CPU writes (or may have written) [address, address + size): buffer pages become
    /// CPU-modified (GPU-written ones are read back first unless read-back mode is 0) and images
    /// there lose their current state. Always true.
    bool InvalidateMemory(VAddr address, u64 size, bool gpu_thread);
    /// Whether the range lies wholly inside GPU-mapped memory. Any thread.
    bool IsRegionGpuMapped(VAddr address, u64 size) const {
        return gpu_mapped_ranges.IsRegionGpuMapped(address, size);
    }

    /// Whether the calling thread (or the kernel thread `tid`) records GPU work.
    bool OnGpuThread() const;
    bool IsGpuThreadId(s32 tid) const;

    // ---- Components ----

    VideoCore::PageManager& GetPageManager() { return page_manager; }
    VideoCore::BufferCache& GetBufferCache() { return buffer_cache; }
    VideoCore::TextureCache& GetTextureCache() { return texture_cache; }
    PipelineCache& GetPipelineCache() { return pipeline_cache; }
    const GpuMappedRangeSet& MappedRanges() const { return gpu_mapped_ranges; }
    /// The write-fault window in bytes (ZQ_FAULT_WINDOW; 4 KiB: none).
    u64 FaultWindow() const { return fault_window; }
    /// Whether construction gave the rasterizer to the command processor (not with ZQ_NULL_GPU).
    bool AttachedToCommandProcessor() const { return attached; }

    // ---- VideoCore::OwnerThread ----
    bool RunAndWait(const std::function<void()>& work) override;

    // ---- AmdGpu::RasterizerInterface ----
    AmdGpu::DrawPreparationInterface* DrawPreparation() override { return nullptr; }
    bool MarkersEnabled() const override { return markers_enabled; }
    void DrainDrawPipe(u32, u32, const char*) override {}
    void PublishWrites() override {}
    void WaitRecorderProgress() override;
    void OnSubmit() override;
    void Flush() override;
    void RetireHeldResources() override {}
    void ScopeMarkerBegin(std::string_view) override {}
    void ScopeMarkerEnd() override {}
    void PushDebugLabel(std::string_view) override {}
    void PopDebugLabel() override {}
    void InsertDebugLabel(std::string_view, const std::array<float, 4>&) override {}
    void Draw(bool, u32, const Vulkan::PreparedDraw*) override {}
    void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u32, u32) override {}
    bool RunInOrder(AmdGpu::InOrderCallback callback, AmdGpu::Liverpool& gpu,
                    std::span<const u32> payload, u32 disable_bit) override;
    bool HasDrawPipe() const override { return false; }
    u64 DrawPipeWritePosition() const override { return 0; }
    u64 DrawPipeConsumedPosition() const override { return 0; }
    bool OnDrawPipeRecordThread() const override { return false; }
    void RecordGpuWriteRange(VAddr, u64) override {}
    void Finish() override;
    void WaitHostCopies() override;
    void SignalAfterHostCopies(Common::UniqueFunction<void> closure) override;
    void ProcessDownloadImages() override;
    u32 ReadGds(u32 byte_offset) override;
    void CopyGdsToMemory(VAddr address, u32 gds_offset, u32 size) override;
    void BeginProfilerFrame() override {}
    AmdGpu::ConstantDumpRanges& ConstantDumps() override { return constant_dumps; }
    void DispatchDirect() override {}
    void DispatchIndirect(VAddr, u32) override {}

private:
    /// Lifts every protection over the ranges it is given when destroyed: declared after the
    /// page manager and before the caches, it runs once the caches have dropped their watchers
    /// and before the backend goes.
    struct ProtectionLift {
        VideoCore::PageManager* pages = nullptr;
        Scheduler* scheduler = nullptr;
        std::vector<std::pair<u64, u64>> ranges;
        ~ProtectionLift();
    };

    /// Writes guest memory on the CPU's behalf: the caches give up their copies of the range
    /// first (as for a CPU write fault), then the bytes go in through the host view.
    void WriteAsCpu(VAddr address, const void* data, u64 size);

    /// Copies `size` bytes of GDS from `offset` (clipped to the GDS buffer) after the GPU has
    /// finished everything recorded.
    void ReadGdsBytes(u32 offset, void* out, u32 size);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    /// The buffer cache's readback hook, attached to the texture cache's engine once it exists.
    VideoCore::ReadbackRouter readback_router;
    VideoCore::PageManager page_manager;
    ProtectionLift protection_lift;
    VideoCore::BufferCache buffer_cache;
    VideoCore::TextureCache texture_cache;
    AmdGpu::Liverpool* liverpool;
    GpuMappedRangeSet gpu_mapped_ranges;
    PipelineCache pipeline_cache;
    bool markers_enabled = false;
    bool attached = false;
    u8 fault_buffer_pending = 0;
    u64 fault_window = 0;
    u32 readback_mode = 1;
    AmdGpu::ConstantDumpRanges constant_dumps;
};

} // namespace Vulkan
