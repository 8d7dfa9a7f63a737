#pragma once

// Vulkan::Scheduler: the one road from the renderer to the device. Components record commands
// through it: at once on the calling thread (direct recording), or as closures placed in record
// chunks that the record thread "zq:VkRecorder" replays onto the command buffer (deferred
// recording). Submissions are counted on the master timeline semaphore; clean-up closures wait in
// tick-stamped queues until the GPU has passed their tick.
//
// Threads: one recording thread per scheduler makes every call below unless a comment says
// otherwise; the record thread and the priority runner are members.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/startup_switches.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/scheduler/dynamic_state.h"
#include "video_core/renderer_vulkan/scheduler/host_copy_pool.h"
#include "video_core/renderer_vulkan/scheduler/record_chunk.h"
#include "video_core/renderer_vulkan/scheduler/render_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

/// Held by every submission of every scheduler and by every other user of the device's one
/// graphics queue around its own queue work.
extern std::mutex queue_mutex;

/// The waits, signals and fence a caller adds to one submission; value-initialised it adds none.
struct SubmitInfo {
    static constexpr u32 MaxWaits = 4;
    /// The submission appends the master semaphore's signal, so callers use at most three.
    static constexpr u32 MaxCallerSignals = 3;

    std::array<vk::Semaphore, 4> wait_semas{};
    std::array<u64, 4> wait_ticks{}; ///< Timeline values; ignored for binary semaphores.
    std::array<vk::Semaphore, 4> signal_semas{};
    std::array<u64, 4> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;
};

/// What a scheduler's record thread has done since it started. Only the record thread writes it;
/// any thread may read it (each counter on its own, so a reading taken while the thread runs may
/// mix counts of two chunks). Times are on the monotonic clock, so they include time the thread
/// was preempted.
struct RecordThreadStatistics {
    std::atomic<u64> chunks{0};         ///< Chunks executed.
    std::atomic<u64> commands{0};       ///< Commands executed.
    std::atomic<u64> execute_ns{0};     ///< Time executing chunks.
    std::atomic<u64> spins{0};          ///< Spins before a sleep that were not skipped.
    std::atomic<u64> spins_caught{0};   ///< Spins that ended because a chunk was handed over.
    std::atomic<u64> spin_ns{0};        ///< Time in all spins.
    std::atomic<u64> caught_spin_ns{0}; ///< Time in the spins that ended with a hand-over.
    std::atomic<u64> pauses{0};         ///< Processor pauses executed while spinning.
    std::atomic<u64> sleeps{0};         ///< Waits that found nothing queued and slept.
};

class Scheduler {
public:
    /// Disabled-optimisations bit: no deferred recording (wait for the record thread, then record
    /// directly).
    static constexpr u64 NoDeferredRecordingBit = 0x10;
    /// Disabled-optimisations bit: read the device counter on every not-due pending poll.
    static constexpr u64 RefreshEveryPollBit = 0x8;
    /// Disabled-optimisations bit: WaitRecorderProgress returns at once.
    static constexpr u64 NoRecorderProgressWaitBit = u64{1} << 49;

    /// Builds the master semaphore and command pool, starts the record thread when
    /// `allow_record_thread` is set and ZQ_VK_RECORD_THREAD does not begin with '0', begins the
    /// first command buffer and starts the priority runner.
    Scheduler(const Instance& instance, bool allow_record_thread);
    /// Executes everything flushed, stops both threads, and drops queued operations uncalled.
    /// The command buffer still open is never submitted: owners Finish first.
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // --- Recording ---

    /// Records one closure taking a vk::CommandBuffer, in the current recording mode. Deferred
    /// closures are copied into the current chunk and run on the record thread, so they capture
    /// by value (or point into the same chunk).
    template <typename F>
    void Record(F&& f) {
        if (!record_thread_active || direct) {
            f(current_cmdbuf);
            return;
        }
        if (IsDeferredRecordingDisabled()) {
            WaitRecorderIdle();
            direct = true;
            f(current_cmdbuf);
            return;
        }
        if (!current_chunk->TryRecord(std::forward<F>(f))) [[unlikely]] {
            MoveToNewChunk();
            // A command larger than a whole chunk cannot be recorded deferred.
            ASSERT(current_chunk->TryRecord(std::forward<F>(f)));
        }
    }

    /// True when Record places commands in chunks now (record thread on, not switched to direct
    /// recording, deferred recording not disabled).
    bool IsRecordingDeferred() const {
        return record_thread_active && !direct && !IsDeferredRecordingDisabled();
    }

    /// Bytes of a chunk kept free behind reserved data for the command that reads it.
    static constexpr u64 CommandAfterDataRoom = 1024;
    /// The most data one ReserveRecordData call may ask for (130,048 bytes).
    static constexpr u64 MaxRecordData = RecordChunk::Capacity - CommandAfterDataRoom;

    /// In deferred recording, makes sure the current chunk has room for `bytes` of data plus a
    /// command of up to 1,024 bytes after it; nothing otherwise. More than MaxRecordData bytes
    /// stops the process: callers split larger arrays.
    /// Inline: several calls per draw, each usually finding the room there.
    void ReserveRecordData(u64 bytes) {
        if (!IsRecordingDeferred()) {
            return;
        }
        ASSERT(bytes <= MaxRecordData);
        if (RecordChunk::Capacity - current_chunk->Used() < bytes + CommandAfterDataRoom) {
            MoveToNewChunk();
        }
    }

    /// In deferred recording, starts bringing in for writing the next `bytes` of the current
    /// chunk, which the next commands will fill; nothing otherwise.
    void PrefetchRecordSpace(u64 bytes) const {
        if (IsRecordingDeferred()) {
            current_chunk->PrefetchAhead(bytes);
        }
    }

    /// The chunk being filled (null without the record thread); data for a command goes there
    /// through RecordChunk::TryAllocate after ReserveRecordData.
    RecordChunk* CurrentChunk() const { return current_chunk.get(); }

    /// Hands filled chunks, and the current one when forced or past 32 KiB, to the record thread;
    /// ends direct recording.
    void FlushChunks(bool force);

    /// Returns when everything recorded so far has been executed into the command buffer.
    void WaitRecorderIdle();

    /// The current command buffer, after the record thread has executed everything recorded
    /// before; recording stays direct until the next flush, so the caller may record into it.
    [[gnu::noinline]] vk::CommandBuffer SyncRecorder();

    /// Opens a dynamic-rendering pass for `state` unless a byte-equal one is open.
    void BeginRendering(const RenderState& state);
    /// BeginRendering for a caller that found `state` byte-equal to the state of the pass opened
    /// as number `equal_in_pass` (a RenderPassesOpened value; 0 for none) while that pass was open:
    /// while it is still the open one there is nothing to compare or open.
    void BeginRendering(const RenderState& state, u64 equal_in_pass);
    /// Closes the open pass; nothing when none is open.
    void EndRendering();
    /// Closes the pass without testing whether one is open; for callers that test IsRendering.
    void ForceEndRendering();
    bool IsRendering() const { return is_rendering; }
    /// The state of the open pass; meaningful while IsRendering.
    const RenderState& CurrentRenderState() const { return render_state; }
    /// How many passes have been opened; a count that did not move since the state of the open
    /// pass was looked at means that state is still the same.
    u64 RenderPassesOpened() const { return render_passes_opened; }

    /// The dynamic state last recorded into the current command buffer; every new command buffer
    /// invalidates it.
    DynamicState& GetDynamicState() { return dynamic_state; }

    /// The record thread's counts; all zero without the record thread. Any thread.
    const RecordThreadStatistics& GetRecordThreadStatistics() const { return record_statistics; }

    // --- Submission ---

    /// Submits everything recorded so far, signalling the master semaphore at the current tick,
    /// and begins a new command buffer. `info` is completed in place. Due pending operations run
    /// after the queue lock is released.
    void SubmitExecution(SubmitInfo& info);

    /// Submits first when `tick` has not been submitted, then returns once the GPU has reached
    /// it. `submit_ns`: submit time the caller already spent, for the wait profile.
    void Wait(u64 tick, std::optional<std::source_location> site = std::source_location::current(),
              u64 submit_ns = 0);

    /// Submits (with nothing added) and waits for that submission.
    void Finish(std::optional<std::source_location> site = std::source_location::current());

    /// Installs the closure each submission calls first with its SubmitInfo.
    void SetPreSubmitHook(Common::UniqueFunction<void, SubmitInfo&> hook);

    Semaphore& GetMasterSemaphore() { return master_semaphore; }
    u64 CurrentTick() const { return master_semaphore.CurrentTick(); }

    // --- Host-copy ordering ---

    /// The copy worker pool whose work the host copies and signals are ordered with; none (the
    /// default) behaves as a pool that never has work queued. Set before recording starts; the
    /// pool outlives the scheduler.
    void SetHostCopyPool(HostCopyPool* pool) { host_copy_pool = pool; }

    /// Records `copy`, a callable without arguments, to run in command order: on the record
    /// thread after the commands recorded before it have reached the command buffer and before
    /// those recorded after it; at once in direct recording. The copy may add items to the
    /// executing thread's batch of the copy pool; they are handed to the pool before the copy
    /// counts as executed, since the record thread never drains the pool itself.
    template <typename F>
    void RecordHostCopy(F&& copy) {
        host_copies_recorded += 1;
        Record([this, sequence = host_copies_recorded,
                copy = std::forward<F>(copy)](vk::CommandBuffer) mutable {
            copy();
            if (host_copy_pool != nullptr) {
                host_copy_pool->FlushBatch();
            }
            host_copies_executed.store(sequence, std::memory_order_release);
        });
    }

    /// Runs `signal` once the record thread has reached this point of the command stream and the
    /// copies queued on the pool before it have completed. Without deferred recording it waits
    /// for the host copies and calls the signal before returning.
    void SignalAfterHostCopies(std::function<void()> signal);

    /// Returns when every host copy recorded so far has run and the copy pool has drained.
    void WaitHostCopies();

    /// Returns when every signal of SignalAfterHostCopies recorded so far has run, draining the
    /// copy pool meanwhile; at once when bit 49 of the disabled-optimisations mask is set.
    void WaitRecorderProgress();

    // --- Tick-deferred operations ---

    /// Queues `operation` to run once the GPU has passed the current tick, from a later poll on a
    /// recording thread. Any thread.
    void EnqueuePendingOperation(Common::UniqueFunction<void> operation);
    /// Runs the due operations, in queue order, on the calling thread (without any lock held, so
    /// they may queue operations or submit).
    void PopPendingOperations();
    /// Queues `operation` for the priority runner, which runs it as soon as the GPU passes the
    /// current tick. Any thread.
    void EnqueuePriorityOperation(Common::UniqueFunction<void> operation);

private:
    struct PendingOperation {
        Common::UniqueFunction<void> callable;
        u64 tick = 0;
    };
    using PendingList = std::deque<PendingOperation>;
    /// The operations taken out of the queue to run. A vector: an empty one owns no memory, and
    /// most polls (one per draw) find nothing due.
    using DueList = std::vector<PendingOperation>;
    using ChunkPtr = std::unique_ptr<RecordChunk>;

    static bool IsDeferredRecordingDisabled() {
        return (Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
                NoDeferredRecordingBit) != 0;
    }

    void BeginNewCommandBuffer();
    /// Writes the profiler's "between submissions" timestamp when the profiler is this
    /// scheduler's.
    void MarkGpuIdleProfileLabel();

    ChunkPtr AcquireChunk();
    /// Files the current chunk in `full_chunks` and makes an empty one current.
    void MoveToNewChunk();
    void RecordThreadLoop(std::stop_token stop);
    /// Bumps wake_word and wakes the record thread if it sleeps on it.
    void WakeRecordThread();

    DueList TakeDuePendingOperations();
    static void RunPendingOperations(DueList& due);
    void PriorityRunnerLoop(std::stop_token stop);

    // Submission.
    const Instance& instance;
    Semaphore master_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state;
    Common::UniqueFunction<void, SubmitInfo&> pre_submit_hook;
    /// Written by the recording thread only inside submission, after WaitRecorderIdle; read by
    /// the record thread once per chunk.
    vk::CommandBuffer current_cmdbuf;

    // Tick-deferred operations.
    PendingList pending_ops;
    std::mutex pending_mutex;
    u32 pending_polls = 0;
    std::atomic<u32> pending_count{0};
    PendingList priority_ops;
    std::mutex priority_mutex;
    std::condition_variable_any priority_condition;
    std::jthread priority_runner;

    // Recording; the first group is the recording thread's alone.
    RenderState render_state{};
    bool is_rendering = false;
    u64 render_passes_opened = 0;
    ChunkPtr current_chunk;
    std::vector<ChunkPtr> full_chunks;
    /// Guards queued_chunks, free_chunks, recorder_busy, idle_waiters and the reading of
    /// recorder_waiting.
    std::mutex chunk_mutex;
    /// The record thread sleeps on this word; a flush that finds it announced (recorder_waiting)
    /// or a stop request bumps it and wakes it. No mutex of its own: the woken thread contends
    /// for nothing but chunk_mutex, which the flush has already released.
    std::atomic<u32> wake_word{0};
    std::condition_variable idle_condition; ///< Signalled when the queue has run empty.
    std::deque<ChunkPtr> queued_chunks;
    std::vector<ChunkPtr> free_chunks; ///< Used as a stack: the most recently returned first.
    std::atomic<bool> recorder_busy{false};
    u32 idle_waiters = 0; ///< threads inside WaitRecorderIdle; under chunk_mutex
    /// Republished under chunk_mutex on every queue change; the spinning record thread reads it
    /// without the lock.
    alignas(64) std::atomic<u64> queued_count{0};
    alignas(64) std::atomic<bool> recorder_waiting{false};
    bool direct = false; ///< Record directly until the next flush.
    /// Sequence of the last RecordHostCopy recorded; the recording thread's alone.
    u64 host_copies_recorded = 0;
    /// Sequence of the last RecordHostCopy executed; stored by the thread that executed it.
    alignas(64) std::atomic<u64> host_copies_executed{0};
    alignas(64) std::atomic<u64> host_signals_recorded{0};
    /// Counted up by each signal's continuation; shared with the continuations still queued on
    /// the copy pool, which may outlive the scheduler.
    std::shared_ptr<std::atomic<u64>> host_signals_executed = std::make_shared<std::atomic<u64>>(0);
    HostCopyPool* host_copy_pool = nullptr;
    alignas(64) bool record_thread_active = false;
    /// Written by the record thread only.
    alignas(64) RecordThreadStatistics record_statistics;
    std::jthread record_thread;
};

} // namespace Vulkan
