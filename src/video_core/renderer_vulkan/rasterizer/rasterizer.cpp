// Construction and teardown of the rasterizer, its process-wide entry (the notice callbacks and
// the fault sink), and the command processor's side of it that needs no draw road.

#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/env.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/memory/gpu_hooks.h"
#include "core/memory/guest_access.h"
#include "core/memory/memory_manager.h"
#include "core/memory/toggle_file.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/copy_pool.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer_settings.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_switches.h"

namespace Vulkan {

namespace {

// The process-wide entry. Callers count themselves in before they read the target, so teardown,
// which clears the target first and then waits for the count to reach zero, never frees the
// rasterizer under a call.
std::atomic<Rasterizer*> entry_target{nullptr};
std::atomic<u32> entry_calls{0};

class EntryCall {
public:
    EntryCall() {
        entry_calls.fetch_add(1, std::memory_order_seq_cst);
        target = entry_target.load(std::memory_order_seq_cst);
    }
    ~EntryCall() { entry_calls.fetch_sub(1, std::memory_order_release); }
    EntryCall(const EntryCall&) = delete;
    EntryCall& operator=(const EntryCall&) = delete;

    Rasterizer* target;
};

void MapMemoryCallback(u64 address, u64 size) {
    const EntryCall call;
    if (call.target != nullptr) {
        call.target->MapMemory(address, size);
    }
}

void UnmapMemoryCallback(u64 address, u64 size) {
    const EntryCall call;
    if (call.target != nullptr) {
        call.target->UnmapMemory(address, size);
    }
}

/// A protect notice: the range counts as written by the CPU.
void InvalidateMemoryCallback(u64 address, u64 size) {
    const EntryCall call;
    if (call.target == nullptr) {
        return;
    }
    call.target->DrainDrawPipe(261, __LINE__, "InvalidateMemory");
    if (size == 0 || address + size < address) {
        return;
    }
    if (call.target->IsRegionGpuMapped(address, size)) {
        call.target->InvalidateMemory(address, size, false);
    }
}

class ProcessFaultSink final : public VideoCore::PageFaultSink {
public:
    VideoCore::WriteFaultResult OnWriteFault(u64 address, bool gpu_thread) override {
        const EntryCall call;
        if (call.target == nullptr || !call.target->OnWriteFault(address, gpu_thread)) {
            return VideoCore::WriteFaultResult::Passed;
        }
        return call.target->GetPageManager().LiftUnwatched(address)
                   ? VideoCore::WriteFaultResult::TakenUnwatched
                   : VideoCore::WriteFaultResult::Taken;
    }
    bool OnReadFault(u64 address, bool gpu_thread) override {
        const EntryCall call;
        return call.target != nullptr && call.target->OnReadFault(address, gpu_thread);
    }
    bool OnGpuThread() const override {
        const EntryCall call;
        return call.target != nullptr && call.target->OnGpuThread();
    }
    bool IsGpuThreadId(s32 tid) const override {
        const EntryCall call;
        return call.target != nullptr && call.target->IsGpuThreadId(tid);
    }
};

VideoCore::PageFaultSink& FaultSink() {
    // Never destroyed: a fault may reach it while the process exits.
    static ProcessFaultSink* const sink = new ProcessFaultSink;
    return *sink;
}

bool NullGpuSwitch() {
    static const bool on = ::GetEnvBool("ZQ_NULL_GPU", false);
    return on;
}

/// Starts the toggle-file watcher once per process when ZQ_TOGGLE_FILE is set.
void StartToggleThread() {
    static std::once_flag started;
    const char* path = std::getenv("ZQ_TOGGLE_FILE");
    if (path == nullptr) {
        return;
    }
    std::call_once(started, [path] { std::thread{Core::WatchToggleFile, std::string{path}}.detach(); });
}

} // namespace

Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_,
                       const VideoCore::BufferCache::Options& buffer_options)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      page_manager{VideoCore::MakePageTrackingBackend()},
      buffer_cache{instance_, scheduler_, runtime_, readback_router, page_manager, buffer_options},
      texture_cache{instance_, scheduler_, runtime_, liverpool_, buffer_cache, page_manager},
      liverpool{liverpool_}, pipeline_cache{instance_, scheduler_, liverpool_,
                                            buffer_cache.Geometry().block_bits} {
    protection_lift.pages = &page_manager;
    readback_router.Attach(&texture_cache.Readbacks());
    std::fputs(ReadbackMessage(texture_cache.Switches()).c_str(), stdout);
    std::fflush(stdout);
    const auto& properties = instance.GetProperties();
    texture_cache.SetSamplerThresholds(
        SamplerThresholdsFor(static_cast<u32>(instance.GetDriverID()),
                             properties.limits.maxSamplerAllocationCount));

    markers_enabled = IsMarkersEnabled();
    static const u64 window = FaultWindowBytes(std::getenv("ZQ_FAULT_WINDOW"));
    fault_window = window;
    readback_mode = VideoCore::ReadbackMode();
    // Starts the scanner and the workers (none with ZQ_PREP_WORKERS=0); aligned for its
    // GPU-thread view, which sits on a cache line of its own.
    static_assert(alignof(::Vulkan::DrawPreparation) >= 64);
    draw_preparation =
        std::make_unique<::Vulkan::DrawPreparation>(preparation_keys, preparation_reader);

    // Guest-memory tracking reaches the rasterizer from here on.
    page_manager.SetGpuMappedRanges(&gpu_mapped_ranges);
    buffer_cache.SetOwnerThread(this);
    // The copy pool's two users: the scheduler's host copies, and guest reads of 2 MiB and more
    // (the buffer cache's large uploads among them), which it spreads over its workers.
    scheduler.SetHostCopyPool(&ZqCopy::GetPool());
    GuestMemory::SetCopyPool(&ZqCopy::GetPool());
    // ZQ_GPU_PROFILE=1: the process-wide GPU profiler, made by the first rasterizer only.
    CreateGpuProfilerFromEnvironment(instance, scheduler);
    // The pipe's producer is the command processor: without one there is nothing to queue.
    if (liverpool != nullptr &&
        DrawPipeWanted(std::getenv("ZQ_DRAW_PIPE"), Common::GetUsableCpuCount())) {
        constant_ring = std::make_unique<ConstantRing>(instance, scheduler);
        draw_pipe = std::make_unique<DrawPipe>(&Rasterizer::RunDrawPacket, this,
                                               DrawPipeOptionsFromEnvironment());
    }
    if (liverpool != nullptr && !NullGpuSwitch()) {
        liverpool->SetRasterizer(this);
        attached = true;
    }
    entry_target.store(this, std::memory_order_seq_cst);
    VideoCore::SetPageFaultSink(&FaultSink());

    StartToggleThread();
    // Replays every existing mapping as a map notice, in table order.
    GuestMemory::InstallGpuHooks(&MapMemoryCallback, &UnmapMemoryCallback,
                                 &InvalidateMemoryCallback);
    scheduler.SetPreSubmitHook(
        Common::UniqueFunction<void, SubmitInfo&>{[this](SubmitInfo& info) {
            runtime.FlushBarriers();
            buffer_cache.SubmitPendingArenaBinds(info);
        }});
}

Rasterizer::~Rasterizer() {
    // The command processor's loop still calls the rasterizer after its last batch (the entry
    // check, the recorder wait): it detaches on its own thread, between packets, so that no such
    // call runs into the teardown.
    if (attached && !liverpool->IsCpThread()) {
        liverpool->SendCommand<true>([this] { liverpool->SetRasterizer(nullptr); });
        attached = false;
    }
    // Every queued packet runs while everything it uses still exists.
    draw_pipe.reset();
    // The GPU may still be running recorded work that uses the pipelines, images and buffers the
    // members below free, in whatever order they go: it finishes first.
    scheduler.Finish();
    constant_ring.reset();
    held_resources.clear();
    VideoCore::SetPageFaultSink(nullptr);
    entry_target.store(nullptr, std::memory_order_seq_cst);
    while (entry_calls.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    GuestMemory::InstallGpuHooks(nullptr, nullptr, nullptr);
    if (attached) {
        liverpool->SetRasterizer(nullptr);
    }
    protection_lift.ranges = gpu_mapped_ranges.Ranges();
    protection_lift.scheduler = &scheduler;
}

Rasterizer::ProtectionLift::~ProtectionLift() {
    if (scheduler != nullptr) {
        // The caches are gone: their submissions no longer need the hook's barriers and binds.
        scheduler->SetPreSubmitHook({});
    }
    for (const auto& [begin, end] : ranges) {
        pages->Backend().OnUnmap(begin, end - begin);
        Core::MemoryManager::Instance().ProtectRange(begin, end - begin, 3);
    }
}

bool Rasterizer::OnGpuThread() const {
    return liverpool != nullptr && (liverpool->IsCpThread() || OnDrawPipeRecordThread());
}

bool Rasterizer::IsGpuThreadId(s32 tid) const {
    return liverpool != nullptr && tid != 0 &&
           (tid == liverpool->cp_thread_id.load(std::memory_order_acquire) ||
            (draw_pipe != nullptr && tid == draw_pipe->RecordThreadId()));
}

bool Rasterizer::RunAndWait(const std::function<void()>& work) {
    // The record thread owns the renderer state while it runs a packet, and the command processor
    // may be waiting for it.
    if (liverpool == nullptr || OnDrawPipeRecordThread()) {
        work();
        return true;
    }
    return liverpool->SendCommand<true>([&work] { work(); });
}

void Rasterizer::WaitRecorderProgress() {
    DrainDrawPipe(DrawPipe::RasterizerSlot, __LINE__, "WaitRecorderProgress");
    scheduler.WaitRecorderIdle();
}

void Rasterizer::OnSubmit() {
    DrainDrawPipe(DrawPipe::RasterizerSlot, __LINE__, "OnSubmit");
    if (fault_buffer_pending != 0) {
        fault_buffer_pending = 0;
        buffer_cache.GetFaultManager().ProcessFaultBuffer();
    }
    texture_cache.ProcessDownloadImages();
    texture_cache.RunGarbageCollector();
    texture_cache.EvictSamplers();
    texture_cache.AdvanceSubmissionEpoch();
    runtime.TrimStagingPool();
}

void Rasterizer::Flush() {
    DrainDrawPipe(DrawPipe::RasterizerSlot, __LINE__, "Flush");
    SubmitInfo info{};
    scheduler.SubmitExecution(info);
}

void Rasterizer::Finish() {
    DrainDrawPipe(DrawPipe::RasterizerSlot, __LINE__, "Finish");
    scheduler.Finish();
}

void Rasterizer::WaitHostCopies() {
    scheduler.WaitHostCopies();
}

void Rasterizer::SignalAfterHostCopies(Common::UniqueFunction<void> closure) {
    auto shared = std::make_shared<Common::UniqueFunction<void>>(std::move(closure));
    scheduler.SignalAfterHostCopies([shared] { (*shared)(); });
}

void Rasterizer::ProcessDownloadImages() {
    texture_cache.ProcessDownloadImages();
}

void Rasterizer::ReadGdsBytes(u32 offset, void* out, u32 size) {
    std::memset(out, 0, size);
    const u64 limit = VideoCore::BufferCache::GdsBufferSize;
    if (offset >= limit) {
        return;
    }
    const u64 count = std::min<u64>(size, limit - offset);
    DrainDrawPipe(DrawPipe::RasterizerSlot, __LINE__, "ReadDataFromGds");
    scheduler.Finish();
    VideoCore::Buffer& gds = buffer_cache.GetGdsBuffer();
    if (gds.Allocation() != nullptr && !gds.IsCoherent()) {
        gds.Allocator()->InvalidateAllocation(gds.Allocation(), offset, count);
    }
    std::memcpy(out, gds.MappedSpan().data() + offset, count);
}

u32 Rasterizer::ReadGds(u32 byte_offset) {
    u32 value = 0;
    ReadGdsBytes(byte_offset, &value, sizeof(value));
    return value;
}

void Rasterizer::CopyGdsToMemory(VAddr address, u32 gds_offset, u32 size) {
    std::vector<u8> bytes(size);
    ReadGdsBytes(gds_offset, bytes.data(), size);
    WriteAsCpu(address, bytes.data(), size);
}

} // namespace Vulkan
