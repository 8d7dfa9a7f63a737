/*
 * Moves copies of guest memory into staging buffers off the calling thread, and runs them on that
 * thread when no worker can take them. Small items collect in a per-thread batch that becomes one
 * job. Queued jobs are counted in the open group, and a continuation closes that group, to run
 * once it and the groups before it are finished. Parallel loops bypass the queue: the caller and
 * the workers draw indices from one shared counter. A thread that waits in Drain runs queued jobs
 * itself instead of sleeping.
 */
#include "video_core/copy_pool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sched.h>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/startup_switches.h"
#include "common/thread.h"
#include "core/memory/guest_memory_lock.h"

namespace ZqCopy {

namespace {

constexpr u64 SpanCopyLimit = 65536;
constexpr size_t BatchItemLimit = 256;
constexpr u64 BatchByteLimit = 524288; // 512 KiB
constexpr u32 MaxConfiguredWorkers = 16;
constexpr u32 MaxDefaultWorkers = 4;

std::atomic<StagingFlush> staging_flush{nullptr};

// Read anew on each call, so a changed bit applies from the next copy or submission on.
u64 LiveMask() {
    return Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed);
}

/// Per-thread state. The batch belongs to one pool at a time (`owner`); a thread that ends with
/// items left hands them to that pool, so none is lost.
struct ThreadState {
    Pool* owner = nullptr;
    std::vector<Item> batch;
    u64 batch_bytes = 0;
    bool in_job = false;
    bool worker = false;
    /// Queued jobs and completions this thread is running: a Drain from inside one would wait
    /// for itself.
    u32 callback_depth = 0;

    ~ThreadState() {
        if (owner != nullptr && !batch.empty()) {
            owner->FlushBatch();
        }
    }
};

thread_local ThreadState thread_state;

/// Sets the in-job flag for a scope and puts the old value back.
class InJobScope {
public:
    InJobScope() : old(thread_state.in_job) { thread_state.in_job = true; }
    // Restoring the old value matters when scopes nest: a parallel loop run inside a queued job
    // must leave the flag true for the rest of that job.
    ~InJobScope() { thread_state.in_job = old; }
    InJobScope(const InJobScope&) = delete;
    InJobScope& operator=(const InJobScope&) = delete;

private:
    bool old;
};

/// Counts a queued job or completion run by this thread for a scope.
class CallbackScope {
public:
    CallbackScope() { ++thread_state.callback_depth; }
    ~CallbackScope() { --thread_state.callback_depth; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

void RunItems(std::vector<Item>& items) {
    for (Item& item : items) {
        item.copy(item);
    }
}

void ShutdownProcessPool() {
    GetPool().Shutdown();
}

} // namespace

void CopyGuestToStaging(Item& item) {
    bool copied = false;
    if (item.size <= SpanCopyLimit && (LiveMask() & NoSpanCopyBit) == 0) {
        // The host view is mapped for the life of the process, so reading it cannot fault even
        // when the span went stale after the test; a current span also means the bytes are right.
        const GuestMemory::LastAccessibleSpan& span = GuestMemory::ThreadLastAccessibleSpan();
        // The size is compared with the room left rather than by adding it to the source, which
        // could overflow; the tests before it keep the subtraction from wrapping. For a span
        // 0x1000 to 0x3000 and a source of 0x2800, up to 0x800 bytes fit, read from host offset
        // 0x1800.
        if (span.host != nullptr &&
            span.sequence == GuestMemory::GetGuestMemoryLock().Sequence() &&
            span.start <= item.source && item.source < span.end &&
            item.size <= span.end - item.source) {
            std::memcpy(item.destination, span.host + (item.source - span.start), item.size);
            copied = true;
        }
    }
    if (!copied) {
        GuestMemory::Read(item.source, item.destination, item.size);
    }
    if (item.staging != nullptr && item.size != 0) {
        // The acquire pairs with the release in SetStagingFlush, so what the installing thread
        // wrote before it is visible to the flush.
        if (const StagingFlush flush = staging_flush.load(std::memory_order_acquire);
            flush != nullptr) {
            flush(*item.staging, item.destination, item.size);
        }
    }
}

void SetStagingFlush(StagingFlush flush) {
    staging_flush.store(flush, std::memory_order_release);
}

u32 WorkerCountFor(const char* copy_threads, u32 usable_cpus) {
    if (copy_threads != nullptr) {
        errno = 0;
        const long long parsed = std::strtoll(copy_threads, nullptr, 10);
        // Out-of-range text saturates instead of wrapping into a different count.
        const long long value = std::clamp<long long>(parsed, INT_MIN, INT_MAX);
        // The sign is tested before the cast, because -1 as a u32 would be huge and give 16
        // workers. The text 4294967297 was clamped to INT_MAX above, so it gives 16 and not a
        // wrapped 1.
        return value <= 0 ? 0 : std::min(static_cast<u32>(value), MaxConfiguredWorkers);
    }
    // The first case keeps the integer division from giving 0: 3 CPUs give 1 worker, 6 give 1, 12
    // give 3 and 32 give 4.
    return usable_cpus <= 3 ? 1 : std::min(usable_cpus / 4, MaxDefaultWorkers);
}

Pool::Pool(u32 count) {
    // The open group must exist before anything is queued, since QueueJobs and RunAfterQueued use
    // groups.back() without a test for empty.
    groups.emplace_back();
    workers.reserve(count);
    for (u32 index = 0; index < count; ++index) {
        workers.emplace_back([this, index] { WorkerLoop(index); });
    }
    worker_count.store(count, std::memory_order_release);
}

Pool::~Pool() {
    Shutdown();
    // Without this the destroying thread would later flush its leftover items into a pool that is
    // gone. The state of other threads cannot be reached from here.
    if (thread_state.owner == this) {
        thread_state.owner = nullptr;
        thread_state.batch.clear();
        thread_state.batch_bytes = 0;
    }
}

void Pool::Shutdown() {
    {
        std::scoped_lock lock{mutex};
        // Set under the lock that a worker holds from its test of the flag until it waits.
        // Otherwise the notification could fall between the two, the worker would sleep on and the
        // join would never return.
        stop = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    worker_count.store(0, std::memory_order_release);
    // Swapping into locals lets the destructors of the captured state run after the lock is
    // released, so they may take time or call the pool. A second call finds no joinable worker and
    // is harmless.
    std::deque<QueuedJob> dropped_jobs;
    std::deque<Group> dropped_groups;
    {
        std::scoped_lock lock{mutex};
        dropped_jobs.swap(queue);
        dropped_groups.swap(groups);
        groups.emplace_back();
        retired_groups = 0;
        outstanding = 0;
        published.reset();
    }
    // Destroyed unrun, outside the lock.
}

bool Pool::OnWorkerThread() const {
    return thread_state.worker || thread_state.in_job;
}

bool Pool::QueueJobs(std::span<Job> jobs) {
    for (const Job& job : jobs) {
        ASSERT_MSG(static_cast<bool>(job), "empty job submitted to the copy pool");
    }
    if (!HasWorkers() || (LiveMask() & PoolBypassBit) != 0) {
        return false;
    }
    {
        std::scoped_lock lock{mutex};
        if (stop) {
            return false; // shut down meanwhile
        }
        // Groups are numbered from the start, because retiring one shifts the deque. With 5
        // retired and 3 present the open group is 7; once two more are retired, RunQueuedJob finds
        // it at index 7 - 7 = 0.
        const u64 group = retired_groups + groups.size() - 1;
        groups.back().pending += jobs.size();
        outstanding += jobs.size();
        for (Job& job : jobs) {
            queue.push_back(QueuedJob{std::move(job), group});
        }
    }
    if (jobs.size() == 1) {
        wake.notify_one();
    } else {
        wake.notify_all();
    }
    return true;
}

void Pool::Submit(Job job) {
    // QueueJobs moves the job out only when it returns true, so after false it is still whole and
    // can be called here.
    if (!QueueJobs(std::span<Job>{&job, 1})) {
        job();
    }
}

void Pool::SubmitAll(std::vector<Job> jobs) {
    if (jobs.empty() || QueueJobs(jobs)) {
        return;
    }
    for (Job& job : jobs) {
        job();
    }
}

// The queue must not be empty. Workers and threads in Drain both come through here, so either may
// end up running completions.
void Pool::RunQueuedJob(std::unique_lock<std::mutex>& lock) {
    QueuedJob entry = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    {
        InJobScope in_job;
        CallbackScope callback;
        entry.job();
        // Destroys the callable before the job is counted as finished, so its captures are already
        // released when a continuation runs or Drain returns.
        entry.job = Job{};
    }
    lock.lock();
    if (stop) {
        return; // Shutdown drops the groups and counts
    }
    groups[entry.group - retired_groups].pending -= 1;
    outstanding -= 1;
    // One thread at a time retires groups, which keeps the continuations in order. A thread that
    // finds the flag set leaves its finished group to the one already retiring.
    if (!completing) {
        completing = true;
        RetireGroups(lock);
        completing = false;
    }
}

void Pool::RetireGroups(std::unique_lock<std::mutex>& lock) {
    // The open (last) group is never retired. Waiters run in the order they were queued, one
    // batch at a time, without the lock; others finishing jobs meanwhile only count, and the
    // next pass here picks their groups up.
    for (;;) {
        std::vector<Common::UniqueFunction<void>> ready;
        // Stops at the first unfinished group, even when later ones are done: if group 0 still has
        // a job and group 1 has none, the waiters of group 1 stay until group 0 ends.
        while (groups.size() > 1 && groups.front().pending == 0) {
            for (auto& waiter : groups.front().waiters) {
                ready.push_back(std::move(waiter));
            }
            groups.pop_front();
            retired_groups += 1;
        }
        // This test and the caller's reset of the flag happen under one unbroken hold of the lock,
        // so a group finished by another thread is either seen here or retired by that thread.
        if (ready.empty()) {
            return;
        }
        lock.unlock();
        {
            CallbackScope callback;
            for (auto& waiter : ready) {
                waiter();
            }
            ready.clear();
        }
        lock.lock();
    }
}

void Pool::RunIndices(ParallelJob& job) {
    InJobScope in_job;
    for (;;) {
        // Each index is handed out once. With a count of 3 and two threads, 0, 1 and 2 are run,
        // and the draws of 3 and 4 end the loops. The body is touched only after a valid draw,
        // while the caller still waits for that index, so a late worker never uses a body that is
        // gone.
        const u64 index = job.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= job.count) {
            break;
        }
        (*job.body)(index);
        // Pairs with the acquire in ParallelFor, so the caller sees what the body wrote.
        job.done.fetch_add(1, std::memory_order_release);
    }
}

void Pool::WorkerLoop(u32 index) {
    thread_state.worker = true;
    Common::SetCurrentThreadName(fmt::format("zq:Copy{}", index).c_str());
    u64 served_generation = 0;
    std::unique_lock lock{mutex};
    while (!stop) {
        if (!queue.empty()) {
            RunQueuedJob(lock);
            continue;
        }
        // The generation keeps a worker from taking the same job again and spinning on it, since
        // the job stays published until its caller has seen all indices finish.
        if (published != nullptr && job_generation != served_generation) {
            served_generation = job_generation;
            // Shared ownership keeps the counters alive for a worker that draws its last index
            // after the caller has returned.
            std::shared_ptr<ParallelJob> job = published;
            lock.unlock();
            RunIndices(*job);
            job.reset();
            lock.lock();
            continue;
        }
        wake.wait(lock);
    }
}

void Pool::ParallelFor(u64 count, const std::function<void(u64)>& body) {
    if (count == 0) {
        return;
    }
    auto job = std::make_shared<ParallelJob>();
    job->body = &body;
    job->count = count;
    const bool share = HasWorkers();
    if (share) {
        {
            // A job published earlier is replaced; its own caller finishes it.
            std::scoped_lock lock{mutex};
            published = job;
            job_generation += 1;
        }
        wake.notify_all();
    }
    // The caller takes indices too, so the loop completes even when no worker joins. The wait
    // below is only for indices that other threads have drawn.
    RunIndices(*job);
    while (job->done.load(std::memory_order_acquire) < count) {
        sched_yield();
    }
    if (share) {
        std::scoped_lock lock{mutex};
        // Another thread may have published its own job meanwhile, and that one must stay.
        if (published == job) {
            published.reset();
        }
    }
}

void Pool::FlushBatch() {
    ThreadState& state = thread_state;
    if (state.owner != this || state.batch.empty()) {
        return;
    }
    // The batch is emptied before Submit, which may run the items right here on this thread.
    std::vector<Item> items = std::move(state.batch);
    state.batch = {};
    state.batch.reserve(BatchItemLimit);
    state.batch_bytes = 0;
    Submit(Job{[items = std::move(items)]() mutable { RunItems(items); }});
}

bool Pool::IsIdleLocked() const {
    // No outstanding jobs is not enough: a second group means a continuation still waits, and the
    // flag means some were taken off their group but may still be running.
    return outstanding == 0 && groups.size() == 1 && !completing;
}

void Pool::Drain() {
    ThreadState& state = thread_state;
    ASSERT_MSG(state.callback_depth == 0,
               "ZqCopy::Drain called from inside a copy-pool job or completion, which it would "
               "wait for");
    if (state.owner == this && !state.batch.empty()) {
        std::vector<Item> items = std::move(state.batch);
        state.batch = {};
        state.batch.reserve(BatchItemLimit);
        state.batch_bytes = 0;
        RunItems(items);
    }
    for (;;) {
        std::unique_lock lock{mutex};
        if (IsIdleLocked()) {
            return;
        }
        if (!queue.empty()) {
            RunQueuedJob(lock);
            continue;
        }
        // What remains is running on other threads. The condition variable announces new work and
        // the stop, not finished jobs, so this polls.
        lock.unlock();
        sched_yield();
    }
}

void Pool::RunAfterQueued(Common::UniqueFunction<void> continuation) {
    // Submitted first, so the copies this thread has batched count as queued before the
    // continuation.
    FlushBatch();
    std::unique_lock lock{mutex};
    // More than one group, or a retirement in progress, means earlier continuations may not have
    // finished, and running this one now would overtake them.
    if (groups.size() == 1 && groups.back().pending == 0 && !completing) {
        lock.unlock();
        continuation();
        return;
    }
    // No worker is woken: the continuation runs when its group is retired.
    groups.back().waiters.push_back(std::move(continuation));
    // Closes the group just given the waiter: jobs queued from now on count in the new one and do
    // not delay the continuation.
    groups.emplace_back();
}

void Pool::BatchCopy(const Item& item) {
    ASSERT_MSG(item.copy != nullptr, "copy item without a copy function");
    ThreadState& state = thread_state;
    if (state.owner != this) {
        if (state.owner != nullptr) {
            state.owner->FlushBatch();
        }
        state.owner = this;
        state.batch.reserve(BatchItemLimit);
    }
    state.batch.push_back(item);
    state.batch_bytes += item.size;
    // Tested after the item is added, so a batch can pass the limit: 500 KiB plus a 64 KiB item is
    // handed over as 564 KiB.
    if (state.batch_bytes >= BatchByteLimit || state.batch.size() >= BatchItemLimit) {
        FlushBatch();
    }
}

size_t Pool::ThreadBatchSize() const {
    return thread_state.owner == this ? thread_state.batch.size() : 0;
}

Pool& GetPool() {
    static Pool* const pool = [] {
        // Never freed: threads may still copy while the process exits; Shutdown at exit leaves
        // a pool that runs everything on its callers.
        auto* const created = new Pool(
            WorkerCountFor(std::getenv("ZQ_COPY_THREADS"), Common::GetUsableCpuCount()));
        std::atexit(&ShutdownProcessPool);
        return created;
    }();
    return *pool;
}

bool InJob() {
    return thread_state.in_job;
}

void FlushThreadBatch() {
    if (thread_state.owner != nullptr) {
        thread_state.owner->FlushBatch();
    }
}

void SmallGuestCopy(Pool& pool, HostCopyRecorder* recorder, const Item& item) {
    ASSERT_MSG(item.copy != nullptr, "copy item without a copy function");
    const u64 mask = LiveMask();
    // Asked before the pool is looked at, so the record thread takes the copy even when the pool
    // has no workers.
    if (recorder != nullptr && recorder->RecordsThroughRecordThread() &&
        (mask & (NoDeferredRecordingBit | NoRecordThreadCopyBit)) == 0) {
        recorder->RecordHostCopy(item);
        return;
    }
    if (!pool.HasWorkers() || (mask & PoolBypassBit) != 0) {
        // The copy function takes a mutable item, so it gets a local one and the caller's stays
        // unchanged.
        Item copy = item;
        copy.copy(copy);
        return;
    }
    pool.BatchCopy(item);
}

} // namespace ZqCopy
