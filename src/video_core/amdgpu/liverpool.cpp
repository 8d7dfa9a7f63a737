#include "video_core/amdgpu/liverpool.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include <unistd.h>

#include "common/assert.h"
#include "common/env.h"
#include "common/neo_mode.h"
#include "common/thread.h"
#include "core/memory/guest_access.h"
#include "core/platform.h"
#include "video_core/amdgpu/packet_walk.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/rasterizer_interface.h"

namespace AmdGpu {

u32 CountDirectDraws(std::span<const u32> dcb) {
    u32 draws = 0;
    WalkType3Packets(dcb, [&draws](std::size_t, std::span<const u32> packet) {
        if (IsDirectDraw(Pm4Type3Header{packet[0]}.Opcode())) {
            ++draws;
        }
    });
    return draws;
}

u32 DrawGroupCount(u32 draw_count) {
    constexpr u32 per_group = PreparationSubmission::DrawsPerGroup;
    return draw_count <= per_group ? 1 : (draw_count + per_group - 1) / per_group;
}

void PreparationSubmission::Assign(std::span<const u32> commands) {
    dcb.assign(commands.begin(), commands.end());
    draw_count = CountDirectDraws(dcb);
    group_count = DrawGroupCount(draw_count);
    group_flags.assign(group_count, 0);
}

void Liverpool::Task::promise_type::unhandled_exception() {
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    } catch (...) {
        // Any other thrown value would end the CP thread through std::terminate without a word
        // once it left the resumer; the same end of the process, with a line that says why.
        UNREACHABLE_MSG("Unhandled exception: {}", "unknown exception");
    }
}

Liverpool::Liverpool() {
    // The same switch as the Vulkan layer's debug markers, read once here.
    markers_enabled = GetEnvBool("ZQ_VK_MARKERS", false);
    dcb_stats_enabled_ = GetEnvBool("ZQ_DCB_STATS", false);
    // The Pro model has twice the render backends, so a counter event fills twice the slots.
    render_backend_count = Common::NeoMode() == 1 ? 16 : 8;
    cp_thread = std::jthread{[this](std::stop_token stop) { Process(stop); }};
}

Liverpool::~Liverpool() {
    cp_thread.request_stop();
    if (cp_thread.joinable()) {
        cp_thread.join();
    }
    // Dropping a waited-for command releases its caller (see CompletionWrapper).
    std::deque<Common::UniqueFunction<void>> dropped;
    {
        std::scoped_lock lock{submission_mutex};
        dropped.swap(host_commands);
        pending_commands = 0;
    }
    dropped.clear();
    for (auto it = queue_states.rbegin(); it != queue_states.rend(); ++it) {
        std::scoped_lock lock{it->lock};
        it->tasks.clear(); // frames are freed without being resumed
    }
}

bool Liverpool::IsCpThread() const {
    return cp_thread_id.load(std::memory_order_acquire) == gettid();
}

void Liverpool::ReserveCopyBuffers() {
    auto& queue = queue_states[GraphicsQueue];
    std::scoped_lock lock{queue.lock};
    queue.dcb_copy.reserve(CopyBufferReserve);
    queue.ccb_copy.reserve(CopyBufferReserve);
}

void Liverpool::QueueHostCommand(Common::UniqueFunction<void> command) {
    {
        std::scoped_lock lock{submission_mutex};
        host_commands.push_back(std::move(command));
        // Sequentially consistent with the label sleep's announcement below: either the sleeper
        // sees the count, or this thread sees the sleeper and wakes it.
        pending_commands.fetch_add(1);
        submission_cv.notify_one();
    }
    if (LabelWaitView* view = label_sleeper_.load()) {
        std::scoped_lock lock{*view->mutex};
        view->condition->notify_all();
    }
}

void Liverpool::ProcessCommandsSlow() {
    if (pending_commands.load(std::memory_order_acquire) != 0 && rasterizer_) {
        rasterizer_->DrainDrawPipe(257, 96, "ProcessCommandsSlow");
    }
    while (pending_commands.load(std::memory_order_acquire) != 0) {
        Common::UniqueFunction<void> command;
        {
            std::scoped_lock lock{submission_mutex};
            command = std::move(host_commands.front());
            host_commands.pop_front();
            pending_commands.fetch_sub(1, std::memory_order_release);
        }
        // The command may write the register file without marking it.
        lookup_block_mask.reset = 1;
        // The command is destroyed at the end of this scope, also when it throws.
        command();
    }
}

void Liverpool::SubmitDone() {
    std::scoped_lock lock{submission_mutex};
    // The copy offsets go back to 0 only once no queued task reads the copies any more (see
    // ResetCopyOffsetsIfUnused): tasks queued before this call may not have been parsed yet.
    copy_reset_requested = true;
    submit_done_requested = true;
    submission_cv.notify_all();
}

void Liverpool::ResetCopyOffsetsIfUnused(QueueState& queue) {
    // Every graphics task reads its buffers until it has finished and been removed from the
    // queue, so an empty queue means that no copied range is in use.
    if (queue.tasks.empty() && copy_reset_requested.exchange(false)) {
        queue.dcb_copy_offset = 0;
        queue.ccb_copy_offset = 0;
    }
}

VAddr Liverpool::CopyToQueue(std::vector<u32>& copy, std::atomic<u32>& offset, VAddr address,
                             u32 size, bool host_words) {
    if (size == 0) {
        return address;
    }
    u32* const target = copy.data() + offset.load();
    if (host_words) {
        std::memcpy(target, reinterpret_cast<const void*>(address), size * u64{4});
    } else {
        // Through the memory file's host view: the game's buffer may sit in pages it has made
        // inaccessible, which must not fault the submitting thread.
        GuestMemory::Read(address, target, size * u64{4});
    }
    offset += size;
    return reinterpret_cast<VAddr>(target);
}

void Liverpool::CopyCmdBuffers(VAddr dcb_address, u32 dcb_size, VAddr ccb_address, u32 ccb_size) {
    QueueGraphicsSubmission(dcb_address, dcb_size, ccb_address, ccb_size, false);
}

void Liverpool::CopyHostCmdBuffer(std::span<const u32> dcb) {
    QueueGraphicsSubmission(reinterpret_cast<VAddr>(dcb.data()), static_cast<u32>(dcb.size()), 0,
                            0, true);
}

void Liverpool::QueueGraphicsSubmission(VAddr dcb_address, u32 dcb_size, VAddr ccb_address,
                                        u32 ccb_size, bool host_dcb) {
    std::call_once(copy_gpu_buffers_once_,
                   [this] { copy_gpu_buffers_ = GetEnvBool("ZQ_COPY_GPU_BUFFERS", false); });
    auto& queue = queue_states[GraphicsQueue];
    DrawPreparationInterface* preparation = rasterizer_ ? rasterizer_->DrawPreparation() : nullptr;

    {
        // The copies, the hand-over to the draw preparation and the queueing of the task happen
        // in one hold of the queue lock: the copy offsets are reset under it only while no task
        // is queued, and the preparation's submissions stay in the order of the tasks.
        std::scoped_lock lock{queue.lock};
        if (copy_gpu_buffers_) {
            ResetCopyOffsetsIfUnused(queue);
            // Both checks come before any copy, and the buffers never grow past their reserved
            // capacity: the storage never moves, so ranges handed to queued tasks stay valid.
            const u32 dcb_offset = queue.dcb_copy_offset.load();
            const u32 ccb_offset = queue.ccb_copy_offset.load();
            ASSERT_MSG(queue.dcb_copy.capacity() >= u64{dcb_offset} + dcb_size,
                       "dcb copy buffer out of reserved space");
            ASSERT_MSG(queue.ccb_copy.capacity() >= u64{ccb_offset} + ccb_size,
                       "ccb copy buffer out of reserved space");
            if (queue.dcb_copy.size() < dcb_offset + dcb_size) {
                queue.dcb_copy.resize(dcb_offset + dcb_size);
            }
            if (queue.ccb_copy.size() < ccb_offset + ccb_size) {
                queue.ccb_copy.resize(ccb_offset + ccb_size);
            }
            dcb_address = CopyToQueue(queue.dcb_copy, queue.dcb_copy_offset, dcb_address, dcb_size,
                                      host_dcb);
            ccb_address =
                CopyToQueue(queue.ccb_copy, queue.ccb_copy_offset, ccb_address, ccb_size, false);
        }

        u64 sequence = NoSequence;
        if (preparation && preparation->WorkerCount() != 0) {
            const u32* dcb = reinterpret_cast<const u32*>(dcb_address);
            auto submission = preparation->MakeSubmission(std::span{dcb, dcb_size});
            submission->sequence = next_submission_seq++;
            sequence = submission->sequence;
            preparation->QueueSubmission(std::move(submission));
        } else if (preparation) {
            sequence = next_submission_seq++;
        }
        queue.tasks.push_back(
            ProcessGraphics(dcb_address, dcb_size, ccb_address, ccb_size, sequence));
    }

    NoteGraphicsSubmission();
    std::scoped_lock lock{submission_mutex};
    pending_submissions.fetch_add(1, std::memory_order_release);
    gpu_idle = false;
    submission_cv.notify_one();
}

void Liverpool::Process(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:GpuCommandProcessor");
    cp_thread_handle = pthread_self();
    clockid_t cpu_clock{};
    if (pthread_getcpuclockid(pthread_self(), &cpu_clock) == 0) {
        cp_cpu_clock.store(cpu_clock, std::memory_order_release);
    }
    cp_thread_id.store(gettid(), std::memory_order_release);
    cp_stop_ = stop;

    try {
        while (!stop.stop_requested()) {
            const auto wait_start = std::chrono::steady_clock::now();
            {
                std::unique_lock lock{submission_mutex};
                submission_cv.wait(lock, stop, [this] {
                    return pending_commands.load() != 0 || pending_submissions.load() != 0 ||
                           submit_done_requested.load();
                });
            }
            cp_wait_ns += static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - wait_start)
                                               .count());
            if (stop.stop_requested()) {
                break;
            }

            current_queue = -1;
            // Whether every task resumed in the current pass over the queues only waited.
            bool pass_ran_task = false;
            bool pass_only_waited = true;
            // A task that keeps yielding would keep this loop busy for ever: it also ends when
            // the owner asks the thread to stop.
            while ((pending_submissions.load() != 0 || pending_commands.load() != 0) &&
                   !stop.stop_requested()) {
                if (pending_commands.load(std::memory_order_acquire) != 0) {
                    ProcessCommandsSlow();
                }
                current_queue = static_cast<s32>((current_queue + 1) % queue_count);
                if (current_queue == 0) {
                    // Every task of the last pass only waited on memory that another thread must
                    // change: give the processor to that thread, then test again. Never a sleep,
                    // which would stall such a wait by the length of the sleep.
                    if (pass_ran_task && pass_only_waited) {
                        std::this_thread::yield();
                    }
                    pass_ran_task = false;
                    pass_only_waited = true;
                }
                auto& queue = queue_states[current_queue];
                Task* task;
                {
                    std::scoped_lock lock{queue.lock};
                    if (queue.tasks.empty()) {
                        continue;
                    }
                    // Producers only append, so the front stays put while it runs unlocked.
                    task = &queue.tasks.front();
                }
                wait_yield_ = false;
                task->Resume();
                pass_ran_task = true;
                if (!task->Done()) {
                    pass_only_waited = pass_only_waited && wait_yield_;
                    continue;
                }
                pass_only_waited = false;
                task->Destroy();
                {
                    std::scoped_lock lock{queue.lock};
                    queue.tasks.pop_front();
                    pending_submissions.fetch_sub(1, std::memory_order_release);
                }
                std::scoped_lock lock{submission_mutex};
                submission_cv.notify_all();
            }
            if (stop.stop_requested()) {
                break;
            }

            // Taken and cleared in one step before the work runs: a submit-done that arrives
            // while OnSubmit or Flush runs stays requested and gets a batch of its own.
            if (submit_done_requested.exchange(false)) {
                if (rasterizer_) {
                    rasterizer_->OnSubmit();
                    rasterizer_->Flush();
                }
                auto& graphics = queue_states[GraphicsQueue];
                std::scoped_lock lock{graphics.lock};
                ResetCopyOffsetsIfUnused(graphics);
            }
            if (rasterizer_) {
                rasterizer_->DrainDrawPipe(259, 190, "Process");
                rasterizer_->WaitRecorderProgress();
            }
            {
                std::scoped_lock lock{submission_mutex};
                if (pending_submissions.load() == 0) {
                    gpu_idle = true;
                }
            }
            Platform::IrqController::Instance().Signal(Platform::InterruptId::GpuIdle);
        }
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    }
}

} // namespace AmdGpu
