#pragma once

// ZqCopy: the copy worker pool. Host-side copies of guest memory into the mappings of staging
// buffers move off the thread that records GPU work onto a few "zq:Copy<i>" workers. The pool
// keeps a first-in first-out job queue, completion groups (functions that run once every job
// queued before them has finished), one published parallel job whose indices every thread may
// take, and on every thread a batch of small copy items handed to the pool as one job.
//
// Threads: every operation may be called from any thread. One lock guards the queue, the groups,
// the counters and the published job; jobs, completions, parallel items and batch items never
// run with it held, and it is a leaf (nothing else is locked under it). The batch and the in-job
// flag are per thread.
//
// The pool fills two narrow seams: Vulkan::HostCopyPool (the scheduler orders its host copies and
// fence signals through it) and GuestMemory::CopyPool (large guest reads are spread over it).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "core/memory/guest_access.h"
#include "video_core/renderer_vulkan/scheduler/host_copy_pool.h"

namespace VideoCore {
class Buffer;
class BufferCache;
} // namespace VideoCore

namespace ZqCopy {

/// Disabled-optimisations bits read here.
inline constexpr u64 NoSpanCopyBit = 0x1;           ///< no copy from the cached accessible span
inline constexpr u64 NoDeferredRecordingBit = 0x10; ///< the scheduler records directly
inline constexpr u64 PoolBypassBit = 0x20000;       ///< every job runs on its caller
inline constexpr u64 NoRecordThreadCopyBit = 0x80000; ///< small copies not through the record thread

struct Item;
using CopyFunction = void (*)(Item& item);

/// One copy of guest memory into a staging buffer's mapping.
struct Item {
    CopyFunction copy = nullptr;                   ///< performs the copy (CopyGuestToStaging)
    VideoCore::BufferCache* buffer_cache = nullptr; ///< the cache that made the item; carried only
    VAddr source = 0;                              ///< guest address of the first byte
    u8* destination = nullptr;                     ///< host address inside the staging mapping
    u64 size = 0;
    VideoCore::Buffer* staging = nullptr; ///< the buffer whose mapping holds the destination
};
static_assert(sizeof(Item) == 48, "a copy item is six words");

/// The guest-to-staging copy every producer uses: from the calling thread's cached accessible
/// span through the memory file's host view when the span is current and covers the item (at
/// most 64 KiB, bit 0 clear), else through GuestMemory::Read (unmapped bytes become zeros). Guest
/// protection never matters. Then the staging flush (SetStagingFlush) for the written bytes.
void CopyGuestToStaging(Item& item);

/// Flushes bytes the CPU wrote into a staging buffer's mapping when its memory is not coherent.
using StagingFlush = void (*)(VideoCore::Buffer& staging, u8* destination, u64 size);
/// Installs the flush CopyGuestToStaging calls for items with a staging buffer and a non-zero
/// size (the buffer code's FlushRange); none (the default) flushes nothing.
void SetStagingFlush(StagingFlush flush);

/// Workers for a ZQ_COPY_THREADS text (null: unset) on `usable_cpus` CPUs: set, its base-10
/// value (no digits: 0) when positive, at most 16, else 0; unset, 1 up to 7 CPUs, then a quarter
/// of them, at most 4.
u32 WorkerCountFor(const char* copy_threads, u32 usable_cpus);

using Job = Common::UniqueFunction<void>;

class Pool final : public Vulkan::HostCopyPool, public GuestMemory::CopyPool {
public:
    /// Starts `worker_count` workers; with 0 every job runs on its caller.
    explicit Pool(u32 worker_count);
    /// Shutdown. Destroy a pool only once no other thread holds batched items for it.
    ~Pool() override;

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    /// Workers started and not yet shut down.
    u32 WorkerCount() const { return worker_count.load(std::memory_order_acquire); }
    bool HasWorkers() const override { return WorkerCount() != 0; }
    /// True on a worker and on any thread while it runs a pool job or parallel items.
    bool OnWorkerThread() const override;

    /// Queues one job (run at once on the caller without workers or with bit 17 set). An empty
    /// job stops the process.
    void Submit(Job job);

    /// Queues the jobs in their order as Submit would one by one, under one lock and with one
    /// round of wake-ups: a long upload's jobs reach the workers without the submitting thread
    /// taking turns with them for the lock. An empty job stops the process.
    void SubmitAll(std::vector<Job> jobs);

    /// Hands the calling thread's batch to the pool as one job; nothing when it is empty.
    void FlushBatch() override;

    /// Runs the calling thread's batch on it, then helps with queued jobs until no job is
    /// outstanding and every completion but the open group has run. Called from inside a pool job
    /// or completion it would wait for itself: that stops the process with a message.
    void Drain() override;

    /// Calls body(i) for every i in [0, count) on the caller and on the workers that join;
    /// returns when all calls have finished. Several threads may run one each at the same time.
    void ParallelFor(u64 count, const std::function<void(u64)>& body) override;

    /// Flushes the calling thread's batch; then runs `continuation` at once when nothing is
    /// outstanding, else after every job queued before this call (on the thread that finishes
    /// the last of them). Continuations run in call order.
    void RunAfterQueued(Common::UniqueFunction<void> continuation) override;

    /// Adds a copy to the calling thread's batch, handing the batch over once it holds 256 items
    /// or 512 KiB. Items batched for another pool are handed to that pool first.
    void BatchCopy(const Item& item);

    /// Items in the calling thread's batch for this pool (for statistics and tests).
    size_t ThreadBatchSize() const;

    /// Stops and joins the workers (each finishes what it is running); queued jobs, completions
    /// and the published job are dropped unrun. Afterwards every job runs on its caller.
    void Shutdown();

private:
    struct ParallelJob {
        const std::function<void(u64)>* body;
        u64 count;
        std::atomic<u64> next{0};
        std::atomic<u64> done{0};
    };
    struct QueuedJob {
        Job job;
        u64 group;
    };
    struct Group {
        u64 pending = 0;
        std::vector<Common::UniqueFunction<void>> waiters;
    };

    /// Queues the jobs in order and wakes workers for them; false (nothing moved) when they are
    /// to run on the caller: no workers, bit 17 set, or shut down.
    bool QueueJobs(std::span<Job> jobs);
    void WorkerLoop(u32 index);
    /// Runs the front queued job; called and returns with the lock held.
    void RunQueuedJob(std::unique_lock<std::mutex>& lock);
    /// Runs the waiters of finished front groups; with the lock held and `completing` set.
    void RetireGroups(std::unique_lock<std::mutex>& lock);
    static void RunIndices(ParallelJob& job);
    bool IsIdleLocked() const;

    std::vector<std::thread> workers;
    std::atomic<u32> worker_count{0};
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<ParallelJob> published;
    u64 job_generation = 0;
    bool stop = false;
    std::deque<QueuedJob> queue;
    std::deque<Group> groups; ///< never empty; the last is the open group
    u64 retired_groups = 0;
    u64 outstanding = 0;
    bool completing = false;
};

/// The process's pool, created on first use with WorkerCountFor(ZQ_COPY_THREADS, the usable CPU
/// count) workers and shut down at process exit.
Pool& GetPool();

/// Hands the calling thread's batch, if it holds items, to the pool they were batched for;
/// creates no pool. For threads that run copies for others and then report them as done.
void FlushThreadBatch();

/// The calling thread's in-job flag: true while it runs a pool job or parallel items. Callers
/// that could start a ParallelFor run their items one after the other instead when it is true.
bool InJob();

inline void Submit(Job job) {
    GetPool().Submit(std::move(job));
}
inline void SubmitAll(std::vector<Job> jobs) {
    GetPool().SubmitAll(std::move(jobs));
}
inline void FlushBatch() {
    GetPool().FlushBatch();
}
inline void Drain() {
    GetPool().Drain();
}
inline void ParallelFor(u64 count, const std::function<void(u64)>& body) {
    GetPool().ParallelFor(count, body);
}
inline void RunAfterQueued(Common::UniqueFunction<void> continuation) {
    GetPool().RunAfterQueued(std::move(continuation));
}

/// What a small guest copy needs of the scheduler that records the GPU work.
class HostCopyRecorder {
public:
    virtual ~HostCopyRecorder() = default;
    /// True while commands go to the record thread (deferred recording on).
    virtual bool RecordsThroughRecordThread() const = 0;
    /// Records the item's copy to run on the record thread in command order.
    virtual void RecordHostCopy(const Item& item) = 0;
};

/// One small copy on the thread that records GPU work: recorded for the record thread when the
/// recorder takes it (bits 4 and 19 clear), else run at once without workers or with bit 17 set,
/// else batched. `recorder` may be null (no record thread).
void SmallGuestCopy(Pool& pool, HostCopyRecorder* recorder, const Item& item);

} // namespace ZqCopy
