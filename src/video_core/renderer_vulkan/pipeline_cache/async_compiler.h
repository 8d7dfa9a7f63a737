#pragma once

// The pipeline cache's background compilers: Vulkan::AsyncCompiler, a pool of worker threads fed
// from two bounded queues (the priority queue always served first), and Vulkan::AsyncJob, one
// unit of work on it whose result, or the exception it ended with, comes back through a future.
// Also the IR pool sets that background translations allocate from, and the counters that time
// the background work.
//
// Threads: Enqueue, HasRoom and Stop may be called from any thread; they take only the compiler's
// mutex, which no job ever runs under. An AsyncJob belongs to the thread that starts and collects
// it; the worker touches only the packaged task behind its future.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/pools.h"
#include "video_core/renderer_vulkan/pipeline_cache/compile_worker.h"

namespace Vulkan {

class AsyncCompiler {
public:
    using Job = std::function<void()>;
    /// Called first on each worker with its index (names and prioritises the thread).
    using StartFunction = std::function<void(u32)>;

    /// Starts `workers` threads (indices 0 to workers - 1); the queues together hold at most
    /// `queue_limit` jobs (a job a worker has taken out no longer counts).
    AsyncCompiler(u32 workers, u64 queue_limit, StartFunction on_start);
    /// Stop, then whatever is still queued (nothing after Stop) is dropped without running.
    ~AsyncCompiler();

    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    /// Queues `job` (on the priority queue when `priority`). False when the compiler is stopping
    /// or its queues are full; `job` is then left with the caller, untouched.
    bool Enqueue(Job&& job, bool priority);
    /// Whether an Enqueue now would be accepted. The answer may be stale by the time it is used.
    bool HasRoom();
    /// Sets the stop flag, wakes the workers and joins them: every job queued before the stop has
    /// run when it returns, and every later Enqueue is refused. A second call does nothing more.
    void Stop();

    u32 WorkerCount() const { return worker_count; }
    /// Jobs waiting in the two queues together.
    u64 QueuedJobs();
    /// Nanoseconds jobs spent queued since the last call (the frame statistics' reset).
    u64 TakeQueueWaitNs() { return queues.queue_wait_ns.exchange(0); }

private:
    const u64 queue_limit;
    const u32 worker_count;
    CompileQueues queues;
    std::vector<std::thread> workers;
};

/// Names the calling compiler worker `prefix` followed by `index` (the system keeps 15 bytes) and
/// gives it the normal scheduling policy: the start function of the cache's two compilers.
void StartCompilerWorker(const char* prefix, u32 index);

/// The cache's two compilers: the capture compiler (queue limit 8, threads "zq:ShaderCapture")
/// and the shader compiler (queue limit 64, threads "zq:ShaderCompile"), sized from the usable
/// CPUs counted anew for each. Logs the Info line that names both worker counts.
struct ShaderCompilers {
    static constexpr u64 CaptureQueueLimit = 8;
    static constexpr u64 CompileQueueLimit = 64;

    ShaderCompilers();
    /// With chosen worker counts (at least 1 each).
    ShaderCompilers(u32 capture_workers, u32 compile_workers);

    std::unique_ptr<AsyncCompiler> capture;
    std::unique_ptr<AsyncCompiler> compile;
};

/// One unit of work on an AsyncCompiler with a result of type T.
template <typename T>
class AsyncJob {
public:
    /// Queues `work` on `compiler`. False, with nothing queued and the job still not started,
    /// when it was started before or the compiler refuses it.
    template <typename Work>
    bool Start(AsyncCompiler& compiler, Work&& work, bool priority) {
        if (started) {
            return false;
        }
        // What `work` throws is turned into its error text on the worker, so that no exception
        // object is shared between the worker and the collecting thread.
        auto task = std::make_shared<std::packaged_task<Outcome()>>(
            [work = std::forward<Work>(work)]() mutable -> Outcome {
                try {
                    return Outcome{std::in_place_index<0>, work()};
                } catch (const std::exception& e) {
                    return Outcome{std::in_place_index<1>, e.what()};
                } catch (...) {
                    return Outcome{std::in_place_index<1>, "Unknown compiler error"};
                }
            });
        std::future<Outcome> result = task->get_future();
        AsyncCompiler::Job job = [task] { (*task)(); };
        if (!compiler.Enqueue(std::move(job), priority)) {
            return false;
        }
        future = std::move(result);
        started = true;
        return true;
    }

    /// Blocks until the result is ready; returns at once when there is nothing to wait for.
    void Wait() const {
        if (future.valid()) {
            future.wait();
        }
    }
    /// Whether a result is ready to collect. Never blocks.
    bool IsReady() const {
        return future.valid() &&
               future.wait_for(std::chrono::seconds{0}) == std::future_status::ready;
    }
    /// The result, once ready; nothing (and the job unchanged) before. A job that threw gives
    /// nothing, with `Failed()` set and its message (or "Unknown compiler error") as the error.
    std::optional<T> Collect() {
        if (!IsReady()) {
            return std::nullopt;
        }
        try {
            Outcome outcome = future.get();
            if (outcome.index() == 0) {
                return std::move(std::get<0>(outcome));
            }
            error = std::move(std::get<1>(outcome));
        } catch (const std::exception& e) {
            // The job was dropped without running (its compiler went away).
            error = e.what();
        }
        failed = true;
        return std::nullopt;
    }

    bool Started() const { return started; }
    bool Failed() const { return failed; }
    const std::string& Error() const { return error; }
    /// Whether a result is still to be collected (started, not yet collected).
    bool Valid() const { return future.valid(); }
    void SetFailed(std::string text) {
        failed = true;
        error = std::move(text);
    }

private:
    /// The job's result, or the error text of what it threw.
    using Outcome = std::variant<T, std::string>;

    std::future<Outcome> future;
    bool started = false;
    bool failed = false;
    std::string error;
};

/// IR pool sets kept for reuse by background translations.
class PoolSetRecycler {
public:
    static constexpr std::size_t Capacity = 8;

    /// The most recently returned set, or a new one (first chunks of 8,192 instructions and 32
    /// blocks) when none is kept. A reuse is counted in the compiler counters.
    std::unique_ptr<Shader::Pools> Take();
    /// Empties `set` and keeps it while fewer than Capacity sets are kept; frees it otherwise, or
    /// when emptying it fails.
    void Return(std::unique_ptr<Shader::Pools> set) noexcept;
    std::size_t Retained();

private:
    std::mutex mutex;
    std::vector<std::unique_ptr<Shader::Pools>> sets;
};

/// Process-wide counters of the background compilation; the frame statistics read and reset them
/// by exchange.
struct AsyncCompileCounters {
    std::atomic<u64> capture_ns{0};  ///< capture jobs, their whole run ("async: capture")
    std::atomic<u64> worker_ns{0};   ///< compile and graphics-pipeline jobs ("workers")
    std::atomic<u64> snapshot_ns{0}; ///< building compilation records ("snapshots")
    std::atomic<u64> capture_wait_ns{
        0};                          ///< QueueShader waiting for its capture ("GPU capture wait")
    std::atomic<u32> pool_reuses{0}; ///< captures that took a recycled pool set ("reused")
};
AsyncCompileCounters& GetAsyncCompileCounters();

/// Adds the monotonic nanoseconds of its lifetime to `counter` when it ends, also by an exception.
class TimedSection {
public:
    explicit TimedSection(std::atomic<u64>& counter_) : counter{counter_} {}
    ~TimedSection() { counter.fetch_add(CompileClockNs() - start); }
    TimedSection(const TimedSection&) = delete;
    TimedSection& operator=(const TimedSection&) = delete;

private:
    std::atomic<u64>& counter;
    u64 start = CompileClockNs();
};

} // namespace Vulkan
