#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "common/futex.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

std::mutex queue_mutex;

namespace {

/// Unforced flushes keep smaller batches with the recording thread.
constexpr u64 FlushThreshold = 32768;
/// How long the priority runner waits for a tick before it looks at its stop request again.
constexpr u64 RunnerWaitSliceNs = 10'000'000;
/// Polls of a not-due front entry between device counter reads.
constexpr u32 PollsPerRefresh = 32;

/// How long the record thread spins before it sleeps: longer on machines with many processors,
/// where a spinning thread costs little. Computed once per process.
std::chrono::microseconds RecordThreadSpin() {
    static const std::chrono::microseconds spin =
        std::chrono::microseconds{Common::GetUsableCpuCount() < 12 ? 20 : 200};
    return spin;
}

bool RecordThreadWanted(bool allow_record_thread) {
    const char* value = std::getenv("ZQ_VK_RECORD_THREAD");
    return allow_record_thread && (value == nullptr || value[0] != '0');
}

/// Everything vkCmdBeginRendering needs, carried by value; the info is pointed at the copies
/// held here just before the call, wherever this record then lives.
struct RenderingBegin {
    VkRenderingInfo info;
    std::array<VkRenderingAttachmentInfo, RenderState::MaxColorAttachments> colors;
    VkRenderingAttachmentInfo depth;
    VkRenderingAttachmentInfo stencil;
    bool has_depth;
    bool has_stencil;

    void Begin(vk::CommandBuffer cmdbuf) {
        info.pColorAttachments = colors.data();
        info.pDepthAttachment = has_depth ? &depth : nullptr;
        info.pStencilAttachment = has_stencil ? &stencil : nullptr;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering(cmdbuf, &info);
    }
};

RenderingBegin MakeRenderingBegin(const RenderState& state) {
    RenderingBegin begin{};
    begin.info = MakeStruct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    begin.info.flags = 0;
    begin.info.renderArea = VkRect2D{{0, 0}, {state.width, state.height}};
    begin.info.layerCount = state.num_layers;
    begin.info.viewMask = 0;
    begin.info.colorAttachmentCount = state.num_color_attachments;
    for (std::size_t i = 0; i < begin.colors.size(); ++i) {
        const RenderState::ColorAttachment& attachment = state.color_attachments[i];
        VkRenderingAttachmentInfo& color = begin.colors[i];
        color = MakeStruct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        color.imageView = reinterpret_cast<VkImageView>(attachment.image_view);
        color.imageLayout = static_cast<VkImageLayout>(attachment.image_layout);
        color.resolveMode = VK_RESOLVE_MODE_NONE;
        color.resolveImageView = VK_NULL_HANDLE;
        color.resolveImageLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        color.loadOp =
            attachment.clear != 0 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        color.clearValue = attachment.clear_value;
    }
    const auto depth_stencil = [&state](VkAttachmentLoadOp load_op, VkClearValue clear_value) {
        VkRenderingAttachmentInfo attachment =
            MakeStruct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        attachment.imageView = reinterpret_cast<VkImageView>(state.depth_stencil_view);
        attachment.imageLayout = static_cast<VkImageLayout>(state.depth_stencil_layout);
        attachment.resolveMode = VK_RESOLVE_MODE_NONE;
        attachment.resolveImageView = VK_NULL_HANDLE;
        attachment.resolveImageLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        attachment.loadOp = load_op;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachment.clearValue = clear_value;
        return attachment;
    };
    VkClearValue depth_clear{};
    depth_clear.depthStencil = {state.depth_clear_value, 0};
    VkClearValue stencil_clear{};
    stencil_clear.depthStencil = {0.0f, state.stencil_clear_value};
    begin.depth = depth_stencil(static_cast<VkAttachmentLoadOp>(state.depth_load_op), depth_clear);
    begin.stencil =
        depth_stencil(static_cast<VkAttachmentLoadOp>(state.stencil_load_op), stencil_clear);
    begin.has_depth = state.has_depth != 0;
    begin.has_stencil = state.has_stencil != 0;
    return begin;
}

/// vkCmdSetAttachmentFeedbackLoopEnableEXT from the device when it has the extension.
void LoadFeedbackLoopEntryPoint(const Instance& instance) {
    if (!instance.IsAttachmentFeedbackLoopSupported()) {
        return;
    }
    const auto entry = reinterpret_cast<PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr(
            instance.GetDevice(), "vkCmdSetAttachmentFeedbackLoopEnableEXT"));
    FeedbackLoopEnableEntryPoint().store(entry, std::memory_order_relaxed);
}

} // namespace

Scheduler::Scheduler(const Instance& instance_, bool allow_record_thread)
    : instance{instance_}, master_semaphore{instance_}, command_pool{instance_, &master_semaphore} {
    LoadFeedbackLoopEntryPoint(instance_);
    if (RecordThreadWanted(allow_record_thread)) {
        current_chunk = AcquireChunk();
        record_thread = std::jthread{[this](std::stop_token stop) { RecordThreadLoop(stop); }};
        record_thread_active = true;
    }
    BeginNewCommandBuffer();
    priority_runner = std::jthread{[this](std::stop_token stop) { PriorityRunnerLoop(stop); }};
}

Scheduler::~Scheduler() {
    if (record_thread_active) {
        WaitRecorderIdle();
        record_thread.request_stop();
        WakeRecordThread();
        record_thread.join();
    }
    // Chunks that were never flushed hold no commands here: the final wait flushed them.
    full_chunks.clear();
    current_chunk.reset();
    priority_runner.request_stop();
    priority_runner.join();
}

// ---------------------------------------------------------------------------------------------
// Recording

Scheduler::ChunkPtr Scheduler::AcquireChunk() {
    std::scoped_lock lock{chunk_mutex};
    if (free_chunks.empty()) {
        // Not zeroed: commands and their data are placed over the storage, and zeroing 128 KiB
        // costs as much as the commands of a few hundred draws.
        return std::make_unique_for_overwrite<RecordChunk>();
    }
    ChunkPtr chunk = std::move(free_chunks.back());
    free_chunks.pop_back();
    return chunk;
}

void Scheduler::MoveToNewChunk() {
    ChunkPtr next = AcquireChunk();
    full_chunks.push_back(std::move(current_chunk));
    current_chunk = std::move(next);
}

void Scheduler::FlushChunks(bool force) {
    if (!record_thread_active) {
        return;
    }
    direct = false;
    if (!force && full_chunks.empty() && current_chunk->Used() < FlushThreshold) {
        return;
    }
    const bool hand_current = current_chunk->HasCommands();
    if (full_chunks.empty() && !hand_current) {
        return;
    }
    ChunkPtr replacement = hand_current ? AcquireChunk() : nullptr;
    bool wake = false;
    {
        std::scoped_lock lock{chunk_mutex};
        for (ChunkPtr& chunk : full_chunks) {
            queued_chunks.push_back(std::move(chunk));
        }
        if (replacement) {
            queued_chunks.push_back(std::move(current_chunk));
            current_chunk = std::move(replacement);
        }
        queued_count.store(queued_chunks.size(), std::memory_order_release);
        wake = recorder_waiting.load(std::memory_order_relaxed);
    }
    full_chunks.clear();
    // The record thread announces its sleep under chunk_mutex, so a flush either sees the
    // announcement or is seen by the thread's own check of the queue.
    if (wake) {
        WakeRecordThread();
    }
}

void Scheduler::WakeRecordThread() {
    // The thread read the word before it checked the queue and the stop request: a bump after
    // that read makes its wait return at once or wakes it.
    wake_word.fetch_add(1, std::memory_order_release);
    Common::FutexWake(&wake_word, 1);
}

void Scheduler::WaitRecorderIdle() {
    if (!record_thread_active) {
        return;
    }
    FlushChunks(true);
    const Common::StatTimer timer{GetWaitStatistics().recorder_wait_ns};
    std::unique_lock lock{chunk_mutex};
    // While this thread waits it hands nothing over: the record thread need not spin for it.
    ++idle_waiters;
    idle_condition.wait(lock, [this] {
        return queued_chunks.empty() && !recorder_busy.load(std::memory_order_relaxed);
    });
    --idle_waiters;
}

vk::CommandBuffer Scheduler::SyncRecorder() {
    if (record_thread_active && !direct) {
        WaitRecorderIdle();
        direct = true;
        GetWaitStatistics().recorder_syncs.fetch_add(1, std::memory_order_relaxed);
        if (IsRecorderTraceEnabled()) {
            TraceRecorderSync(__builtin_return_address(0));
        }
    }
    return current_cmdbuf;
}

void Scheduler::RecordThreadLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("zq:VkRecorder");
    const std::chrono::microseconds spin = RecordThreadSpin();
    // The spin only pays when a hand-over comes within its budget. The recording thread hands
    // over unforced only once 32 KiB of commands have gathered, which in a stream of draws takes
    // far longer than the budget: spinning through every such gap and then sleeping anyway cost
    // more than half of this thread's time. So the spin is skipped while the last dry spell
    // outlasted the budget, and whenever nothing can come: the recording thread itself waits for
    // this thread to go idle. A dry spell that ends within the budget brings the spin back.
    bool spin_pays = true;
    bool nothing_coming = false;
    RecordThreadStatistics& stats = record_statistics;
    // The only writer: a plain load and store instead of a locked add.
    const auto add = [](std::atomic<u64>& counter, u64 value) {
        counter.store(counter.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    };
    try {
        // When the queue last ran dry: the end of the last chunk executed.
        auto dry_since = std::chrono::steady_clock::now();
        for (;;) {
            if (spin_pays && !nothing_coming) {
                const auto deadline = dry_since + spin;
                u64 pauses = 0;
                while (queued_count.load(std::memory_order_acquire) == 0) {
                    __builtin_ia32_pause();
                    if (++pauses % 256 == 0 &&
                        (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)) {
                        break;
                    }
                }
                const u64 spun =
                    static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - dry_since)
                                         .count());
                add(stats.spins, 1);
                add(stats.pauses, pauses);
                add(stats.spin_ns, spun);
                if (queued_count.load(std::memory_order_relaxed) != 0) {
                    add(stats.spins_caught, 1);
                    add(stats.caught_spin_ns, spun);
                }
            }
            std::unique_lock lock{chunk_mutex};
            const bool sleeps = queued_chunks.empty();
            if (sleeps) {
                add(stats.sleeps, 1);
            }
            while (queued_chunks.empty()) {
                recorder_waiting.store(true, std::memory_order_relaxed);
                // Read before the stop request: a stop requested after this read bumps the word.
                const u32 seen = wake_word.load(std::memory_order_acquire);
                if (stop.stop_requested()) {
                    break;
                }
                lock.unlock();
                Common::FutexWait(wake_word, seen, nullptr);
                lock.lock();
            }
            recorder_waiting.store(false, std::memory_order_relaxed);
            if (queued_chunks.empty()) {
                // Stopped, and everything handed over has been executed.
                return;
            }
            ChunkPtr chunk = std::move(queued_chunks.front());
            queued_chunks.pop_front();
            queued_count.store(queued_chunks.size(), std::memory_order_release);
            recorder_busy.store(true, std::memory_order_relaxed);
            lock.unlock();

            const auto start = std::chrono::steady_clock::now();
            spin_pays = !sleeps || start - dry_since < spin;
            const u64 commands = chunk->ExecuteAll(current_cmdbuf);
            dry_since = std::chrono::steady_clock::now();
            add(stats.chunks, 1);
            add(stats.commands, commands);
            add(stats.execute_ns,
                static_cast<u64>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(dry_since - start)
                        .count()));

            lock.lock();
            free_chunks.push_back(std::move(chunk));
            recorder_busy.store(false, std::memory_order_relaxed);
            nothing_coming = queued_chunks.empty() && idle_waiters != 0;
            if (queued_chunks.empty()) {
                idle_condition.notify_all();
            }
        }
    } catch (const std::exception& e) {
        // A recorded command threw: the command buffer is incomplete and waiters would hang.
        ASSERT_MSG(false, "Record thread failed: {}", e.what());
    }
}

void Scheduler::BeginRendering(const RenderState& state) {
    if (is_rendering) {
        if (render_state == state) {
            return;
        }
        ForceEndRendering();
    }
    is_rendering = true;
    render_state = state;
    render_passes_opened += 1;
    Record([begin = MakeRenderingBegin(state)](vk::CommandBuffer cmdbuf) mutable {
        begin.Begin(cmdbuf);
    });
}

void Scheduler::BeginRendering(const RenderState& state, u64 equal_in_pass) {
    if (is_rendering && render_passes_opened == equal_in_pass) {
        return;
    }
    BeginRendering(state);
}

void Scheduler::EndRendering() {
    if (!is_rendering) {
        return;
    }
    ForceEndRendering();
}

void Scheduler::ForceEndRendering() {
    is_rendering = false;
    Record(
        [](vk::CommandBuffer cmdbuf) { VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndRendering(cmdbuf); });
}

// ---------------------------------------------------------------------------------------------
// Submission

void Scheduler::BeginNewCommandBuffer() {
    const u64 slot = command_pool.AcquireSlot();
    current_cmdbuf = command_pool.CommandBuffer(slot);
    VkCommandBufferBeginInfo begin_info =
        MakeStruct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    begin_info.pInheritanceInfo = nullptr;
    Check(static_cast<vk::Result>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkBeginCommandBuffer(current_cmdbuf, &begin_info)));
    // Nothing recorded before applies to the new buffer.
    dynamic_state.Invalidate();
}

void Scheduler::SubmitExecution(SubmitInfo& info) {
    // Wait positions 0 and 1 are the present submission's (acquired image, then the draw
    // scheduler's frame); later positions wait for everything.
    static constexpr std::array<VkPipelineStageFlags, SubmitInfo::MaxWaits> wait_stages{
        VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
        VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};

    DueList due;
    {
        std::scoped_lock lock{queue_mutex};
        const u64 signal_tick = master_semaphore.NextTick();
        if (pre_submit_hook) {
            pre_submit_hook(info);
        }
        ASSERT_MSG(info.num_wait_semas <= SubmitInfo::MaxWaits,
                   "Submission with {} waits, at most {} fit", info.num_wait_semas,
                   SubmitInfo::MaxWaits);
        ASSERT_MSG(info.num_signal_semas <= SubmitInfo::MaxCallerSignals,
                   "Submission with {} caller signals, at most {} fit beside the master semaphore",
                   info.num_signal_semas, SubmitInfo::MaxCallerSignals);
        if (is_rendering) {
            ForceEndRendering();
        }
        MarkGpuIdleProfileLabel();
        // Everything recorded is now in the command buffer, and the host copies it depends on
        // have run.
        WaitRecorderIdle();
        WaitHostCopies();
        Check(static_cast<vk::Result>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkEndCommandBuffer(current_cmdbuf)));

        info.signal_semas[info.num_signal_semas] = master_semaphore.Handle();
        info.signal_ticks[info.num_signal_semas] = signal_tick;
        info.num_signal_semas += 1;

        VkTimelineSemaphoreSubmitInfo timeline = MakeStruct<VkTimelineSemaphoreSubmitInfo>(
            VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
        timeline.waitSemaphoreValueCount = info.num_wait_semas;
        timeline.pWaitSemaphoreValues = info.wait_ticks.data();
        timeline.signalSemaphoreValueCount = info.num_signal_semas;
        timeline.pSignalSemaphoreValues = info.signal_ticks.data();
        const VkCommandBuffer cmdbuf = current_cmdbuf;
        VkSubmitInfo submit = MakeStruct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO, &timeline);
        submit.waitSemaphoreCount = info.num_wait_semas;
        submit.pWaitSemaphores = reinterpret_cast<const VkSemaphore*>(info.wait_semas.data());
        submit.pWaitDstStageMask = wait_stages.data();
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmdbuf;
        submit.signalSemaphoreCount = info.num_signal_semas;
        submit.pSignalSemaphores = reinterpret_cast<const VkSemaphore*>(info.signal_semas.data());
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueSubmit(
            instance.GetGraphicsQueue(), 1, &submit, info.fence);
        if (result == VK_ERROR_DEVICE_LOST) {
            ReportDeviceLost("queue submit");
        }
        ASSERT_MSG(result == VK_SUCCESS, "Queue submit failed: {}", ResultName(result));

        master_semaphore.Refresh();
        BeginNewCommandBuffer();
        due = TakeDuePendingOperations();
    }
    // Outside the queue lock: a due operation may submit or queue operations itself.
    RunPendingOperations(due);
}

void Scheduler::MarkGpuIdleProfileLabel() {
    if (GpuProfiler* const profiler = GetGpuProfilerOf(*this)) {
        profiler->Mark(ProfilerLabels::GpuIdleKey,
                       [] { return std::string{ProfilerLabels::GpuIdleText}; });
    }
}

void Scheduler::Wait(u64 tick, std::optional<std::source_location> site, u64 submit_ns) {
    const bool profile = IsPerfDiagEnabled();
    const u64 start = profile ? MonotonicNanos() : 0;
    if (tick >= master_semaphore.CurrentTick()) {
        SubmitInfo info{};
        SubmitExecution(info);
    }
    const Common::StatTimer timer{GetWaitStatistics().gpu_tick_wait_ns};
    const u64 wait_start = profile ? MonotonicNanos() : 0;
    master_semaphore.Wait(tick);
    if (profile) {
        AccountWait(site, submit_ns + (wait_start - start), MonotonicNanos() - wait_start);
    }
}

void Scheduler::Finish(std::optional<std::source_location> site) {
    const u64 tick = master_semaphore.CurrentTick();
    const bool profile = IsPerfDiagEnabled();
    const u64 start = profile ? MonotonicNanos() : 0;
    SubmitInfo info{};
    SubmitExecution(info);
    Wait(tick, site, profile ? MonotonicNanos() - start : 0);
}

void Scheduler::SetPreSubmitHook(Common::UniqueFunction<void, SubmitInfo&> hook) {
    pre_submit_hook = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// Tick-deferred operations

void Scheduler::EnqueuePendingOperation(Common::UniqueFunction<void> operation) {
    std::scoped_lock lock{pending_mutex};
    pending_ops.push_back(PendingOperation{std::move(operation), master_semaphore.CurrentTick()});
    pending_count.fetch_add(1, std::memory_order_release);
}

Scheduler::DueList Scheduler::TakeDuePendingOperations() {
    DueList due;
    if (pending_count.load(std::memory_order_acquire) == 0) {
        return due;
    }
    std::scoped_lock lock{pending_mutex};
    if (pending_ops.empty()) {
        return due;
    }
    if (!master_semaphore.IsDone(pending_ops.front().tick)) {
        pending_polls += 1;
        const bool refresh_every_poll =
            (Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
             RefreshEveryPollBit) != 0;
        if (pending_polls % PollsPerRefresh != 0 && !refresh_every_poll) {
            return due;
        }
        master_semaphore.Refresh();
    }
    while (!pending_ops.empty() && master_semaphore.IsDone(pending_ops.front().tick)) {
        due.push_back(std::move(pending_ops.front()));
        pending_ops.pop_front();
        pending_count.fetch_sub(1, std::memory_order_release);
    }
    return due;
}

void Scheduler::RunPendingOperations(DueList& due) {
    for (PendingOperation& operation : due) {
        operation.callable();
        operation.callable = {};
    }
    due.clear();
}

void Scheduler::PopPendingOperations() {
    DueList due = TakeDuePendingOperations();
    RunPendingOperations(due);
}

void Scheduler::EnqueuePriorityOperation(Common::UniqueFunction<void> operation) {
    {
        std::scoped_lock lock{priority_mutex};
        priority_ops.push_back(
            PendingOperation{std::move(operation), master_semaphore.CurrentTick()});
    }
    priority_condition.notify_one();
}

void Scheduler::PriorityRunnerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        PendingOperation operation;
        {
            std::unique_lock lock{priority_mutex};
            priority_condition.wait(lock, stop, [this] { return !priority_ops.empty(); });
            if (stop.stop_requested()) {
                // Entries still queued are destroyed uncalled with the scheduler.
                return;
            }
            operation = std::move(priority_ops.front());
            priority_ops.pop_front();
        }
        // Waits in slices, so a scheduler destroyed before this tick was submitted still stops
        // its runner; the operation is then destroyed uncalled.
        while (!master_semaphore.WaitFor(operation.tick, RunnerWaitSliceNs)) {
            if (stop.stop_requested()) {
                return;
            }
        }
        if (stop.stop_requested()) {
            return;
        }
        try {
            operation.callable();
        } catch (const std::exception& e) {
            LOG_ERROR(Render_Vulkan, "Priority operation failed: {}", e.what());
        }
    }
}

} // namespace Vulkan
