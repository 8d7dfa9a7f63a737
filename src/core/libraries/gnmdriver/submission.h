#pragma once

// Command-buffer submission: the driver's entry points that hand the game's draw and constant
// command buffers, a frame's default-state preamble, flip requests and compute-queue doorbells to
// the command processor, in call order.
//
// One submission mutex serialises the submit functions, the end of frame and the doorbells. After
// a frame's end, while the command processor still has work, the submission gate is closed: the
// next caller waits (holding the submission mutex, so the others queue behind it) until the
// command processor ends a pass and signals GpuIdle, whose handler OnGpuIdle opens the gate.
// Lock order: the submission mutex, then the gate's mutex (released before anything else is
// taken), then, never nested, the interrupt controller's and the command processor's locks.

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>

#include "common/types.h"
#include "core/libraries/gnmdriver/markers_and_waits.h"
#include "core/platform.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

/// A submission the driver refuses (bad arrays or sizes, or a flip it cannot place).
inline constexpr s32 ErrorBadSubmission = static_cast<s32>(0x80D11000u);
/// Compute-queue mapping refusals.
inline constexpr s32 ErrorBadPipe = static_cast<s32>(0x80D17000u);
inline constexpr s32 ErrorBadQueue = static_cast<s32>(0x80D17001u);
inline constexpr s32 ErrorBadRingSize = static_cast<s32>(0x80D17002u);
inline constexpr s32 ErrorBadRingBase = static_cast<s32>(0x80D17003u);
inline constexpr s32 ErrorBadReadPointer = static_cast<s32>(0x80D17004u);

/// Largest draw or constant command buffer, in bytes: (2^20 - 1) dwords.
inline constexpr u32 MaxCommandBufferBytes = 0x3FFFFC;
/// Compute queues the command processor serves (7 pipes x 8 queues): vqids 1 to 56.
inline constexpr u32 MaxComputeVqid = 56;
inline constexpr u32 MaxComputePipe = 6;
inline constexpr u32 MaxComputeQueueInPipe = 7;

/// What submission needs of the command processor: AmdGpu::Liverpool (LiverpoolLink), or a
/// test's recording fake. Called with the submission mutex held.
class CommandProcessorLink {
public:
    using ComputeRings = AmdGpu::RingSlotTable<AmdGpu::Liverpool::ComputeRing>;

    virtual ~CommandProcessorLink() = default;
    /// Queues one graphics submission (sizes in dwords; a CCB of 0 dwords is none).
    virtual void CopyCmdBuffers(VAddr dcb, u32 dcb_dwords, VAddr ccb, u32 ccb_dwords) = 0;
    /// Queues the default-state preamble, a host table that lives as long as the process, as a
    /// DCB without a CCB. The command processor must not read it as guest memory.
    virtual void SendPreamble(std::span<const u32> preamble) {
        CopyCmdBuffers(reinterpret_cast<VAddr>(preamble.data()),
                       static_cast<u32>(preamble.size()), 0, 0);
    }
    /// The end-of-frame step.
    virtual void SubmitDone() = 0;
    /// Submissions queued and not yet finished.
    virtual u32 PendingSubmissions() const = 0;
    /// Whether the command processor has retired all work (false from a submission until the end
    /// of the pass that finished it).
    virtual bool WorkRetired() const = 0;
    /// Queues `dwords` dwords of compute queue `vqid`'s ring.
    virtual void SubmitAsc(u32 vqid, VAddr address, u32 dwords) = 0;
    /// The compute queues' ring records (slot = vqid - 1).
    virtual ComputeRings& Rings() = 0;
};

/// The link to the process's command processor.
class LiverpoolLink final : public CommandProcessorLink {
public:
    explicit LiverpoolLink(AmdGpu::Liverpool& gpu) : gpu_(gpu) {}

    void CopyCmdBuffers(VAddr dcb, u32 dcb_dwords, VAddr ccb, u32 ccb_dwords) override {
        gpu_.CopyCmdBuffers(dcb, dcb_dwords, ccb, ccb_dwords);
    }
    void SendPreamble(std::span<const u32> preamble) override {
        gpu_.CopyHostCmdBuffer(preamble);
    }
    void SubmitDone() override { gpu_.SubmitDone(); }
    u32 PendingSubmissions() const override { return gpu_.pending_submissions.load(); }
    bool WorkRetired() const override { return gpu_.gpu_idle.load(); }
    void SubmitAsc(u32 vqid, VAddr address, u32 dwords) override {
        gpu_.SubmitAsc(vqid, address, dwords);
    }
    ComputeRings& Rings() override { return gpu_.compute_rings; }

private:
    AmdGpu::Liverpool& gpu_;
};

/// What a flip needs of video out: the address of a display buffer's flip label, and the
/// end-of-pipe flip submission, which queues the one-shot GfxFlip handler that hands the flip to
/// video out (0, or the video-out error for a handle that is not the main port's).
struct VideoOutLink {
    FlipLabelLookup flip_label;
    s32 (*submit_eop_flip)(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg);
};

/// The link to the video-out library.
VideoOutLink LibraryVideoOut();

/// The driver's submission state and its entry points. One per process (the one the entry points
/// below use); tests build their own over fakes. Any guest thread may call the entry points.
class CommandSubmission {
public:
    CommandSubmission(CommandProcessorLink& gpu, VideoOutLink video_out);

    CommandSubmission(const CommandSubmission&) = delete;
    CommandSubmission& operator=(const CommandSubmission&) = delete;

    /// Checks every pair, then waits at the gate and hands the preamble (when due) and the pairs
    /// over. 0, or ErrorBadSubmission with nothing sent.
    s32 SubmitCommandBuffers(u32 count, u32* const* dcb_addresses, const u32* dcb_sizes,
                             u32* const* ccb_addresses, const u32* ccb_sizes);
    /// The same, after rewriting the flip placeholder at the end of the last DCB and queueing the
    /// flip of `buffer_index`. A refused flip returns its code with nothing sent and the
    /// placeholder as it was.
    s32 SubmitAndFlipCommandBuffers(u32 count, u32* const* dcb_addresses, const u32* dcb_sizes,
                                    u32* const* ccb_addresses, const u32* ccb_sizes,
                                    u32 video_out_handle, u32 buffer_index, u32 flip_mode,
                                    s64 flip_arg);
    /// Ends the frame's submissions: closes the gate while the command processor has work, asks it
    /// for the end-of-frame step and re-arms the preamble. 0.
    s32 SubmitDone();
    /// 1 while the gate is open, else 0. Takes no lock.
    s32 AreSubmitsAllowed() const;
    /// Opens the gate and wakes its waiters: the GpuIdle handler. Runs on the CP thread.
    void OnGpuIdle();

    /// Maps a compute ring to a queue record; its vqid, or a mapping error.
    s32 MapComputeQueue(u32 pipe, u32 queue, const void* ring_base, u32 ring_dwords,
                        u32* read_pointer);
    /// Frees the queue's record; vqids that are not mapped are ignored. 0.
    s32 UnmapComputeQueue(u32 vqid);
    /// Hands the ring's words between the last and the new write offset to the command processor.
    void DingDong(u32 vqid, u32 next_offset_dwords);

private:
    /// Blocks while the gate is closed. Caller holds the submission mutex.
    void WaitSubmitsAllowed();
    void SendPreambleIfDue();
    void SendPairs(u32 count, u32* const* dcb_addresses, const u32* dcb_sizes,
                   u32* const* ccb_addresses, const u32* ccb_sizes);
    s32 PatchFlipRequest(u32* last_dcb, u32 last_dcb_bytes, u32 video_out_handle, u32 buffer_index,
                         u32 flip_mode, s64 flip_arg);

    CommandProcessorLink& gpu_;
    VideoOutLink video_out_;

    std::mutex submission_mutex_;
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    /// Nonzero while submissions must wait. Set under the submission mutex, cleared under the
    /// gate's mutex, read without a lock by AreSubmitsAllowed.
    std::atomic<u32> gate_pending_{0};
    /// The next submission first sends the preamble. Submission mutex.
    bool send_preamble_{true};
    /// ZQ_WORK_RETIRED, read at the first SubmitDone. Submission mutex.
    std::optional<bool> work_retired_switch_;
    /// Per vqid (entry vqid - 1): the ring offset up to which the ring was handed over.
    std::array<u32, MaxComputeVqid> doorbell_offsets_{};
};

/// Connects the entry points below to the process's command processor, with video out through its
/// library. The GPU layer's entry calls it once, before the game runs, and registers OnGpuIdle as
/// the persistent GpuIdle handler (owner key 0).
void AttachCommandProcessor(AmdGpu::Liverpool& gpu);

/// The GpuIdle handler: opens the process's submission gate.
void OnGpuIdle(Platform::InterruptId id);

// The console's entry points, on the process's submission state. Called before
// AttachCommandProcessor they are the assertion stop.
s32 sceGnmSubmitCommandBuffers(u32 count, u32* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                               u32* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u64 workload, u32 count, u32* const* dcb_gpu_addrs,
                                          const u32* dcb_sizes_in_bytes, u32* const* ccb_gpu_addrs,
                                          const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* const* dcb_gpu_addrs,
                                      const u32* dcb_sizes_in_bytes, u32* const* ccb_gpu_addrs,
                                      const u32* ccb_sizes_in_bytes, u32 video_out_handle,
                                      u32 display_buffer_index, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u64 workload, u32 count, u32* const* dcb_gpu_addrs,
                                                 const u32* dcb_sizes_in_bytes,
                                                 u32* const* ccb_gpu_addrs,
                                                 const u32* ccb_sizes_in_bytes,
                                                 u32 video_out_handle, u32 display_buffer_index,
                                                 u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();
s32 sceGnmAreSubmitsAllowed();
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, const void* ring_base_address,
                          u32 ring_size_dwords, u32* read_pointer_address);
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, const void* ring_base_address,
                                      u32 ring_size_dwords, u32* read_pointer_address,
                                      u32 pipe_priority);
s32 sceGnmUnmapComputeQueue(u32 vqid);
void sceGnmDingDong(u32 vqid, u32 next_offset_dwords);
void sceGnmDingDongForWorkload(u32 vqid, u32 next_offset_dwords, u64 workload);

} // namespace Libraries::GnmDriver
