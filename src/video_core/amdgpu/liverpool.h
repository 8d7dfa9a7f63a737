#pragma once

// The console GPU's command processor. It owns the register file, one queue state per hardware
// queue, the copies of submitted command buffers and a queue of host commands, and runs one thread
// (the CP thread) that parses submitted command buffers as coroutine tasks, runs host commands
// between packets and tasks, and raises GpuIdle after every batch.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/dcb_statistics.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/amdgpu/ring_slot_table.h"

namespace AmdGpu {

class RasterizerInterface;
class DrawPreparationInterface;

/// Direct draw packets (DRAW_INDEX_2, DRAW_INDEX_AUTO, DRAW_INDEX_OFFSET_2) that lie wholly inside
/// `dcb`. The walk stops at the first type-0 or type-1 header or at a packet that runs past the
/// end.
u32 CountDirectDraws(std::span<const u32> dcb);

/// Number of progress groups for `draw_count` prepared draws: at least 1, 48 draws per group.
u32 DrawGroupCount(u32 draw_count);

class Liverpool {
public:
    using Regs = RegisterFile;

    static constexpr u32 NumQueues = 57; // 0 the graphics ring, 1 to 56 the compute queues
    static constexpr u32 GraphicsQueue = 0;
    static constexpr u32 NumComputeRegs = 80; // SH registers 0x2E00 to 0x2E4F
    /// Capacity, in dwords, reserved in each graphics copy buffer when copying is on.
    static constexpr u32 CopyBufferReserve = 0x80000;
    /// Deepest chain of nested indirect buffers a command buffer may use.
    static constexpr u32 MaxIndirectDepth = 8;
    /// The sequence number of a submission without draw preparation.
    static constexpr u64 NoSequence = ~u64{0};
    /// Bytes of the constant engine's RAM.
    static constexpr u32 ConstantRamBytes = 48 * 1024;
    /// Compute ring slots, one per mapped compute queue (slot = vqid - 1).
    static constexpr u32 NumComputeRings = 2048;
    /// Dwords a compute ring can hold of a packet that continues in the next submission.
    static constexpr u32 SplitPacketDwords = 1024;

    /// The coroutine type of the parsers. Created suspended: the body starts on the first Resume.
    /// Ends suspended: Done() turns true and the owner destroys the frame. Move-only owner.
    class Task {
    public:
        struct promise_type {
            Task get_return_object() {
                return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept { return {}; }
            std::suspend_always final_suspend() noexcept { return {}; }
            void return_void() {}
            /// An exception leaving a parser is a broken invariant: logged, then the stop.
            void unhandled_exception();
        };

        Task() = default;
        explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
        Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
        Task& operator=(Task&& other) noexcept {
            if (this != &other) {
                Destroy();
                handle_ = std::exchange(other.handle_, {});
            }
            return *this;
        }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        ~Task() { Destroy(); }

        explicit operator bool() const { return static_cast<bool>(handle_); }
        /// Runs the body until its next yield or its end.
        void Resume() { handle_.resume(); }
        bool Done() const { return handle_.done(); }
        /// Frees the frame (and any task it still owns) without running it further.
        void Destroy() {
            if (handle_) {
                std::exchange(handle_, {}).destroy();
            }
        }

    private:
        std::coroutine_handle<promise_type> handle_;
    };

    /// One hardware queue: its tasks in submission order and, for the graphics ring, the copies
    /// of submitted command buffers.
    struct QueueState {
        std::mutex lock;
        std::atomic<u32> dcb_copy_offset{0}; // dwords
        std::atomic<u32> ccb_copy_offset{0};
        std::vector<u32> dcb_copy;
        std::vector<u32> ccb_copy;
        std::deque<Task> tasks;
        std::array<u32, NumComputeRegs> compute_regs{};
    };

    /// A compute queue's ring in guest memory, filled when the game maps the queue.
    struct ComputeRing {
        VAddr base_address{};
        /// The guest's u32 read pointer, in dwords, which the CP advances; 0 for none.
        VAddr read_pointer_address{};
        u32 size_dwords{};
        /// The interrupt that RELEASE_MEM raises for this queue (0 to 6).
        u32 pipe{};
        /// The head of a packet that the last submission ended inside: SplitPacketDwords once a
        /// packet has been split, empty before (most queues never split one, and the slot table
        /// holds thousands of records).
        std::vector<u32> split_packet;
        u32 split_dwords{}; // 0: no packet pending
    };

    /// A small GPU write queued into the draw pipe and not yet executed.
    struct PendingWrite {
        u64 address;
        u64 value;
        u32 size;
        u64 pipe_position;
    };

    /// Where a wait on a video-out buffer label may sleep instead of yielding: the address range
    /// of the labels (first and last label, both included) and the lock and condition that the
    /// video-out side notifies after every label change. Filled by video out (or a test).
    struct LabelWaitView {
        VAddr first_label{};
        VAddr last_label{};
        std::mutex* mutex{};
        std::condition_variable* condition{};
    };

    /// Builds the object and starts the CP thread, which sleeps until work arrives.
    Liverpool();
    /// Stops and joins the CP thread, then drops everything still queued unrun. Callers blocked in
    /// SendCommand<true> on a dropped command are released.
    ~Liverpool();

    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    /// Applies one type-3 packet (header and its whole body, which the caller has bounded) to
    /// `regs`, marks the changed blocks in `mask` when one is given and folds the packet into
    /// `state_hash`. Packets that set no state leave all three unchanged. Register writes that
    /// would pass the end of the file are clipped there; the hash still covers the whole packet.
    /// An empty span, and a SET_*_REG span without its offset dword, change nothing.
    /// Takes no lock, raises no error: safe on any thread that owns the three objects.
    static void ApplyStatePacket(Regs& regs, std::span<const u32> packet, u64& state_hash,
                                 RegisterBlockMask* mask);

    /// Queues the compute submission `dwords` dwords at `address` on queue `vqid` (1 to 56; any
    /// other is the assertion stop): the part of the ring between the previous and the new write
    /// offset, split in two by the caller at the ring's end. Called by the doorbell's thread.
    void SubmitAsc(u32 vqid, VAddr address, u32 dwords);

    /// Reserves CopyBufferReserve dwords in both graphics copy buffers (when copying is on, before
    /// the first submission).
    void ReserveCopyBuffers();

    /// Queues one graphics submission: a draw command buffer and an optional constant command
    /// buffer, sizes in dwords (either may be 0). Returns once the parsing task is queued; the
    /// buffers must stay readable until the CP thread has parsed them unless copying is on. With
    /// copying on, the buffers are read from guest memory (inaccessible parts read as zeros) and
    /// each submission gets a range of the copy buffers that no queued task uses.
    /// Called by the graphics driver's submitting thread.
    void CopyCmdBuffers(VAddr dcb_address, u32 dcb_size, VAddr ccb_address, u32 ccb_size);

    /// Queues a draw command buffer held in host memory that lives as long as the process (the
    /// driver's default-state preamble), as CopyCmdBuffers does a guest one. With copying on it
    /// is copied as it is: the guest-memory reader sees only guest regions and would read zeros.
    void CopyHostCmdBuffer(std::span<const u32> dcb);

    /// The game has finished a frame's submissions: asks the CP thread for the end-of-batch work,
    /// and for the copy offsets to go back to 0 as soon as no queued task uses the copies (at the
    /// end-of-batch work or at a later submission). Any thread.
    void SubmitDone();

    /// Runs `func` on the CP thread between packets or tasks, in the order of the calls. With
    /// `wait` the call returns once `func` has run and says whether it ran: false when the object
    /// was destroyed first. Called on the CP thread itself, a waiting call runs `func` at once
    /// (nothing else could ever run it). Without `wait`, returns true. Any thread.
    template <bool wait = false, typename F>
    bool SendCommand(F&& func);

    /// WAIT_REG_MEM's compare: `value` AND `mask` against `reference`, unsigned; functions 0 to
    /// 6 (always, <, <=, ==, !=, >=, >). Function 7 is the unreachable stop.
    static bool TestValue(u32 function, u32 value, u32 reference, u32 mask);

    /// RELEASE_MEM's steps for a compute queue whose ring has pipe number `pipe` (0 to 6): waits
    /// for the host copies, the recorder and the image read-backs, writes the data directly and
    /// raises the pipe's interrupt. `rasterizer` may be null. CP thread.
    static void ReleaseMem(RasterizerInterface* rasterizer, std::span<const u32> packet, u32 pipe);

    /// Number of flip points reached in the process (through a rasterizer). Any thread.
    static u64 FlipCount();

    /// The clock that times waiting packets for the long-wait warning.
    using WaitClock = std::chrono::steady_clock::time_point (*)();
    /// Replaces the steady clock of the long-wait warning (for tests). Call while no work is
    /// queued.
    void SetWaitClock(WaitClock clock) { wait_clock_ = clock; }

    /// Attaches the rasterizer (or detaches it with null). Call while no work is queued.
    void SetRasterizer(RasterizerInterface* rasterizer) { rasterizer_ = rasterizer; }
    RasterizerInterface* GetRasterizer() const { return rasterizer_; }

    /// Whether the calling thread is the CP thread.
    bool IsCpThread() const;

    // The state below is the CP thread's (and its host commands'); other threads read only the
    // atomics.
    Regs regs{};
    std::array<u32, 8> color_target_hints{};
    u32 depth_target_hint{};
    RegisterBlockMask register_block_mask{};
    /// The graphics lookup's own record of written blocks. Whoever clears register_block_mask
    /// (the draw pipe's packing) moves its blocks here first, so that lookup_block_mask together
    /// with register_block_mask holds every block written since the lookup last cleared this
    /// one. Its reset flag also stands for writes that nothing marks: it is set at construction,
    /// when a submission's task starts and when host commands run (the file is public, and code
    /// outside the packet parsers may have written it meanwhile).
    RegisterBlockMask lookup_block_mask{.bits = {}, .reset = 1};
    std::deque<PendingWrite> pending_writes;
    u64 state_hash{};
    /// The submitting thread's, under the graphics queue's lock.
    u64 next_submission_seq{};
    std::array<QueueState, NumQueues> queue_states;
    /// Queue states the CP loop visits: 1 + the highest compute queue submitted to.
    std::atomic<u32> queue_count{1};
    /// Written when the game maps a queue, read by that queue's tasks; slot = vqid - 1.
    RingSlotTable<ComputeRing> compute_rings{NumComputeRings};
    u64 indirect_base{};
    u32 render_backend_count{8};
    u64 zpass_counter{};
    u32 ce_counter{};
    u32 de_counter{};
    LabelWaitView* video_out_port{};
    bool markers_enabled{};
    /// Indirect-buffer nesting of the task being parsed; 0 outside indirect buffers.
    u32 nesting_depth{};

    std::atomic<u32> pending_submissions{0};
    std::atomic<bool> gpu_idle{true};
    std::atomic<u32> pending_commands{0};
    std::atomic<bool> submit_done_requested{false};
    /// Set by SubmitDone, cleared when the graphics copy offsets are reset.
    std::atomic<bool> copy_reset_requested{false};
    /// Nanoseconds the CP thread has slept waiting for work; the frame statistics take it.
    std::atomic<u64> cp_wait_ns{0};

    /// The CP thread's CPU-time clock, for the frame statistics; -1 until the thread runs.
    std::atomic<clockid_t> cp_cpu_clock{-1};
    std::atomic<pthread_t> cp_thread_handle{};
    std::atomic<s32> cp_thread_id{0};
    s32 current_queue{-1};

private:
    template <typename F>
    class CompletionWrapper;

    void Process(std::stop_token stop);
    /// Runs every queued host command, in order. CP thread only.
    void ProcessCommandsSlow();
    void QueueHostCommand(Common::UniqueFunction<void> command);
    /// Resets the copy offsets when a reset was requested and no task is queued. Caller holds
    /// the queue's lock.
    void ResetCopyOffsetsIfUnused(QueueState& queue);
    /// Copies `size` dwords of guest memory at `address` to `copy` at `offset`, advances the
    /// offset and returns the copy's address (the address itself for size 0). Caller holds the
    /// queue's lock and has checked the capacity.
    static VAddr CopyToQueue(std::vector<u32>& copy, std::atomic<u32>& offset, VAddr address,
                             u32 size, bool host_words);
    /// CopyCmdBuffers and CopyHostCmdBuffer; `host_dcb` says that the DCB is host memory.
    void QueueGraphicsSubmission(VAddr dcb_address, u32 dcb_size, VAddr ccb_address, u32 ccb_size,
                                 bool host_dcb);

    /// Accounts a buffer in the DCB statistics and prints their report when one is due.
    void AccountDcbStatistics(VAddr dcb_address, u32 dcb_size, u32 depth);

    /// The graphics-ring parser: one draw command buffer.
    Task ProcessGraphics(VAddr dcb_address, u32 dcb_size, VAddr ccb_address, u32 ccb_size,
                         u64 sequence);

    struct PacketContext;
    /// A DISPATCH_DIRECT that takes its group counts from guest memory instead of its packet.
    struct DispatchPatch {
        VAddr dispatch_header;
        VAddr counts;
    };
    using DispatchPatchList = boost::container::small_vector<DispatchPatch, 4>;

    void HandleDrawOrDispatch(const PacketContext& packet, DrawPreparationInterface* preparation);
    void HandleSetBase(const PacketContext& packet);
    /// SET_SH_REG into the compute registers (0x200 to 0x250) of queue state `queue_index`; other
    /// offsets are left alone.
    void HandleComputeShRegs(const PacketContext& packet, u32 queue_index);
    void HandleTargetHints(const PacketContext& packet);
    void HandleStrmoutBufferUpdate(const PacketContext& packet);
    void HandleNop(const PacketContext& packet);
    void HandleFlipPoint(const PacketContext& packet);

    // Memory waits and writes. The wait functions return whether the packet is done; when not,
    // the parser publishes the pipe and yields, and retries with WaitRegMemRetry.
    bool WaitRegMemFirst(const PacketContext& packet);
    bool WaitRegMemRetry(const PacketContext& packet);
    u32 WaitValue(const PacketContext& packet) const;
    bool TestWait(const PacketContext& packet) const;
    bool LabelSleep(const PacketContext& packet);
    bool ComputeWorkPending();
    bool MemSemaphore(const PacketContext& packet);
    /// Whether a waiting packet (WAIT_REG_MEM, MEM_SEMAPHORE or REWIND) may go on; `first` at its
    /// first evaluation, before any yield.
    bool WaitPasses(const PacketContext& packet, bool first);
    static u32 RewindWord(const PacketContext& packet);
    /// The one Warning of a wait still failing after 5 s: packet, address, reference, value.
    void ReportLongWait(const PacketContext& packet) const;
    static void WriteDataInOrder(Liverpool& gpu, std::span<const u32> packet);
    void HandleWriteData(const PacketContext& packet);
    void HandleCopyData(const PacketContext& packet);
    static void HandleSetPredication();

    // DMA data.
    void HandleDmaData(const PacketContext& packet);
    static void RunDmaData(Liverpool& gpu, std::span<const u32> packet);
    /// DMA_DATA on a compute queue; `buffer` is the command buffer the task parses.
    void HandleComputeDmaData(const PacketContext& packet, std::span<const u32> buffer,
                              DispatchPatchList& patches);

    // The constant engine: one task per constant command buffer, driven by its DE task.
    Task ProcessCeUpdate(VAddr ccb_address, u32 ccb_size, u32 depth);
    void WriteConstRam(const PacketContext& packet);
    void DumpConstRam(const PacketContext& packet);
    /// DE WAIT_ON_CE_COUNTER: resumes `ce_task` until the CE counter is ahead of the DE counter.
    void WaitOnCeCounter(Task& ce_task);
    /// The end of a DCB: runs its CE task to its end, or ends it when it can only wait.
    void FinishCeTask(Task& ce_task);

    // The compute queues.
    Task ProcessCompute(VAddr address, u32 dwords, u32 queue, u32 depth);
    void AdvanceReadPointer(const ComputeRing& ring, u32 dwords);
    void HandleComputeDispatchDirect(const PacketContext& packet, u32 queue,
                                     const DispatchPatchList& patches);
    void HandleComputeDispatchIndirect(const PacketContext& packet, u32 queue);
    void HandleComputeWriteData(const PacketContext& packet);
    void HandleComputeSetShReg(const PacketContext& packet, u32 queue);

    // End-of-pipe events and fences.
    void HandleEventWrite(const PacketContext& packet);
    void HandleEventWriteEop(const PacketContext& packet);
    void HandleEventWriteEos(const PacketContext& packet);
    static void EventWriteEopInOrder(Liverpool& gpu, std::span<const u32> packet);
    static void RunEventWriteEos(Liverpool& gpu, std::span<const u32> packet);
    /// Drops the pending writes the draw pipe has executed (all of them without a pipe).
    void DropCompletedWrites();
    /// Notes the time of a graphics submission for the end-of-pipe statistics.
    static void NoteGraphicsSubmission();

    RasterizerInterface* rasterizer_{};
    /// The constant engine's RAM; kept across submissions. CE tasks only, one at a time.
    std::array<u8, ConstantRamBytes> constant_ram_{};
    WaitClock wait_clock_{[] { return std::chrono::steady_clock::now(); }};
    /// ZQ_DCB_STATS, read once at construction; the statistics are the CP thread's.
    bool dcb_stats_enabled_{};
    DcbStatistics dcb_statistics_{DcbStatistics::Clock::now()};
    bool copy_gpu_buffers_{};
    std::once_flag copy_gpu_buffers_once_;

    std::mutex submission_mutex;
    std::condition_variable_any submission_cv;
    std::deque<Common::UniqueFunction<void>> host_commands;

    /// The CP thread's stop token, for the label sleep. CP thread only.
    std::stop_token cp_stop_;
    /// The label view the CP thread sleeps on, or null: a queued host command wakes it.
    std::atomic<LabelWaitView*> label_sleeper_{nullptr};
    /// Set by a waiting packet just before its task yields; the loop naps after a pass in which
    /// every task only waited. CP thread only.
    bool wait_yield_{};

    std::jthread cp_thread;
};

/// Wraps a waited-for host command: the shared flag turns 1 once the command has run, 2 when it is
/// destroyed unrun (or its call threw), and the caller is woken either way. The flag is shared,
/// not the caller's own: the caller may return as soon as the value is stored, before the wake-up
/// call has finished with the flag.
template <typename F>
class Liverpool::CompletionWrapper {
public:
    CompletionWrapper(F func, std::shared_ptr<std::atomic<u32>> state)
        : func_(std::move(func)), state_(std::move(state)) {}
    CompletionWrapper(CompletionWrapper&& other) noexcept
        : func_(std::move(other.func_)), state_(std::move(other.state_)) {}
    CompletionWrapper& operator=(CompletionWrapper&&) = delete;
    ~CompletionWrapper() { Complete(2); }

    void operator()() {
        func_();
        Complete(1);
    }

private:
    void Complete(u32 value) {
        if (const auto state = std::exchange(state_, nullptr)) {
            state->store(value, std::memory_order_release);
            state->notify_all();
        }
    }

    F func_;
    std::shared_ptr<std::atomic<u32>> state_;
};

template <bool wait, typename F>
bool Liverpool::SendCommand(F&& func) {
    if constexpr (wait) {
        if (IsCpThread()) {
            func();
            return true;
        }
        const auto state = std::make_shared<std::atomic<u32>>(0);
        QueueHostCommand(Common::UniqueFunction<void>{
            CompletionWrapper<std::decay_t<F>>{std::forward<F>(func), state}});
        state->wait(0, std::memory_order_acquire);
        return state->load(std::memory_order_acquire) == 1;
    } else {
        QueueHostCommand(Common::UniqueFunction<void>{std::forward<F>(func)});
        return true;
    }
}

} // namespace AmdGpu
