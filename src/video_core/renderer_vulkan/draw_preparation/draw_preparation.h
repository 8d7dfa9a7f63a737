#pragma once

// Vulkan::DrawPreparation: the threads that work ahead of the command-processor (GPU) thread.
// For every direct draw of a submitted command buffer they rebuild the register state at the
// draw, compute the graphics pipeline key and resolve the stages' resources into the draw's
// PreparedDraw slot. The GPU thread takes the slots in draw order and hands them to the
// rasterizer, which uses a slot only if it is complete and was computed from the register state
// the GPU thread holds. A pure accelerator: the GPU thread never waits for it.
//
// How it runs (DrawPreparation::DrawPreparation lists the threads):
// - CopyCmdBuffers makes one Submission per command buffer (MakeSubmission) and queues it;
// - the scanner ("zq:DrawScan") walks each submission in order on its own register file, records
//   a checkpoint (state hash and register delta from the submission's start) at the packet after
//   every 48th draw, and the submission's net change;
// - workers ("zq:DrawPrep<i>") claim chunks of 48 draws, rebuild the state at the chunk's start
//   from the rebase snapshot and the deltas, replay the chunk and fill its slots;
// - the GPU thread (BeginSubmission, NextPreparedDraw, EndSubmission) publishes where it is, so
//   workers skip draws it has passed, and folds consumed submissions into the rebase snapshot.
//
// Lock order: the graphics queue's lock, then the preparation lock (QueueSubmission only).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/draw_preparation/arena.h"
#include "video_core/renderer_vulkan/draw_preparation/preparation_services.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"
#include "video_core/renderer_vulkan/draw_preparation/register_delta.h"

namespace Vulkan {

/// The process-wide worker-failure counter "other", printed and reset by the frame statistics
/// with the three reasons the pipeline cache counts itself ("no program", "fault", "no variant",
/// in its stage-compile counters).
struct PreparationFailureCounters {
    std::atomic<u64> other{0};
};
PreparationFailureCounters& WorkerFailureCounters();

/// The worker count: ZQ_PREP_WORKERS when set (`env_value`, parsed in base 10 as a signed 32-bit
/// number, clamped to 0..16; text that is no number gives 0), else 1 for one usable CPU and half
/// the usable CPUs, at most 8, otherwise.
u32 PreparationWorkerCount(const char* env_value, u32 usable_cpus);

/// Slot arrays kept for reuse by later submissions: a submission's slots (about 1 KiB per draw)
/// are otherwise allocated, zero-filled and faulted in on the submitting thread and given back to
/// the system by whichever thread drops the submission last. A reused array has only its slots'
/// status set back to Pending: a slot's other fields are read only once it says Prepared, and the
/// worker that prepares it writes them all first. Any thread; one lock.
class PreparedSlotPool {
public:
    /// Arrays kept: the largest ones given back.
    static constexpr std::size_t KeptArrays = 2;

    struct Slots {
        std::unique_ptr<PreparedDraw[]> slots;
        u32 capacity{};
    };

    /// An array of at least `count` slots whose first `count` are Pending: the smallest kept one
    /// that is large enough, else a new one.
    Slots Take(u32 count);
    /// Keeps `slots` when fewer than KeptArrays are kept or it is larger than the smallest kept
    /// one (which is then freed); frees it otherwise. Leaves `slots` empty.
    void Give(Slots& slots);
    /// The kept arrays' capacities (tests).
    std::vector<u32> KeptCapacities();

private:
    std::mutex mutex_;
    std::vector<Slots> kept_;
};

/// Sorts register ranges [first, end) and merges the ones that overlap or touch: the same
/// registers, each once and in order, so each 32-register block's share is one run.
void MergeRegisterRanges(std::vector<std::pair<u32, u32>>& ranges);

class DrawPreparation final : public AmdGpu::DrawPreparationInterface {
public:
    static constexpr u32 DrawsPerChunk = AmdGpu::PreparationSubmission::DrawsPerGroup;
    /// A rebase older than this many submissions lets the GPU thread move a lagging scanner.
    static constexpr u64 LagSubmissions = 64;
    /// Bit of the disabled-optimisations mask: the GPU thread passes no prepared draw.
    static constexpr u64 NoPreparedDrawsMask = 0x2000;
    /// Bits (numbers) of the disabled-optimisations mask: workers take whole submissions; workers
    /// prepare vertex input.
    static constexpr u64 WholeSubmissionBit = 50;
    static constexpr u64 VertexInputBit = 51;
    /// Ordinary arena blocks kept for reuse once their submissions end (8 MiB): what the chunks
    /// of a few long submissions fill.
    static constexpr std::size_t KeptArenaBlocks = 128;

    /// A register state at the start of a chunk.
    struct Checkpoint {
        u32 first_draw{};    ///< index of the chunk's first draw in the submission
        u32 position{};      ///< dword index of the chunk's first packet
        u64 state_hash{};    ///< at that position
        RegisterDelta delta; ///< from the start of the submission to that position
    };

    /// One submitted command buffer. The scanner owns the hashes, checkpoints and end delta until
    /// it sets `scanned` under the preparation lock; others read them only after seeing it set.
    struct Submission final : AmdGpu::PreparationSubmission {
        std::unique_ptr<PreparedDraw[]> slots;      ///< one per counted draw (or more), Pending
        u32 slot_capacity{};                        ///< slots in the array
        std::shared_ptr<PreparedSlotPool> slot_pool; ///< takes the slots back at the end
        std::vector<ArenaBlock> arena_blocks;       ///< data the slots point to; under the lock
        std::shared_ptr<ArenaBlockPool> block_pool; ///< takes the blocks back at the end
        u64 start_state_hash{};
        u64 end_state_hash{};
        RegisterDelta end_delta;
        std::vector<Checkpoint> checkpoints; ///< entry k starts chunk k
        u8 scanned{};                        ///< under the lock
        u8 consumed{};                       ///< written and read by the GPU thread only

        Submission() = default;
        Submission(const Submission&) = delete;
        Submission& operator=(const Submission&) = delete;
        /// Gives the arena blocks and the slots back to their pools (on the thread that lets go
        /// last).
        ~Submission() override;

        /// The chunk count (`group_count`); chunk flags are `group_flags` (under the lock).
        u32 ChunkCount() const { return group_count; }
    };

    /// Options for tests: the usable CPU count the worker count is computed from (0: query it),
    /// and a call the scanner makes with a submission's sequence number before it scans it.
    struct Options {
        u32 usable_cpus = 0;
        std::function<void(u64 sequence)> before_scan;
    };

    /// Computes the worker count, starts the scanner and the workers (none when the count is 0)
    /// and prints the start-up line. `key_builder` and `reader` must outlive the object.
    DrawPreparation(DrawKeyBuilder& key_builder, const PreparationDescriptorReader& reader,
                    Options options);
    DrawPreparation(DrawKeyBuilder& key_builder, const PreparationDescriptorReader& reader)
        : DrawPreparation(key_builder, reader, Options{}) {}
    /// Stops and joins every thread (a chunk in progress is finished first).
    ~DrawPreparation() override;

    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    u32 WorkerCount() const override { return worker_count_; }
    std::shared_ptr<AmdGpu::PreparationSubmission>
    MakeSubmission(std::span<const u32> dcb) override;
    void QueueSubmission(std::shared_ptr<AmdGpu::PreparationSubmission> submission) override;
    void BeginSubmission(u64 sequence, const AmdGpu::RegisterFile& regs, u64 state_hash) override;
    const PreparedDraw* NextPreparedDraw() override;
    void EndSubmission() override;

    /// Counted by the rasterizer's Draw, every draw: a line of their own, apart from the members
    /// the workers read with every draw they prepare.
    alignas(64) std::atomic<u64> prepared_used{0};
    std::atomic<u64> prepared_not_used{0};

    /// The blocks kept for reuse (tests).
    ArenaBlockPool& BlockPool() { return *block_pool_; }
    /// The slot arrays kept for reuse (tests).
    PreparedSlotPool& SlotPool() { return *slot_pool_; }
    /// The submission begun last, until its EndSubmission; null when it has none. GPU thread.
    const std::shared_ptr<Submission>& CurrentSubmission() const { return current_; }
    /// How often the GPU thread moved a lagging scanner forward.
    u64 RebaseCount();
    /// The queued submissions' sequence numbers, front first (tests).
    std::vector<u64> QueuedSequences();
    /// The queued submission with this sequence number, if any (tests).
    std::weak_ptr<Submission> QueuedSubmission(u64 sequence);
    /// Blocks until every queued submission is scanned and no worker finds an unclaimed chunk
    /// it may take, or until `stop` is requested (tests and the bench).
    void WaitIdle();

    /// Scans `submission` from the register state `regs` with state hash `hash`: fills its
    /// checkpoints, end delta and hashes, and leaves `regs` and `hash` at its end. The scanner's
    /// step; public for tests.
    static void ScanSubmission(Submission& submission, AmdGpu::RegisterFile& regs, u64& hash);

private:
    struct Worker;

    char counters_end_[64 - 2 * sizeof(std::atomic<u64>)]{};

    void ScannerLoop(std::stop_token stop);
    void WorkerLoop(std::stop_token stop, u32 index);
    /// Under the lock: a chunk worker `index` may take, claimed; false when there is none.
    bool ClaimChunk(std::shared_ptr<Submission>& submission, u32& first_chunk, u32& last_chunk);
    void ProcessChunks(Worker& worker, std::unique_lock<std::mutex>& lock,
                       const std::shared_ptr<Submission>& submission, u32 first_chunk,
                       u32 last_chunk);
    /// Under the lock: gives the block the worker's arena still fills to the submission whose
    /// slots point into it, unless that is `next` (null: the worker stops).
    void HandOverArena(Worker& worker, const std::shared_ptr<Submission>& next);

    DrawKeyBuilder& key_builder_;
    const PreparationDescriptorReader& reader_;
    std::function<void(u64)> before_scan_;
    /// Shared with the submissions, which may outlive this object.
    std::shared_ptr<ArenaBlockPool> block_pool_;
    std::shared_ptr<PreparedSlotPool> slot_pool_;

    std::unique_ptr<AmdGpu::RegisterFile> base_snapshot_;
    u64 base_state_hash_{};
    u64 base_sequence_{};
    std::unique_ptr<AmdGpu::RegisterFile> rebase_snapshot_;
    u64 rebase_sequence_{};
    u64 rebase_state_hash_{};
    u64 rebase_count_{};
    bool initialized_{};

    std::mutex mutex_;
    /// Workers and WaitIdle wait here; the scanner on `scan_cv_`, so that a queued submission,
    /// which only the scanner can take on, wakes no worker.
    std::condition_variable_any cv_;
    std::condition_variable_any scan_cv_;
    std::deque<std::shared_ptr<Submission>> queue_;
    u64 busy_workers_{}; ///< workers between a claim and the hand-back (WaitIdle)
    u32 idle_waiters_{}; ///< threads inside WaitIdle; a worker going idle wakes them

    // The GPU thread's view. The sequence number and progress are hints that workers read
    // without the lock (relaxed: a stale value only costs a draw prepared in vain).
    alignas(64) std::atomic<u64> current_sequence_{0};
    std::atomic<u32> progress_{0};
    // Read and written by the GPU thread with every draw: off the line the workers read.
    alignas(64) std::shared_ptr<Submission> current_;
    u32 draw_index_{};

    u32 worker_count_{};
    std::jthread scanner_;
    std::vector<std::jthread> workers_;
};

} // namespace Vulkan
