/*
 * Runs background shader jobs on fixed sets of worker threads and recycles the IR pools that
 * translations allocate from. A job passes through Enqueue into one of two queues guarded by a
 * single mutex, where the worker loop picks it up, until Stop raises the flag and joins the
 * threads. ShaderCompilers sets up two such compilers, one for capture and one for compilation,
 * each with its own queues and limit.
 */
#include "video_core/renderer_vulkan/pipeline_cache/async_compiler.h"

#include <sched.h>

#include <string>

#include "common/logging/log.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_profile.h"

namespace Vulkan {

AsyncCompiler::AsyncCompiler(u32 workers_, u64 queue_limit_, StartFunction on_start)
    : queue_limit{queue_limit_}, worker_count{workers_} {
    workers.reserve(worker_count);
    for (u32 i = 0; i < worker_count; ++i) {
        workers.emplace_back([this, i, on_start] { RunCompileWorker(queues, i, on_start); });
    }
}

AsyncCompiler::~AsyncCompiler() {
    Stop();
}

bool AsyncCompiler::Enqueue(Job&& job, bool priority) {
    {
        std::scoped_lock lock{queues.mutex};
        // Both queues share the limit: at 8, five normal and three priority jobs cause the next
        // one to be refused. The test comes before the move, so a refused job stays intact with
        // the caller.
        if (queues.stop || queues.normal.size() + queues.priority.size() >= queue_limit) {
            return false;
        }
        (priority ? queues.priority : queues.normal)
            .push_back(CompileJob{std::move(job), CompileClockNs()});
    }
    queues.condition.notify_one();
    return true;
}

bool AsyncCompiler::HasRoom() {
    std::scoped_lock lock{queues.mutex};
    return !queues.stop && queues.normal.size() + queues.priority.size() < queue_limit;
}

u64 AsyncCompiler::QueuedJobs() {
    std::scoped_lock lock{queues.mutex};
    return queues.normal.size() + queues.priority.size();
}

void AsyncCompiler::Stop() {
    {
        // The flag changes under the mutex so that a worker about to sleep on the condition cannot
        // miss the wake-up.
        std::scoped_lock lock{queues.mutex};
        queues.stop = true;
    }
    queues.condition.notify_all();
    for (std::thread& worker : workers) {
        // Threads joined by an earlier call are no longer joinable, so the destructor can call
        // Stop again after an explicit one.
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void StartCompilerWorker(const char* prefix, u32 index) {
    const std::string name = std::string{prefix} + std::to_string(index);
    Common::SetCurrentThreadName(name.c_str());
    const int max = sched_get_priority_max(SCHED_OTHER);
    const int min = sched_get_priority_min(SCHED_OTHER);
    sched_param param{};
    // On Linux both bounds are 0 for this policy, so this gives 0 - (0 % 2^30) = 0, the one
    // priority it accepts.
    param.sched_priority =
        max > min ? min + ((max - min) % (1 << 30)) : min - ((min - max) % (1 << 30));
    sched_setscheduler(0, SCHED_OTHER, &param);
}

ShaderCompilers::ShaderCompilers()
    : ShaderCompilers{CaptureWorkerCount(Common::GetUsableCpuCount()),
                      CompileWorkerCount(Common::GetUsableCpuCount())} {
}

ShaderCompilers::ShaderCompilers(u32 capture_workers, u32 compile_workers) {
    capture = std::make_unique<AsyncCompiler>(capture_workers, CaptureQueueLimit, [](u32 index) {
        StartCompilerWorker("zq:ShaderCapture", index);
    });
    compile = std::make_unique<AsyncCompiler>(compile_workers, CompileQueueLimit, [](u32 index) {
        StartCompilerWorker("zq:ShaderCompile", index);
    });
    LOG_INFO(Render_Vulkan, "zq: async graphics compilation ready ({} capture, {} compile workers)",
             capture_workers, compile_workers);
}

std::unique_ptr<Shader::Pools> PoolSetRecycler::Take() {
    std::scoped_lock lock{mutex};
    if (sets.empty()) {
        return std::make_unique<Shader::Pools>();
    }
    std::unique_ptr<Shader::Pools> set = std::move(sets.back());
    sets.pop_back();
    GetAsyncCompileCounters().pool_reuses.fetch_add(1);
    return set;
}

void PoolSetRecycler::Return(std::unique_ptr<Shader::Pools> set) noexcept {
    if (!set) {
        return;
    }
    try {
        // Emptying happens before the lock is taken, so other threads are not held up by it. With
        // 8 sets kept, a ninth is not moved into the list and is freed with the parameter.
        set->ReleaseContents();
        std::scoped_lock lock{mutex};
        if (sets.size() < Capacity) {
            sets.push_back(std::move(set));
        }
    } catch (...) {
        // Freed below with whatever it still holds.
    }
}

std::size_t PoolSetRecycler::Retained() {
    std::scoped_lock lock{mutex};
    return sets.size();
}

AsyncCompileCounters& GetAsyncCompileCounters() {
    static AsyncCompileCounters counters;
    return counters;
}

} // namespace Vulkan
