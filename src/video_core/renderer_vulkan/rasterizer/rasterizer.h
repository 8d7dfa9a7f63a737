#pragma once

// Vulkan::Rasterizer: the one object through which the command processor's draws, dispatches and
// memory operations and the guest-memory notices reach Vulkan. It owns the page manager with its
// tracking backend, the buffer cache, the texture cache, the pipeline cache and the draw
// preparation, and the set of guest ranges the GPU may touch.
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
// The draw path's middle steps are members here, each in a file of its own: render-target state
// (render_targets.cpp), beginning rendering (begin_rendering.cpp) and binding a pipeline's
// resources (resource_binding.cpp), draw filtering (draw_filter.cpp), recording draws
// (draw_record.cpp) with their dynamic state (dynamic_state_update.cpp), and the entries
// (draw_entry.cpp), with buffers (buffer_binding.cpp), images and samplers (texture_binding.cpp)
// and vertex buffers (vertex_buffers.cpp); direct dispatches run through dispatch_execution.cpp.
// A prepared draw's stages give their buffer, image and sampler descriptors read ahead, and with
// bit 51 of the disabled-optimisations mask its vertex input (vertex_buffers.cpp).
//
// With a command processor and the draw pipe on (ZQ_DRAW_PIPE, else 8 or more usable CPUs),
// plain draws, dispatches and indirect work are queued in the draw pipe as packets
// (draw_packet.cpp) after their pipeline lookup, with their small read-only buffers copied into
// the constant ring, and recorded on "zq:DrawRec" through the same recording functions against
// the packet's register copy. The command-processor thread passes the entry check (DrainDrawPipe)
// before it touches renderer state itself. A queued draw may point into the draw preparation's
// current submission; the end of each command buffer holds that submission (held_resources) until
// the record thread has passed the packets queued before it.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/bindings.h"
#include "video_core/amdgpu/constant_dump_ranges.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/page_manager_backends.h"
#include "video_core/renderer_vulkan/draw_preparation/draw_preparation.h"
#include "video_core/renderer_vulkan/draw_preparation/pipeline_key_builder.h"
#include "video_core/renderer_vulkan/pipeline/descriptor_set_layout.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/copy_shader_hle.h"
#include "video_core/renderer_vulkan/rasterizer/draw_packet.h"
#include "video_core/renderer_vulkan/rasterizer/draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/dynamic_state_update.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_mapped_ranges.h"
#include "video_core/renderer_vulkan/rasterizer/pipeline_bindings.h"
#include "video_core/renderer_vulkan/rasterizer/render_target_state.h"
#include "video_core/renderer_vulkan/rasterizer/texture_binding.h"
#include "video_core/texture_cache/image_memory_sync.h"
#include "video_core/texture_cache/readback_engine.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Shader {
struct BufferResource;
struct ImageResource;
struct Info;
struct SamplerResource;
} // namespace Shader

namespace Vulkan {

class ComputePipeline;
class GraphicsPipeline;
class Instance;
class Pipeline;
class Runtime;
class Scheduler;

/// Calls of Rasterizer::Draw and Rasterizer::DispatchDirect in this process (read by the frame
/// statistics on other threads).
std::atomic<u64>& DrawCallCount();
std::atomic<u64>& DispatchCallCount();

/// The program hash of a graphics pipeline's stage; 0 when the pipeline has no such stage.
u64 StageHash(const GraphicsPipeline& pipeline, Shader::SwStage stage);

/// The user data a stage's shader reads: the compiler snapshot's copy when it holds one for the
/// stage, else the info's own (null when empty).
const u32* StageUserData(const Shader::Info& info);

/// The prepared draw's record of a stage: the one of the stage's program and hardware stage whose
/// resource counts are the stage's (null without one, or while prepared descriptors are disabled).
const PreparedStage* PreparedStageOf(const PreparedDraw* prepared, const Shader::Info& info);

/// Starts loading the part of a prepared draw that the stage lookup of the binding step reads
/// first (the stage count and the first two stage records): a preparation worker wrote it on
/// another processor. Nothing for a null draw.
void PrefetchPreparedStages(const PreparedDraw* prepared);

/// The V# of a stage's buffer binding `index`: the prepared record's when there is one, else read
/// from the stage's user data or tables.
std::array<u32, 4> StageBufferSharp(const Shader::Info& info, u32 index,
                                    const PreparedStage* record);

/// A buffer offset split for binding: the aligned offset the binding starts at and the bytes from
/// there to the data, which the shader adds (its push-data offset byte).
struct BindingOffset {
    u64 aligned = 0;
    u32 misalignment = 0;
};
/// `offset` split at `alignment` (the device's storage-buffer offset alignment; 0 or 1: none).
BindingOffset SplitBindingOffset(u64 offset, u64 alignment);

/// How many bytes of the guest range [address, address + size) a binding may cover: the range
/// below 2^40, at most 4 GiB - 1 bytes (the buffer cache's sizes are 32-bit), cut at the first
/// byte that is not accessible guest memory. 0 when nothing is.
u32 BindableGuestSize(VAddr address, u64 size);

/// Disabled-optimisations bit (number): prepared draws' descriptors and vertex input are not used.
inline constexpr u64 NoPreparedDescriptorsBit = 12;
/// Disabled-optimisations bits (numbers) of the draw pipe's road: no constant uploads at all; no
/// pipe at all; direct dispatches are not piped; a draw that needs the filter is filtered on the
/// command processor instead of being queued without a pipeline; indirect work is not piped; no
/// vertex-range copies.
inline constexpr u64 NoConstantUploadsBit = 36;
inline constexpr u64 NoDrawPipeBit = 37;
inline constexpr u64 NoPipedDispatchBit = 40;
inline constexpr u64 NoPipedFilterBit = 42;
inline constexpr u64 NoPipedIndirectBit = 46;
inline constexpr u64 NoVertexRangeCopiesBit = 52;

/// The index range bound for the current indexed draw.
struct IndexBufferBinding {
    vk::Buffer buffer{};
    u64 offset = 0;
    vk::IndexType type = vk::IndexType::eUint16;
    u32 size = 0; ///< bytes made resident
};

/// The vertex input of the current draw: descriptions for VK_EXT_vertex_input_dynamic_state and the
/// bound buffers with their offsets, sizes and strides.
struct VertexInputState {
    static constexpr u32 Capacity = 32;
    boost::container::static_vector<VkVertexInputBindingDescription2EXT, Capacity> bindings;
    boost::container::static_vector<VkVertexInputAttributeDescription2EXT, Capacity> attributes;
    boost::container::static_vector<VkBuffer, Capacity> buffers;
    boost::container::static_vector<VkDeviceSize, Capacity> offsets;
    boost::container::static_vector<VkDeviceSize, Capacity> sizes;
    boost::container::static_vector<VkDeviceSize, Capacity> strides;
};

/// The compute dispatch registers the dispatch recognitions read.
struct ComputeDispatchRegs {
    u32 threads_x = 0; ///< COMPUTE_NUM_THREAD_X, threads per group in x
    u32 groups_x = 0;  ///< thread groups in x
};

class Rasterizer final : public AmdGpu::RasterizerInterface, public VideoCore::OwnerThread {
public:
    /// An indirect draw or dispatch: where its argument records are, where its draw count is (0:
    /// the maximum count is the count), the bytes between records and the maximum count.
    struct IndirectDraw {
        VAddr argument_address = 0;
        VAddr count_address = 0;
        u32 stride = 0;
        u32 max_count = 0;
    };

    /// Builds everything, in the order of the steps in the definition. Throws what a component's
    /// construction throws (a refused userfaultfd only falls back to page protection).
    /// `liverpool` may be null (no command processor: read-backs run on the calling thread).
    /// `buffer_options` shape the buffer cache (tests cover a smaller guest space).
    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool,
               const VideoCore::BufferCache::Options& buffer_options = {});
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

    // ---- Draw path (the thread that records draws) ----

    /// Fills the nine render-target bindings for a draw of `pipeline` from the current registers:
    /// finds (or creates) each bound target's image, appends it to the bound images, touches it
    /// and marks it bound as a render target.
    void PrepareRenderState(const TargetPipelineInfo& pipeline);
    /// The render state of the draw: the bindings' images brought up to date and transitioned,
    /// pending fast clears turned into clears on load, the render area. None when the draw must
    /// be dropped (a colour target also bound with a written resource, logged once per image).
    std::optional<RenderState> BeginRenderingFull(const TargetPipelineInfo& pipeline);
    /// BeginRenderingFull without the copy: the memo's state on a hit, else the state built
    /// into `built_render_state`; valid until the next call. Null when the draw must be dropped.
    const RenderState* BeginRenderingState(const TargetPipelineInfo& pipeline);
    // ---- Draw filtering and recording (draw_filter.cpp, draw_record.cpp) ----

    /// Whether FilterDraw would let the current draw through without doing anything: colour
    /// mode not 2, 3 or 5, a primitive type, and no depth/stencil override copy in mode 0.
    bool IsPlainDraw() const;
    /// Carries out a draw that is an operation in disguise (fast-clear elimination, FMask
    /// decompression, resolve, depth/stencil override copy, no primitive type) and returns false
    /// (drop the draw); true for a draw to record normally.
    bool FilterDraw();
    /// Records one direct draw of `pipeline`: render targets, resources, vertex and index
    /// buffers, dynamic state, the render pass and the draw (twice with a squaring pass). A draw
    /// whose resources cannot be bound or whose targets cannot be rendered records nothing.
    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared, bool indexed,
                    u32 index_offset);
    /// Records one indirect draw of `pipeline` with arguments in guest memory. A stride that is not
    /// a multiple of 4 at least the argument record's size drops the draw with a warning.
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool indexed,
                            const IndirectDraw& draw);
    /// Records an indirect dispatch of `pipeline` whose group counts are `size` bytes at
    /// `address`.
    void DispatchIndirectRecord(const ComputePipeline* pipeline, VAddr address, u32 size);
    /// Executes one direct dispatch of `pipeline`, the pipeline of the current compute registers
    /// (dispatch_execution.cpp): the game's fill and copy shaders are replaced by host work when
    /// their shape allows, anything else is bound and recorded as a dispatch. A dispatch whose
    /// resources cannot be bound records nothing.
    void ExecuteDispatch(const ComputePipeline& pipeline);
    /// The index range of the current draw from the index registers (`index_offset` indices in),
    /// made resident, into `index_buffer`.
    void ResolveIndexBuffer(u32 index_offset);
    /// Records the bind of `index_buffer`.
    void EmitIndexBuffer();
    /// Records the vertex-input state (with dynamic vertex input) and the vertex buffers of the
    /// current draw.
    void EmitVertexBuffers(bool dynamic_vertex_input);
    /// Derives the draw's dynamic state from its registers and records what changed.
    void UpdateDynamicState(const GraphicsPipeline& pipeline, bool indexed);
    const IndexBufferBinding& IndexBuffer() const { return index_buffer; }
    VertexInputState& VertexInput() { return vertex_input; }

    /// Inserts a debug label (with ZQ_VK_MARKERS on).
    void ScopedMarkerInsert(std::string_view label);
    /// Labels the render pass about to begin with `state` for the GPU profiler (when it is on and
    /// records on this rasterizer's scheduler).
    void MarkRenderPass(const GraphicsPipeline& pipeline, const RenderState& state);

    /// The pipeline's squaring pass when the draw is to be drawn again with it: ZQ_SQUARE_PASS not
    /// '0' and the draw writes neither depth nor stencil (else null, warned once per process).
    vk::Pipeline SquarePass(const TargetPipelineInfo& pipeline) const;
    /// Set while the current draw renders to a colour target it also samples.
    u8 AttachmentFeedbackLoop() const { return attachment_feedback_loop; }
    const RenderStateMemo& GetRenderStateMemo() const { return render_state_memo; }
    /// Texture-set memo counters, reported with the render-state memo's.
    struct TextureSetCounters {
        u64 hits = 0;
        u64 misses = 0;
        u64 other_key = 0;
        u64 generation = 0;
        u64 image_check = 0;
        u64 other = 0;
    };
    const TextureSetCounters& TextureSetStats() const { return texture_set_counters; }

    /// Binds `pipeline`'s resources for the draw or dispatch about to be recorded. False when
    /// nothing more is to be recorded: a compute dispatch was replaced by a host operation, or
    /// the pipeline's resources do not fit the per-pipeline lists (warned once per pipeline).
    bool BindPipelineResources(const Pipeline& pipeline);
    /// BindPipelineResources for the stages of a pipeline (slots by Shader::SwStage);
    /// `pipeline_key` identifies the pipeline in the over-limit warning. A stage with a record in
    /// `prepared` (same program and resource counts) takes its descriptors from the record.
    bool BindStageResources(const StageInfos& stages, bool is_compute, const void* pipeline_key,
                            const PreparedDraw* prepared = nullptr);
    /// After the work is recorded: touches and unbinds the bound images, enters the bound buffer
    /// ranges as pending accesses (reads widened to whole pages unless bit 11 of the
    /// disabled-optimisations mask is set) and empties the lists.
    void CommitResourceAccesses(bool is_compute);
    /// Set after a draw or dispatch whose shaders read memory through device addresses; the
    /// command processor clears it and processes the fault buffer.
    u8& FaultBufferPending() { return fault_buffer_pending; }
    /// The compute dispatch registers used without a command processor (by index from 0x2E00).
    std::array<u32, AmdGpu::Liverpool::NumComputeRegs>& OwnComputeRegisters() {
        return own_compute_regs;
    }

    /// The registers the draw path reads: the command processor's file and extent hints, or,
    /// without a command processor, the rasterizer's own (OwnRegisters).
    RegisterView CurrentRegisters() const;
    /// The register file of CurrentRegisters without the extent hints, for the many readers that
    /// need only the registers (inline: a draw reads it a dozen times).
    std::span<const u32> CurrentRegisterFile() const {
        if (OnDrawPipeRecordThread()) {
            return pipe_registers->regs.reg_array;
        }
        return liverpool != nullptr ? std::span<const u32>{liverpool->regs.reg_array}
                                    : std::span<const u32>{own_registers->reg_array};
    }
    /// The register file and extent hints used when there is no command processor.
    AmdGpu::RegisterFile& OwnRegisters() { return *own_registers; }
    std::array<u32, 9>& OwnExtentHints() { return own_extent_hints; }
    const RenderTargetBinding& RenderTarget(u32 slot) const { return render_targets[slot]; }
    /// Texture-cache lookups made for render targets so far (memo misses).
    u64 TargetLookups() const { return target_lookups; }
    PipelineBindings& Bindings() { return bindings; }

    // ---- Draw pipe (draw_packet.cpp) ----

    /// Whether queued pipe work still to be recorded writes some byte of [address, address +
    /// size). Command-processor thread.
    bool IsQueuedGpuWrite(VAddr address, u64 size);
    /// Stage B of one packet (the pipe's callback): `user` is the rasterizer.
    static void RunDrawPacket(void* user, const u8* body, u32 length);
    /// The draw pipe and the constant ring; null when the pipe is off.
    DrawPipe* GetDrawPipe() { return draw_pipe.get(); }
    ConstantRing* GetConstantRing() { return constant_ring.get(); }

    // ---- Components ----

    VideoCore::PageManager& GetPageManager() { return page_manager; }
    VideoCore::BufferCache& GetBufferCache() { return buffer_cache; }
    VideoCore::TextureCache& GetTextureCache() { return texture_cache; }
    VideoCore::ImageMemorySync& GetImageMemorySync() { return image_memory_sync; }
    PipelineCache& GetPipelineCache() { return pipeline_cache; }
    ::Vulkan::DrawPreparation* GetDrawPreparation() { return draw_preparation.get(); }
    const GpuMappedRangeSet& MappedRanges() const { return gpu_mapped_ranges; }
    /// The write-fault window in bytes (ZQ_FAULT_WINDOW; 4 KiB: none).
    u64 FaultWindow() const { return fault_window; }
    /// Whether construction gave the rasterizer to the command processor (not with ZQ_NULL_GPU).
    bool AttachedToCommandProcessor() const { return attached; }
    /// Turns the debug labels on or off; construction takes ZQ_VK_MARKERS.
    void SetMarkersEnabled(bool enabled) { markers_enabled = enabled; }

    // ---- VideoCore::OwnerThread ----
    bool RunAndWait(const std::function<void()>& work) override;

    // ---- AmdGpu::RasterizerInterface ----
    AmdGpu::DrawPreparationInterface* DrawPreparation() override { return draw_preparation.get(); }
    bool MarkersEnabled() const override { return markers_enabled; }
    /// The entry check: on the command-processor thread, publishes the draw pipe and waits until
    /// its record thread has run everything queued; on any other thread (or without a pipe) it
    /// returns at once.
    void DrainDrawPipe(u32 slot, u32 line, const char* label) override;
    void PublishWrites() override;
    void WaitRecorderProgress() override;
    void OnSubmit() override;
    void Flush() override;
    /// Drops the held submissions that no queued packet refers to any more, then, while packets
    /// are queued, holds the draw preparation's current submission until the record thread has
    /// passed them. Command-processor thread, at the end of a command buffer.
    void RetireHeldResources() override;
    void ScopeMarkerBegin(std::string_view label) override;
    void ScopeMarkerEnd() override;
    void PushDebugLabel(std::string_view name) override;
    void PopDebugLabel() override;
    void InsertDebugLabel(std::string_view name, const std::array<float, 4>& color) override;
    void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) override;
    void DrawIndirect(bool indexed, VAddr argument_base, u32 argument_offset, u32 stride,
                      u32 max_count, VAddr count_address, u32 base_vertex_reg,
                      u32 start_instance_reg) override;
    bool RunInOrder(AmdGpu::InOrderCallback callback, AmdGpu::Liverpool& gpu,
                    std::span<const u32> payload, u32 disable_bit) override;
    bool HasDrawPipe() const override { return draw_pipe != nullptr; }
    u64 DrawPipeWritePosition() const override {
        return draw_pipe != nullptr ? draw_pipe->WritePosition() : 0;
    }
    u64 DrawPipeConsumedPosition() const override {
        return draw_pipe != nullptr ? draw_pipe->ConsumedPosition() : 0;
    }
    bool OnDrawPipeRecordThread() const override {
        return draw_pipe != nullptr && IsDrawPipeRecordThread();
    }
    /// Notes that queued work writes [address, address + size) at the pipe's write position: a
    /// range overlapping or touching an entry widens the first such entry. Command-processor
    /// thread.
    void RecordGpuWriteRange(VAddr address, u64 size) override;
    void Finish() override;
    void WaitHostCopies() override;
    void SignalAfterHostCopies(Common::UniqueFunction<void> closure) override;
    void ProcessDownloadImages() override;
    u32 ReadGds(u32 byte_offset) override;
    void CopyGdsToMemory(VAddr address, u32 gds_offset, u32 size) override;
    void BeginProfilerFrame() override;
    AmdGpu::ConstantDumpRanges& ConstantDumps() override { return constant_dumps; }
    void DispatchDirect() override;
    void DispatchIndirect(VAddr argument_base, u32 argument_offset) override;

private:
    /// Whether draws and dispatches may be queued: a pipe, no debug labels, bit 37 clear.
    bool PipedRoadOpen() const;
    /// Counts a draw's prepared draw as used (a pipeline was found, the slot is complete and was
    /// prepared from the command processor's register state) or not, for the draw preparation's
    /// statistics; with ZQ_FRAME_STATS, then the report.
    void CountPreparedDraw(const PreparedDraw& prepared, bool found);
    /// Prints and resets the draw preparation's statistics every 1024 counted draws once more
    /// than 5 seconds have passed since the last report (the first check takes the time).
    void ReportPreparedDraws();
    /// Stage A: queues a packet for `pipeline` (null: a draw for the draw filter only) with a
    /// snapshot of what it depends on. `compute_block` is set for dispatches, `indirect` for
    /// indirect work.
    void EnqueueDrawPacket(const Pipeline* pipeline, const PreparedDraw* prepared, u8 indexed,
                           u32 index_offset, const u32* compute_block,
                           const IndirectDraw* indirect);
    /// Stage A's constant uploads of one stage into `uploads`, with the V#s of the stage's
    /// record in `prepared` when it has one (looked up at the stage's first guest buffer);
    /// notes the stage's written ranges and whether it reads a live range that a constant-RAM
    /// dump has written. `alignment` is the ring's offset alignment.
    u32 BuildStageUploads(const Shader::Info& info, const PreparedDraw* prepared, u64 alignment,
                          PacketUpload* uploads, bool& reads_dumps);
    /// Stage A's vertex part: the V# of every fetch attribute and the merged ranges, small ones
    /// copied into the constant ring. False (nothing filled) when the pipeline fetches nothing or
    /// more attributes than are bound.
    bool CaptureVertexInput(const GraphicsPipeline& pipeline, u32& fetch_count, u32& range_count,
                            bool& reads_dumps);
    /// Whether a live read of [address, address + size) may see a constant-RAM dump.
    bool ReadsConstantDump(VAddr address, u64 size) const;
    /// Stage B of one packet on the record thread.
    void RecordPacket(const u8* body, u32 length);
    /// ZQ_PIPE_VERIFY: compares the resource tables and the register copy with the packet's.
    void VerifyPacket(const u8* stage_records, u32 stage_count, const u8* register_file);
    /// The fast-clear elimination, resolve and depth/stencil copy passes of FilterDraw.
    void EliminateFastClear(const RegisterView& view);
    void ResolvePass(const RegisterView& view);
    void DepthStencilCopy(const RegisterView& view);
    /// Moves both images to transfer layouts (stage resolve or copy), records `command` outside
    /// any render pass and marks `dst` as written by the GPU.
    template <typename Command>
    void TransferImages(VideoCore::Image& src, VideoCore::Image& dst, const Command& command,
                        bool resolve);
    /// The vertex input of the draw about to be recorded: descriptions (dynamic vertex input) and
    /// the vertex buffers of the vertex stage's fetch attributes. False when the draw must be
    /// dropped (more fetch attributes than the lists hold, warned once per pipeline).
    bool ResolveVertexBuffers(const GraphicsPipeline& pipeline, const PreparedDraw* prepared);
    /// A draw's first steps: render targets, resources, the render state, vertex and index
    /// buffers. None when the draw records nothing (its bound images are released).
    /// The state is BeginRenderingState's, valid until the next draw.
    const RenderState* BeginDraw(const GraphicsPipeline& pipeline, const PreparedDraw* prepared,
                                 bool indexed, u32 index_offset);
    /// A draw's steps before its draw command: pending barriers, descriptors and push data,
    /// dynamic state and the render pass.
    void EnterDraw(const GraphicsPipeline& pipeline, bool indexed, const RenderState& state);
    /// After a dropped draw: the images bound for it lose their marks and the lists empty.
    void AbandonBoundResources();
    /// Whether a migration by copy may have moved arena memory that the bound buffer pairs
    /// point into since they were fetched (never where migrations alias).
    bool BuffersMoved() const { return buffer_cache.CopyMigrations() != bindings.copy_migrations; }
    /// Fetches the bound pairs again after a migration by copy: descriptor ranges and accesses,
    /// and with `pipeline` the vertex buffers and, for an `indexed` draw, the index buffer, whose
    /// binds are recorded again when they moved. Sets `barrier_pending` when a pair moved (the
    /// migration's copy wrote the new arena).
    void RefetchMovedBuffers(const GraphicsPipeline* pipeline, bool indexed);
    /// The first vertex and first instance of a direct draw of `pipeline`.
    std::pair<u32, u32> DrawOffsets(const GraphicsPipeline& pipeline) const;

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

    /// Binds the image of `slot`'s key: the remembered one, else the one the texture cache finds
    /// for the description `describe()` returns.
    template <typename Describe>
    void LookUpTarget(u32 slot, const TargetKey& key, Describe&& describe);
    /// The memo or shared-entry image of `slot`'s key under `generation` (copying the entry's
    /// descriptions into the binding), or NoImage.
    u32 RememberedTarget(u32 slot, const TargetKey& key, u64 generation);
    /// Looks up the slot's binding description in the texture cache and remembers the answer
    /// unless the lookup moved the generation.
    u32 FindTarget(u32 slot, const TargetKey& key, u64 generation);
    /// Stores `id` in the slot, appends it to the bound images, touches it and marks it bound.
    void BindTarget(u32 slot, u32 id);

    /// The memo key of a draw of `pipeline` with the current bindings.
    RenderStateMemo::Key RenderStateKey(const TargetPipelineInfo& pipeline,
                                        std::span<const u32> regs) const;
    /// Whether the memo's state serves the draw; touches every bound target.
    bool RenderStateMemoHit(const TargetPipelineInfo& pipeline, std::span<const u32> regs);
    /// Whether a key RenderStateKey built now would equal `stored`, compared field by field.
    bool RenderStateKeyMatches(const RenderStateMemo::Key& stored,
                               const TargetPipelineInfo& pipeline,
                               std::span<const u32> regs) const;
    /// The image id the memo key holds for a target slot (none above the colour count).
    u32 KeyedTarget(u32 slot, u32 count) const {
        const bool visited = slot == DepthSlot || slot < count;
        return visited ? render_targets[slot].image_id : NoImage;
    }
    /// Prints and resets the memo statistics every 262,144 lookups (ZQ_FRAME_STATS).
    void ReportRenderStateMemo();
    /// Looks the slot's image up again when the texture cache replaced it while bound; the id.
    u32 RebindReplacedTarget(u32 slot);
    /// Whether a bound colour target below `count` is also bound with a written resource.
    bool TargetAlsoWritten(u32 count);
    /// The depth/stencil part of BeginRenderingFull; whether it clears on load.
    bool BeginDepthAttachment(RenderState& state, std::span<const u32> regs, u32& width,
                              u32& height, u32& layers);
    /// Finds or creates the image of the depth target's stencil plane and links it to the depth
    /// image.
    void AttachStencilCompanion(u32 depth_id, const VideoCore::ImageInfo& depth_info);

    /// The compute registers of the queue being processed (the rasterizer's own without a
    /// command processor).
    std::span<const u32, AmdGpu::Liverpool::NumComputeRegs> ComputeRegisters() const;
    /// The current dispatch's threads per group in x and group count in x.
    ComputeDispatchRegs CurrentDispatch() const;
    bool FitsBindingLimits(std::span<const Shader::Info* const> stages, const void* pipeline_key);
    void FillViewportPushData();
    /// The next descriptor write of the binding call: `count` descriptors of `type` from the next
    /// unified binding, which moves past them. The caller points it at its infos.
    vk::WriteDescriptorSet& NextDescriptorWrite(u32 count, vk::DescriptorType type);
    void PushUserData(const Shader::Info& info);
    /// Binds the stage's buffers in order; false when the work must be dropped (emulated shared
    /// memory larger than the stream buffer, warned once per shader).
    bool BindStageBuffers(const Shader::Info& info, const PreparedStage* record);
    /// The binding of a guest buffer (kind 0) with V# `sharp` in buffer slot `slot`: made
    /// resident, recorded as an access, its push-data offset byte set. A null binding when the
    /// V# is empty or nothing of it is accessible.
    vk::DescriptorBufferInfo BindGuestBuffer(const Shader::Info& info,
                                             const Shader::BufferResource& resource,
                                             const std::array<u32, 4>& sharp, u32 slot,
                                             u64 alignment);
    /// Zeroed stream-buffer bytes for the dispatch's emulated shared memory; none when they do
    /// not fit the stream buffer.
    std::optional<vk::DescriptorBufferInfo> BindSharedMemory(const Shader::Info& info,
                                                             u64 alignment);
    /// Binds the stage's images, then its samplers; false when the views do not fit the lists
    /// (warned once per pipeline; nothing stays marked as bound). With a prepared stage record
    /// its descriptors are used and the texture-binding memo tried first. Called only for a stage
    /// that has images or samplers.
    bool BindStageImages(const Shader::Info& info, const PreparedStage* record);
    /// Ends a binding call that does not fit: the call's images lose their marks; false.
    bool DropStageImages(const char* what);
    /// The memo entry of the stage's per-image keys, counting the lookup: `hit` when it serves
    /// the stage; else the entry, reset to the new key, is to be filled by the binding.
    TextureBindingMemoEntry* LookUpTextureMemo(const Shader::Info& info,
                                               const PreparedStage& record, bool& hit);
    /// Whether every image of the entry (touched in order) is the object it stored, not bound as
    /// a target or replaced in this draw, and clean.
    bool TextureMemoImagesCurrent(const TextureBindingMemoEntry& entry);
    /// Binds the entry's images as sampled images (one write each); false when they do not fit.
    bool BindMemoImages(const TextureBindingMemoEntry& entry);
    /// One view request of a binding call: the image (NoImage: a null view), its description,
    /// the description record it came from (for its cached view) and whether it is written.
    struct TextureRequest {
        u32 image_id = NoImage;
        VideoCore::ImageDesc desc{};
        ImageDescriptionRecord* record = nullptr;
        bool written = false;
        /// The subresources of the view bound (set by BindTextureView).
        VideoCore::SubresourceRange range{};
    };
    /// The views of one image resource: `count` requests from `first`.
    struct TextureResourceViews {
        u32 first = 0;
        u32 count = 0;
        bool storage = false;
    };
    static constexpr u32 TextureRequestCapacity = 64;
    /// Brings the request's image up to date, transitions it and appends its image info; false
    /// when the bound-image list is full. The caller holds the texture cache's lookup mutex.
    bool BindTextureView(TextureRequest& request);
    void BindStageSamplers(const Shader::Info& info, const PreparedStage* record);
    /// Brings every resident arena range up to date with CPU writes.
    void SyncResidentMemory();
    /// Whether the dispatch has 64 threads per group in x and the stage exactly two buffers and
    /// no images: the shape both replaced dispatches share.
    bool TwoBufferWaveDispatch(const Shader::Info& info) const;
    bool ReplaceImageCopy(const Shader::Info& info);
    bool SkipMetadataClear(const Shader::Info& info);
    bool ReplaceImageClear(const Shader::Info& info);
    /// Whether the guest bytes [address, address + size) may be read through the host view: no
    /// GPU work wrote them since they were last read back. Pending image readbacks over them land
    /// first.
    bool HostViewCurrent(VAddr address, u64 size);
    /// ExecuteDispatch's first step: true when the dispatch was replaced by host work.
    bool ExecuteCopyShaderHLE(const ComputePipeline& pipeline);
    /// The fill shader as an image clear; false (nothing done) when its shape does not fit.
    bool ReplaceFillShader(const Shader::Info& info);
    /// The copy shader as host copies; false (nothing done) for strides it cannot serve.
    bool ReplaceCopyShader(const Shader::Info& info);
    /// Records one group of `copy_records` between the buffers at the two guest bases.
    void CopyGroup(const CopyShaderHle::CopyGroup& group, VAddr source_base,
                   VAddr destination_base);
    /// Binds the dispatch's resources and records the pipeline and the dispatch.
    void OrdinaryDispatch(const ComputePipeline& pipeline);
    /// A dispatch's group counts, or, for an indirect dispatch, where the GPU reads them.
    struct DispatchSize {
        u32 x = 0;
        u32 y = 0;
        u32 z = 0;
        const VideoCore::Buffer* arguments = nullptr; ///< set for an indirect dispatch
        u64 offset = 0;                               ///< of the counts in `arguments`
        VAddr address = 0;                            ///< of the counts in guest memory
    };
    /// What every dispatch of a game shader does once its resources are bound: pending barriers,
    /// the end of rendering, the profiler label of a direct dispatch, the descriptors, the frame
    /// capture, the bind-pipeline and dispatch command, the accesses and the chunk hand-over.
    void RecordDispatch(const ComputePipeline& pipeline, const DispatchSize& size);
    /// Frame capture (frame_capture_hook.cpp): the pass hook with the colour targets below
    /// `color_count` and the depth target; a recorded draw of `indices` indices (times
    /// instances); an image bound for the next draw or dispatch; the detail texts of a direct
    /// draw of `count` indices (with ZQ_CAPTURE_DETAIL; its blend line always) and of a vertex
    /// buffer the draw binds (with ZQ_CAPTURE_DETAIL).
    void CaptureRenderPass(u32 color_count);
    void CaptureDraw(const GraphicsPipeline& pipeline, u64 indices);
    void CaptureBoundImage(const VideoCore::Image& image, bool written);
    void CaptureDrawDetail(const GraphicsPipeline& pipeline, u32 count);
    void CaptureVertexBuffer(const AmdGpu::BufferDescriptor& descriptor);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    /// The built-in copy pipeline, made on first use; destroyed after the texture cache, which
    /// waits for the GPU when it goes.
    std::unique_ptr<CopyShaderHlePipeline> copy_shader_pipeline;
    /// The buffer cache's readback hook, attached to the texture cache's engine once it exists.
    VideoCore::ReadbackRouter readback_router;
    VideoCore::PageManager page_manager;
    ProtectionLift protection_lift;
    VideoCore::BufferCache buffer_cache;
    VideoCore::TextureCache texture_cache;
    /// The buffer cache's image step for texel buffers.
    VideoCore::ImageMemorySync image_memory_sync{runtime, texture_cache, buffer_cache};
    AmdGpu::Liverpool* liverpool;
    GpuMappedRangeSet gpu_mapped_ranges;
    PipelineCache pipeline_cache;
    /// The draw preparation's key refresh and descriptor reads; they outlive it.
    PipelineKeyBuilder preparation_keys{pipeline_cache};
    ShaderDescriptorReader preparation_reader;
    /// Prepares draws ahead of the command processor; stopped before the pipeline cache goes.
    std::unique_ptr<::Vulkan::DrawPreparation> draw_preparation;
    std::optional<std::chrono::steady_clock::time_point> preparation_report_time;
    bool markers_enabled = false;
    bool attached = false;
    u8 fault_buffer_pending = 0;
    u64 fault_window = 0;
    u32 readback_mode = 1;
    /// Command-processor state read and written with every packet: on cache lines of its own,
    /// away from the record thread's binding state below.
    alignas(64) AmdGpu::ConstantDumpRanges constant_dumps;

    alignas(64) std::array<RenderTargetBinding, NumTargetSlots> render_targets{};
    RenderTargetInfoCache target_info_cache{};
    u64 target_lookups = 0;
    PipelineBindings bindings;
    std::unique_ptr<AmdGpu::RegisterFile> own_registers = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 9> own_extent_hints{};
    RenderStateMemo render_state_memo{};
    /// The render state BeginRenderingState built on a memo miss.
    RenderState built_render_state{};
    TextureSetCounters texture_set_counters;
    TextureBindingMemo texture_binding_memo;
    u8 attachment_feedback_loop = 0;
    /// What the dynamic-state derivation reads of the device, taken once: it never changes.
    DynamicStateDevice dynamic_state_device = DynamicStateDeviceOf(instance);
    /// The draw pipe record thread's dynamic state, kept while the packets it records write none
    /// of the registers it comes from.
    DynamicStateMemo dynamic_state_memo;
    IndexBufferBinding index_buffer{};
    VertexInputState vertex_input{};
    /// The prepared draw of the draw being bound (for its vertex input), else null.
    const PreparedDraw* current_prepared_draw = nullptr;
    /// Serials of images already reported as both storage and render target.
    std::unordered_set<u64> storage_target_warned;
    Shader::Backend::Bindings binding_counters{};
    std::array<u32, AmdGpu::Liverpool::NumComputeRegs> own_compute_regs{};
    /// (Shader, buffer slot) pairs whose clamped size was reported.
    std::set<std::pair<u64, u32>> clamp_warned;
    /// Shaders whose emulated shared memory was reported as too large.
    std::unordered_set<u64> shared_memory_warned;
    /// The pipeline being bound (its key in over-limit warnings).
    const void* binding_pipeline_key = nullptr;
    /// Texture binding calls so far (image-description records in use carry the current one).
    u64 texture_bind_counter = 0;
    std::unique_ptr<ImageDescriptionCache> description_cache =
        std::make_unique<ImageDescriptionCache>();
    boost::container::static_vector<TextureRequest, TextureRequestCapacity> texture_requests;
    /// Pipelines already reported as past the per-pipeline limits.
    std::unordered_set<const void*> over_limit_warned;
    /// The copy records of the copy-shader dispatch being replaced (capacity kept).
    std::vector<VkBufferCopy> copy_records;

    /// The record thread's register file: the command processor's as of the packet being
    /// recorded, with its extent hints. The record thread writes all of it for every packet.
    struct PipeRegisters {
        AmdGpu::RegisterFile regs{};
        std::array<u32, 9> extent_hints{};
    };
    alignas(64) std::unique_ptr<PipeRegisters> pipe_registers = std::make_unique<PipeRegisters>();
    /// A guest range queued work writes, and the pipe position it was queued at.
    struct GpuWriteRange {
        u64 begin;
        u64 end;
        u64 position;
    };
    // From here on the command processor's packet state (written with every packet).
    alignas(64) std::vector<GpuWriteRange> gpu_write_ranges;
    u64 gpu_write_lowest = ~u64{0};
    u64 gpu_write_highest = 0;
    u32 gpu_write_queries = 0;
    /// Stage A's working lists, reused for every packet, and whether the record thread's register
    /// file was started (kept here, off the lines the record thread writes).
    struct PacketScratch {
        bool pipe_registers_started = false;
        std::array<u16, AmdGpu::RegisterBlockMask::NumBlocks> groups{};
        std::array<std::array<PacketUpload, PipelineBindings::MaxBuffers>, 6> uploads{};
        std::array<u32, 6> upload_counts{};
        std::array<std::array<u64, 2>, VertexInputState::Capacity> fetch{};
        std::array<PacketRange, VertexInputState::Capacity> ranges{};
        std::vector<std::pair<u64, u64>> written;
    };
    std::unique_ptr<PacketScratch> packet_scratch = std::make_unique<PacketScratch>();
    /// Submissions kept alive while queued packets point into them, by pipe position.
    std::deque<std::pair<u64, std::shared_ptr<AmdGpu::PreparationSubmission>>> held_resources;
    /// Declared last: destroyed first, running every queued packet while the rest still exists.
    std::unique_ptr<ConstantRing> constant_ring;
    std::unique_ptr<DrawPipe> draw_pipe;
};

} // namespace Vulkan
