// Recording draws: a direct draw (DrawRecord), an indirect draw (DrawIndirectRecord) and an
// indirect dispatch (DispatchIndirectRecord), with the index and vertex bindings they share. A
// draw's steps run in a fixed order: render targets, resources, the render state, vertex and index
// buffers, pending barriers, descriptors and push data, dynamic state, the render pass, the draw
// command, and last the resource accesses and the hand-over of filled chunks to the record thread.

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "common/logging/log.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/dynamic_state_update.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/draw_commands.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

constexpr u32 VgtIndxOffset = 0xA102;
constexpr u32 VgtDmaBaseHi = 0xA1F9;
constexpr u32 VgtDmaBase = 0xA1FA;
constexpr u32 VgtDmaIndexType = 0xA29F;
constexpr u32 VgtNumIndices = 0xC24C;
constexpr u32 VgtNumInstances = 0xC24D;

/// Sizes of Vulkan's indirect argument records.
constexpr u32 IndexedArgumentSize = 20;
constexpr u32 ArgumentSize = 16;

constexpr u64 GuestAddressLimit = u64{1} << 40;

/// About what one draw records into a chunk (commands and pushed descriptors) when its state
/// changes little; the lines the next draw is prepared for.
constexpr u64 NextDrawRecordBytes = 640;

std::atomic<bool> stride_warned{false};

/// The bytes of [address, address + bytes) the buffer cache may take: inside the guest address
/// space and accessible, at most 4 GiB - 1; at least one index when nothing is.
u32 ClampedRange(VAddr address, u64 bytes, u32 minimum) {
    if (address >= GuestAddressLimit) {
        return minimum;
    }
    bytes = std::min({bytes, GuestAddressLimit - address, u64{std::numeric_limits<u32>::max()}});
    const u64 span = GuestMemory::AccessibleSpan(address, bytes);
    return static_cast<u32>(std::max<u64>(span, minimum));
}

/// The draw's render targets as the GPU profiler's pass label reads them: the rasterizer's nine
/// target bindings and the texture cache's image table.
class RenderTargetsForProfiler final : public ProfiledRenderTargets {
public:
    RenderTargetsForProfiler(const Rasterizer& rasterizer_, VideoCore::TextureCache& cache_)
        : rasterizer{rasterizer_}, cache{cache_} {}

    u32 ColorTargetImage(u32 index) const override { return Target(index); }
    u32 DepthTargetImage() const override { return Target(DepthSlot); }
    ProfiledImage TouchImage(u32 image_id) override {
        std::scoped_lock lock{cache.LookupMutex()};
        VideoCore::Image& image = cache.GetImage(VideoCore::ImageId{image_id});
        cache.TouchImage(image);
        return {static_cast<s32>(image.info.pixel_format), image.info.width, image.info.height};
    }

private:
    u32 Target(u32 slot) const {
        const u32 id = rasterizer.RenderTarget(slot).image_id;
        return id == NoImage ? ProfiledRenderTargets::NoImage : id;
    }

    const Rasterizer& rasterizer;
    VideoCore::TextureCache& cache;
};

template <typename T, std::size_t N>
std::span<const T> ListSpan(const boost::container::static_vector<T, N>& list) {
    return {list.data(), list.size()};
}

} // namespace

void PrefetchPreparedStages(const PreparedDraw* prepared) {
    if (prepared == nullptr) {
        return;
    }
    __builtin_prefetch(&prepared->stage_count);
    const char* const stages = reinterpret_cast<const char*>(prepared->stages.data());
    for (std::size_t offset = 0; offset < 2 * sizeof(PreparedStage); offset += 64) {
        __builtin_prefetch(stages + offset);
    }
}

std::atomic<u64>& DrawCallCount() {
    static std::atomic<u64> count{0};
    return count;
}

std::atomic<u64>& DispatchCallCount() {
    static std::atomic<u64> count{0};
    return count;
}

void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared,
                            bool indexed, u32 index_offset) {
    if (OnDrawPipeRecordThread()) {
        scheduler.PopPendingOperations();
    }
    const RenderState* const state = BeginDraw(*pipeline, prepared, indexed, index_offset);
    if (state == nullptr) {
        return;
    }
    EnterDraw(*pipeline, indexed, *state);

    const std::span<const u32> regs = CurrentRegisterFile();
    const auto [first, first_instance] = DrawOffsets(*pipeline);
    const u32 instances = regs[VgtNumInstances] == 0 ? 1 : regs[VgtNumInstances];
    scheduler.Record(DrawCommands::Draw{indexed, regs[VgtNumIndices], instances, first,
                                        first_instance, pipeline->Handle(),
                                        SquarePass(TargetInfoOf(*pipeline))});
    if (FrameCapture::Mode() != FrameCapture::Off) { // asked once: an atomic load on a shared line
        CaptureDraw(*pipeline, u64{regs[VgtNumIndices]} * instances);
        CaptureDrawDetail(*pipeline, regs[VgtNumIndices]);
    }
    CommitResourceAccesses(false);
    scheduler.FlushChunks(false);
    // The next draw's commands go here: their lines come in while its packet is read and its
    // resources are bound.
    scheduler.PrefetchRecordSpace(NextDrawRecordBytes);
}

const RenderState* Rasterizer::BeginDraw(const GraphicsPipeline& pipeline,
                                         const PreparedDraw* prepared, bool indexed,
                                         u32 index_offset) {
    // The record thread asked for these lines when it read the packet; the direct road asks here.
    if (!OnDrawPipeRecordThread()) {
        PrefetchPreparedStages(prepared);
    }
    const TargetPipelineInfo info = TargetInfoOf(pipeline);
    current_prepared_draw = prepared;
    PrepareRenderState(info);
    const bool bound = BindPipelineResources(pipeline);
    current_prepared_draw = nullptr;
    if (!bound) {
        AbandonBoundResources();
        return nullptr;
    }
    const RenderState* const state = BeginRenderingState(info);
    if (state == nullptr) {
        AbandonBoundResources();
        return nullptr;
    }
    if (!ResolveVertexBuffers(pipeline, prepared)) {
        AbandonBoundResources();
        return nullptr;
    }
    EmitVertexBuffers(pipeline.UsesDynamicVertexInput());
    if (indexed) {
        ResolveIndexBuffer(index_offset);
        EmitIndexBuffer();
    }
    return state;
}

void Rasterizer::EnterDraw(const GraphicsPipeline& pipeline, bool indexed,
                           const RenderState& state) {
    if (BuffersMoved()) {
        RefetchMovedBuffers(&pipeline, indexed);
    }
    if (bindings.barrier_pending) {
        runtime.FlushBarriers();
    }
    pipeline.BindResources(std::span{bindings.writes.data(), bindings.write_count},
                           bindings.push_data);
    UpdateDynamicState(pipeline, indexed);
    MarkRenderPass(pipeline, state);
    // A memo hit compared its state with the open pass's once for that pass: while the pass is
    // still open the scheduler need not compare them again.
    const u64 equal_in_pass =
        &state == &render_state_memo.state ? render_state_memo.checked_pass : 0;
    scheduler.BeginRendering(state, equal_in_pass);
}

void Rasterizer::MarkRenderPass(const GraphicsPipeline& pipeline, const RenderState& state) {
    GpuProfiler* const profiler = GetGpuProfilerOf(scheduler);
    if (profiler == nullptr) {
        return;
    }
    RenderTargetsForProfiler targets{*this, texture_cache};
    const ProfiledPrograms programs{StageHash(pipeline, Shader::SwStage::Vertex),
                                    StageHash(pipeline, Shader::SwStage::Fragment)};
    profiler->MarkRenderPass(targets, programs, state);
}

void Rasterizer::BeginProfilerFrame() {
    if (GpuProfiler* const profiler = GetGpuProfilerOf(scheduler)) {
        profiler->BeginFrame();
    }
}

void Rasterizer::AbandonBoundResources() {
    {
        std::scoped_lock lock{texture_cache.LookupMutex()};
        for (const u32 id : bindings.bound_images) {
            texture_cache.GetImage(VideoCore::ImageId{id}).binding_flags = 0;
        }
    }
    bindings.bound_images.clear();
    bindings.buffer_accesses.clear();
    bindings.barrier_pending = false;
    bindings.overflow = false;
}

std::pair<u32, u32> Rasterizer::DrawOffsets(const GraphicsPipeline& pipeline) const {
    const std::span<const u32> regs = CurrentRegisterFile();
    u32 vertex_offset = regs[VgtIndxOffset];
    u32 instance_offset = 0;
    const auto& fetch = pipeline.GetFetchShader();
    const Shader::Info* vertex = pipeline.GetStages()[static_cast<u32>(Shader::SwStage::Vertex)];
    if (!fetch || vertex == nullptr) {
        return {vertex_offset, instance_offset};
    }
    const u32* user_data = StageUserData(*vertex);
    const auto user = [&](u8 sgpr) { return user_data != nullptr ? user_data[sgpr] : 0u; };
    if (vertex_offset == 0 && fetch->vertex_offset_sgpr != Shader::FetchShaderLayout::NO_SGPR) {
        vertex_offset = user(fetch->vertex_offset_sgpr);
    }
    if (fetch->instance_offset_sgpr != Shader::FetchShaderLayout::NO_SGPR) {
        instance_offset = user(fetch->instance_offset_sgpr);
    }
    return {vertex_offset, instance_offset};
}

void Rasterizer::ResolveIndexBuffer(u32 index_offset) {
    const std::span<const u32> regs = CurrentRegisterFile();
    const bool wide = AmdGpu::Bits(regs[VgtDmaIndexType], 0, 2) != 0;
    const u32 index_size = wide ? 4 : 2;
    // 64-bit products: a large offset or count must not wrap around to a wrong range.
    const VAddr address = (u64{regs[VgtDmaBaseHi] & 0xFF} << 32) + (regs[VgtDmaBase] & ~1u) +
                          u64{index_offset} * index_size;
    const u32 bytes = ClampedRange(address, u64{regs[VgtNumIndices]} * index_size, index_size);
    const auto [buffer, offset] = buffer_cache.EnsureResident(
        std::min(address, GuestAddressLimit - bytes), bytes, false, false);
    bindings.barrier_pending |= runtime.OverlapsPendingWrite(*buffer, offset, bytes);
    index_buffer = {buffer->Handle(), offset,
                    wide ? vk::IndexType::eUint32 : vk::IndexType::eUint16, bytes};
}

void Rasterizer::EmitIndexBuffer() {
    scheduler.Record(DrawCommands::BindIndexBuffer{static_cast<VkBuffer>(index_buffer.buffer),
                                                   index_buffer.offset,
                                                   static_cast<u32>(index_buffer.type)});
}

void Rasterizer::EmitVertexBuffers(bool dynamic_vertex_input) {
    scheduler.ReserveRecordData((vertex_input.bindings.size() + vertex_input.buffers.size() +
                                 vertex_input.attributes.size() + 4) *
                                32);
    if (dynamic_vertex_input) {
        RecordVertexInput(scheduler, ListSpan(vertex_input.bindings),
                          ListSpan(vertex_input.attributes));
    }
    if (vertex_input.buffers.empty()) {
        return;
    }
    if (dynamic_vertex_input) {
        RecordVertexBuffers(scheduler, ListSpan(vertex_input.buffers),
                            ListSpan(vertex_input.offsets));
    } else {
        RecordVertexBuffersWithStrides(scheduler, ListSpan(vertex_input.buffers),
                                       ListSpan(vertex_input.offsets), ListSpan(vertex_input.sizes),
                                       ListSpan(vertex_input.strides));
    }
}

DynamicStateDevice DynamicStateDeviceOf(const Instance& instance) {
    const auto& list_restart = instance.GetListRestartFeatures();
    const auto& limits = instance.GetProperties().limits;
    return {instance.IsDepthRangeUnrestrictedSupported(),
            instance.IsListRestartSupported() &&
                list_restart.primitiveTopologyListRestart != VK_FALSE,
            instance.IsListRestartSupported() &&
                list_restart.primitiveTopologyPatchListRestart != VK_FALSE,
            limits.maxViewportDimensions[0], limits.maxViewportDimensions[1]};
}

void Rasterizer::UpdateDynamicState(const GraphicsPipeline& pipeline, bool indexed) {
    const DynamicStateDraw draw{indexed, pipeline.GetWriteMasks(), attachment_feedback_loop};
    DynamicState& state = scheduler.GetDynamicState();
    // The record thread's register file changes only through the packets, which tell the memo
    // what they write; the command processor's live registers have no such account.
    DeriveDynamicState(CurrentRegisterFile(), dynamic_state_device, draw, state,
                       OnDrawPipeRecordThread() ? &dynamic_state_memo : nullptr);
    const HostFeatures& features = pipeline_cache.GetHostFeatures();
    const bool feedback_loop =
        FeedbackLoopEnableEntryPoint().load(std::memory_order_relaxed) != nullptr;
    state.CommitWith(features.depth_bounds, features.dynamic_color_write_mask, feedback_loop,
                     [this](const auto& command) { scheduler.Record(command); });
}

void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool indexed,
                                    const IndirectDraw& draw) {
    // Vulkan reads argument records of a fixed size at multiples of 4 bytes apart; a stride that
    // breaks that rule cannot be passed on.
    const u32 record_size = indexed ? IndexedArgumentSize : ArgumentSize;
    if (draw.stride % 4 != 0 || draw.stride < record_size) {
        if (!stride_warned.exchange(true)) {
            LOG_WARNING(Render_Vulkan, "Indirect draw with stride {} (records of {} bytes) dropped",
                        draw.stride, record_size);
        }
        return;
    }
    if (OnDrawPipeRecordThread()) {
        scheduler.PopPendingOperations();
    }
    const RenderState* const state = BeginDraw(*pipeline, nullptr, indexed, 0);
    if (state == nullptr) {
        return;
    }

    const u64 span =
        draw.max_count == 0 ? record_size : u64{draw.max_count - 1} * draw.stride + record_size;
    const u32 bytes = ClampedRange(draw.argument_address, span, record_size);
    auto [buffer, offset] = buffer_cache.EnsureResident(draw.argument_address, bytes, false, false);
    bindings.barrier_pending |= runtime.OverlapsPendingWrite(*buffer, offset, bytes);
    VkBuffer count_buffer = VK_NULL_HANDLE;
    u64 count_offset = 0;
    if (draw.count_address != 0) {
        const auto [counts, counts_offset] =
            buffer_cache.EnsureResident(draw.count_address, 4, false, false);
        bindings.barrier_pending |= runtime.OverlapsPendingWrite(*counts, counts_offset, 4);
        count_buffer = counts->Handle();
        count_offset = counts_offset;
    }
    if (BuffersMoved()) {
        // A residency request of this draw moved arena memory: every pair is fetched again
        // here, the arguments' too (EnterDraw then finds them current).
        RefetchMovedBuffers(pipeline, indexed);
        buffer_cache.Relocate(buffer, offset, bytes);
        if (const auto now = buffer_cache.Relocated(count_buffer, count_offset, 4)) {
            count_buffer = now->first->Handle();
            count_offset = now->second;
        }
    }
    EnterDraw(*pipeline, indexed, *state);
    scheduler.Record(DrawCommands::DrawIndirect{
        pipeline->Handle(), SquarePass(TargetInfoOf(*pipeline)), indexed, count_buffer,
        buffer->Handle(), offset, count_offset, draw.max_count, draw.stride});
    // The index counts are read by the GPU: the capture counts the draw without them.
    CaptureDraw(*pipeline, 0);
    CommitResourceAccesses(false);
    scheduler.FlushChunks(false);
    // The next draw's commands go here: their lines come in while its packet is read and its
    // resources are bound.
    scheduler.PrefetchRecordSpace(NextDrawRecordBytes);
}

void Rasterizer::DispatchIndirectRecord(const ComputePipeline* pipeline, VAddr address, u32 size) {
    const auto [buffer, offset] = buffer_cache.EnsureResident(address, size, false, false);
    bindings.barrier_pending |= runtime.OverlapsPendingWrite(*buffer, offset, size);
    RecordDispatch(*pipeline, {0, 0, 0, buffer, offset, address});
}

} // namespace Vulkan
