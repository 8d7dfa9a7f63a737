#pragma once

// What the command processor asks of the renderer. The Vulkan rasterizer implements these two
// interfaces and attaches itself to the command processor; until it has, the command processor
// skips every renderer step. Every call comes from the command-processor thread unless noted.

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/constant_dump_ranges.h"

namespace Vulkan {
struct PreparedDraw; // the result of preparing one draw ahead of the command processor
}

namespace AmdGpu {

struct RegisterFile;
class Liverpool;

/// A step that must stay in order with the draws queued before it: called with the command
/// processor and the copy of the packet that was handed to RunInOrder.
using InOrderCallback = void (*)(Liverpool& gpu, std::span<const u32> payload);

/// One graphics submission handed to the draw preparation's threads, made by the preparation's
/// MakeSubmission on the submitting thread (the preparation extends it with its per-draw result
/// slots and scan results) and numbered by CopyCmdBuffers before the submission's task is queued.
struct PreparationSubmission {
    /// Draws per chunk: the preparation scans and prepares a submission in chunks of this many.
    static constexpr u32 DrawsPerGroup = 48;

    virtual ~PreparationSubmission() = default;

    /// Copies `commands` and counts its direct draws and chunks with the command buffer walk.
    void Assign(std::span<const u32> commands);

    u64 sequence{};
    std::vector<u32> dcb;        // private copy of the draw command buffer
    u32 draw_count{};            // direct draw packets in `dcb` (CountDirectDraws)
    u32 group_count{};           // DrawGroupCount(draw_count): the number of chunks
    std::vector<u8> group_flags; // one byte per chunk, 0 until a worker claims the chunk
};

/// The renderer's draw preparation: worker threads that scan submitted command buffers ahead of
/// the command processor and prepare their draws.
class DrawPreparationInterface {
public:
    virtual ~DrawPreparationInterface() = default;

    /// Number of preparation workers; submissions are handed over only when it is not 0. Called on
    /// the submitting thread.
    virtual u32 WorkerCount() const = 0;
    /// A new submission for this command buffer, every field zero but the copy, the draw count
    /// and the chunk count and flags. Called on the submitting thread under the graphics queue's
    /// lock, only while WorkerCount() is not 0. The default makes the plain record.
    virtual std::shared_ptr<PreparationSubmission> MakeSubmission(std::span<const u32> dcb) {
        auto submission = std::make_shared<PreparationSubmission>();
        submission->Assign(dcb);
        return submission;
    }
    /// Takes a new submission, in sequence order. Called on the submitting thread under the
    /// graphics queue's lock.
    virtual void QueueSubmission(std::shared_ptr<PreparationSubmission> submission) = 0;
    /// The submission with this sequence number starts parsing with these registers and hash.
    virtual void BeginSubmission(u64 sequence, const RegisterFile& regs, u64 state_hash) = 0;
    /// The prepared result of the submission's next direct draw, in packet order, or null.
    virtual const Vulkan::PreparedDraw* NextPreparedDraw() = 0;
    /// The submission begun last has been parsed to its end.
    virtual void EndSubmission() = 0;
};

/// The rasterizer's side of the command processor.
class RasterizerInterface {
public:
    virtual ~RasterizerInterface() = default;

    /// The draw preparation, or null when the rasterizer runs none. May be called on the
    /// submitting thread.
    virtual DrawPreparationInterface* DrawPreparation() = 0;
    /// Whether the rasterizer's Vulkan debug markers are on.
    virtual bool MarkersEnabled() const = 0;

    /// Returns once the draw pipe's record thread has executed everything queued (at once when
    /// there is no pipe); the reason code, line and label are counted for the frame statistics.
    virtual void DrainDrawPipe(u32 reason, u32 line, const char* label) = 0;
    /// Makes everything queued in the draw pipe visible to its record thread (before a yield).
    virtual void PublishWrites() = 0;
    /// Returns once the record thread has executed everything recorded so far.
    virtual void WaitRecorderProgress() = 0;
    /// The end-of-batch work, then the flush that submits it.
    virtual void OnSubmit() = 0;
    virtual void Flush() = 0;
    /// Releases resources held for submissions that the host GPU has completed.
    virtual void RetireHeldResources() = 0;

    /// Debug-label scope around a draw or dispatch (only called while MarkersEnabled()).
    virtual void ScopeMarkerBegin(std::string_view label) = 0;
    virtual void ScopeMarkerEnd() = 0;
    /// The game's own debug labels, recorded into the current command buffer.
    virtual void PushDebugLabel(std::string_view name) = 0;
    virtual void PopDebugLabel() = 0;
    virtual void InsertDebugLabel(std::string_view name, const std::array<float, 4>& color) = 0;

    /// Draws with the register file's state.
    virtual void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) = 0;
    /// Draws with arguments read from guest memory; `count_address` 0 means none.
    virtual void DrawIndirect(bool indexed, VAddr argument_base, u32 argument_offset, u32 stride,
                              u32 max_count, VAddr count_address, u32 base_vertex_reg,
                              u32 start_instance_reg) = 0;
    /// Runs `callback` in order with the draw pipe. When the pipe takes it (there is a pipe, the
    /// debug markers are off and neither bit 37 nor `disable_bit` of the disabled-optimisations
    /// mask is set), the payload is copied into the pipe, the record thread will call it, and the
    /// result is true. Otherwise the pipe is drained and the callback runs at once on the calling
    /// thread; the result is false.
    virtual bool RunInOrder(InOrderCallback callback, Liverpool& gpu, std::span<const u32> payload,
                            u32 disable_bit) = 0;
    /// Whether the rasterizer records through a draw pipe.
    virtual bool HasDrawPipe() const = 0;
    /// The pipe's producer position after the last packet queued, and the position its record
    /// thread has executed up to (both 0 without a pipe). Positions only grow.
    virtual u64 DrawPipeWritePosition() const = 0;
    virtual u64 DrawPipeConsumedPosition() const = 0;
    /// Whether the calling thread is the draw pipe's record thread. Any thread.
    virtual bool OnDrawPipeRecordThread() const = 0;
    /// Notes that the GPU writes this guest range, so cached copies of it are refreshed.
    virtual void RecordGpuWriteRange(VAddr address, u64 size) = 0;
    /// Submits everything and waits until the host GPU has completed it.
    virtual void Finish() = 0;
    /// Returns once the host copies queued so far have run. Any thread.
    virtual void WaitHostCopies() = 0;
    /// Runs `closure` after the host copies queued before this call, before anything queued after
    /// it; possibly on another thread. Any thread.
    virtual void SignalAfterHostCopies(Common::UniqueFunction<void> closure) = 0;
    /// Processes the due image read-backs into guest memory. Any thread.
    virtual void ProcessDownloadImages() = 0;
    /// The u32 at this byte offset of the host copy of GDS.
    virtual u32 ReadGds(u32 byte_offset) = 0;
    /// Copies `size` bytes of GDS from this byte offset into guest memory at `address`.
    virtual void CopyGdsToMemory(VAddr address, u32 gds_offset, u32 size) = 0;
    /// The GPU profiler's frame boundary; nothing when no profiler runs. Called from the flip
    /// point, on the thread that runs it.
    virtual void BeginProfilerFrame() = 0;

    /// Fills `size` bytes at a guest address, or at a byte offset of GDS with `in_gds`, with the
    /// 32-bit `value` on the GPU. Address and size must be multiples of 4 (else the assertion
    /// stop). Called where DMA_DATA executes: the CP thread or the draw pipe's record thread.
    virtual void FillBuffer(VAddr address, u32 size, u32 value, bool in_gds) = 0;
    /// Copies `size` bytes on the GPU between guest ranges and GDS byte offsets (each side in GDS
    /// when its flag says so). Called where FillBuffer is.
    virtual void CopyBuffer(VAddr destination, VAddr source, u32 size, bool destination_in_gds,
                            bool source_in_gds) = 0;
    /// The guest ranges that constant-RAM dumps have written, with the pipe position of the last
    /// queued draw that reads one of them.
    virtual ConstantDumpRanges& ConstantDumps() = 0;

    /// Dispatches with the compute registers of the command processor's current queue.
    virtual void DispatchDirect() = 0;
    /// The same with the three group counts read from guest memory.
    virtual void DispatchIndirect(VAddr argument_base, u32 argument_offset) = 0;
};

} // namespace AmdGpu
