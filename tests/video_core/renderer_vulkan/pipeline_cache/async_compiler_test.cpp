// The background compilers on their own: the queue bound (running jobs do not count), the
// priority queue overtaking queued normal jobs, Stop running what was queued and refusing the
// rest, AsyncJob's start, wait and collect with the errors it turns exceptions into, the thread
// names and worker counts the cache's compilers get, and the IR pool-set recycler.

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/thread.h"
#include "job_gate.h"
#include "support/hang_guard.h"
#include "support/thread_names.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_profile.h"

namespace {

using Vulkan::AsyncCompiler;
using Vulkan::AsyncJob;

using HeldJob = PipelineCacheTest::JobGate;

/// Keeps the order in which jobs ran.
struct RunOrder {
    // Jobs append from worker threads, so the lock covers each push. The test reads ran without
    // it, which is sound only once Stop has waited for the workers.
    std::mutex mutex;
    std::vector<std::string> ran;
    // The returned job copies the name but keeps a pointer to this object, so the RunOrder must
    // outlive every job made from it.
    AsyncCompiler::Job Job(std::string name) {
        return [this, name] {
            std::scoped_lock lock{mutex};
            ran.push_back(name);
        };
    }
};

TEST(AsyncCompilerTest, TheBoundCountsQueuedJobsOnly) {
    // With a single worker, one held job is enough to freeze the queue, which makes the counts
    // below exact.
    AsyncCompiler compiler{1, 64, {}};
    HeldJob first;
    HeldJob second;
    ASSERT_TRUE(compiler.Enqueue(first.Job(), false));
    ASSERT_TRUE(first.WaitEntered()); // taken out: it no longer counts
    // As the first priority job, this is the next one the worker takes, ahead of all the filler
    // jobs.
    ASSERT_TRUE(compiler.Enqueue(second.Job(), true));
    std::atomic<u32> ran{0};
    // The fillers go to both queues, 32 priority (even i) and 31 normal. With the second gate's
    // job that makes 1 + 63 = 64, so the bound applies to the two queues together.
    for (int i = 0; i < 63; ++i) {
        ASSERT_TRUE(compiler.Enqueue([&ran] { ran.fetch_add(1); }, i % 2 == 0)) << i;
    }
    EXPECT_EQ(compiler.QueuedJobs(), 64u);
    EXPECT_FALSE(compiler.HasRoom());
    // Adding 100 instead of 1 lets the final sum show whether this job ran, and how often.
    AsyncCompiler::Job refused = [&ran] { ran.fetch_add(100); };
    // std::move is only a cast. The job must still be callable after the refusal, because the same
    // object is queued again below.
    EXPECT_FALSE(compiler.Enqueue(std::move(refused), false));
    ASSERT_TRUE(static_cast<bool>(refused)) << "a refused job stays with the caller";

    first.Open();
    ASSERT_TRUE(second.WaitEntered()); // the worker took the priority job out: room for one more
    EXPECT_TRUE(compiler.HasRoom());
    EXPECT_TRUE(compiler.Enqueue(std::move(refused), false));
    EXPECT_FALSE(compiler.HasRoom());
    // Both gates have to be open before Stop, which waits for the worker and would otherwise never
    // return.
    second.Open();
    compiler.Stop();
    // 63 fillers add 1 each and the once refused job adds 100. A run at the refusal as well would
    // give 263.
    EXPECT_EQ(ran.load(), 163u);
}

TEST(AsyncCompilerTest, PriorityJobsOvertakeQueuedNormalJobsAndEachQueueKeepsItsOrder) {
    AsyncCompiler compiler{1, 64, {}};
    HeldJob hold;
    RunOrder order;
    // Holding the only worker gets all five named jobs queued before the first is picked, so the
    // order depends on the queues and not on timing.
    ASSERT_TRUE(compiler.Enqueue(hold.Job(), false));
    ASSERT_TRUE(hold.WaitEntered());
    for (const char* name : {"n1", "n2", "n3"}) {
        ASSERT_TRUE(compiler.Enqueue(order.Job(name), false));
    }
    for (const char* name : {"p1", "p2"}) {
        ASSERT_TRUE(compiler.Enqueue(order.Job(name), true));
    }
    hold.Open();
    compiler.Stop();
    EXPECT_EQ(order.ran, (std::vector<std::string>{"p1", "p2", "n1", "n2", "n3"}));
}

TEST(AsyncCompilerTest, StopRunsEveryQueuedJobThenRefusesNewOnes) {
    // Room for far more than is queued, so a refusal below can only come from the stop flag.
    AsyncCompiler compiler{2, 64, {}};
    HeldJob hold_a;
    HeldJob hold_b;
    // One gate for each of the two workers, so that none is free to start the counting jobs.
    ASSERT_TRUE(compiler.Enqueue(hold_a.Job(), false));
    ASSERT_TRUE(compiler.Enqueue(hold_b.Job(), false));
    ASSERT_TRUE(hold_a.WaitEntered());
    ASSERT_TRUE(hold_b.WaitEntered());
    std::atomic<u32> ran{0};
    for (int i = 0; i < 8; ++i) {
        // Only i == 3 goes to the priority queue, so the stop has to drain both queues to reach 8.
        ASSERT_TRUE(compiler.Enqueue([&ran] { ran.fetch_add(1); }, i == 3));
    }
    // Stop blocks until the gates open, so it runs on its own thread while this one looks at the
    // stopping compiler.
    std::thread stopper{[&compiler] { compiler.Stop(); }};
    // The stop flag is set before Stop waits for the workers, which the gates still hold.
    const auto start = std::chrono::steady_clock::now();
    bool stopping = false;
    while (!(stopping = !compiler.HasRoom()) &&
           TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start)) {
        std::this_thread::yield();
    }
    // An early return between here and the join would destroy a joinable thread and terminate the
    // process, so these checks do not end the test.
    EXPECT_TRUE(stopping) << "the stop flag was never set";
    EXPECT_EQ(compiler.QueuedJobs(), 8u) << "nothing ran while the workers were held";
    EXPECT_FALSE(compiler.Enqueue([&ran] { ran.fetch_add(1000); }, false));
    EXPECT_FALSE(compiler.Enqueue([&ran] { ran.fetch_add(1000); }, true));
    hold_a.Open();
    hold_b.Open();
    stopper.join();
    EXPECT_EQ(ran.load(), 8u) << "every job queued before the stop ran, none after";
    EXPECT_EQ(compiler.QueuedJobs(), 0u);
    compiler.Stop(); // a second stop finds nothing to join
}

TEST(AsyncCompilerTest, JobsStartOnceAndCollectTheirResultOrError) {
    AsyncCompiler compiler{1, 8, {}};
    {
        AsyncJob<int> job;
        job.Wait(); // nothing to wait for
        EXPECT_FALSE(job.IsReady());
        EXPECT_FALSE(job.Collect());
        HeldJob hold;
        // The only worker is kept busy so that the job started next stays queued and unfinished.
        ASSERT_TRUE(compiler.Enqueue(hold.Job(), false));
        ASSERT_TRUE(hold.WaitEntered());
        ASSERT_TRUE(job.Start(
            compiler, [] { return 7; }, false));
        EXPECT_FALSE(job.Start(
            compiler, [] { return 8; }, false));
        EXPECT_EQ(compiler.QueuedJobs(), 1u) << "the second start queued nothing";
        EXPECT_FALSE(job.IsReady());
        EXPECT_FALSE(job.Collect()) << "nothing before the result is ready";
        EXPECT_TRUE(job.Valid());
        hold.Open();
        job.Wait();
        EXPECT_TRUE(job.IsReady());
        EXPECT_EQ(job.Collect(), 7);
        EXPECT_FALSE(job.Valid());
        EXPECT_FALSE(job.Failed());
        EXPECT_FALSE(job.Collect()) << "collected once";
    }
    struct Case {
        const char* name;
        int (*work)();
        const char* error;
    };
    const Case cases[] = {
        {"std::exception", []() -> int { throw std::runtime_error{"no translation"}; },
         "no translation"},
        {"throw 42", []() -> int { throw 42; }, "Unknown compiler error"},
    };
    // The cases share one worker, so the second also shows that the thread survived the first
    // exception. The error is read after Collect, which returns nothing for a failed job.
    for (const Case& c : cases) {
        AsyncJob<int> job;
        ASSERT_TRUE(job.Start(compiler, c.work, true)) << c.name;
        job.Wait();
        EXPECT_FALSE(job.Collect()) << c.name;
        EXPECT_TRUE(job.Failed()) << c.name;
        EXPECT_EQ(job.Error(), c.error) << c.name;
        EXPECT_FALSE(job.Valid()) << c.name;
    }
    compiler.Stop();
    AsyncJob<int> refused;
    EXPECT_FALSE(refused.Start(
        compiler, [] { return 1; }, false));
    EXPECT_FALSE(refused.Started());
    EXPECT_FALSE(refused.Valid());
}

/// In a fresh process pinned to the first `cpus` CPUs it may use: starts the cache's compilers,
/// waits until every worker has named itself and prints the thread counts seen.
void PinnedCompilers(u32 cpus) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    u32 taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    }
    // Threads inherit the affinity mask of their creator, so the pinning comes before the
    // compilers start. Exit codes 3 and 4 tell a failed pinning from a timeout.
    if (sched_setaffinity(0, sizeof(pinned), &pinned) != 0) {
        std::_Exit(3);
    }
    setenv("ZQ_GPU_LOG", "info", 1);
    Vulkan::ShaderCompilers compilers;
    const int capture = static_cast<int>(Vulkan::CaptureWorkerCount(cpus));
    const int compile = static_cast<int>(Vulkan::CompileWorkerCount(cpus));
    const auto start = std::chrono::steady_clock::now();
    // Workers name themselves after they start, hence the polling. Linux keeps 15 characters of a
    // thread name, which is why both names are cut short.
    while (TestSupport::CountThreadsNamed("zq:ShaderCaptur") != capture ||
           TestSupport::CountThreadsNamed("zq:ShaderCompil") != compile) {
        if (std::chrono::steady_clock::now() - start > TestSupport::kHangGuard) {
            std::_Exit(4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    // Death tests match their pattern against stderr, so the counts are printed there.
    std::fprintf(stderr, "threads: %d zq:ShaderCaptur, %d zq:ShaderCompil\n", capture, compile);
    // std::exit does not destroy local objects, so the workers are stopped by hand first.
    compilers.capture->Stop();
    compilers.compile->Stop();
    std::exit(0);
}

TEST(AsyncCompilerDeathTest, CompilersNameTheirWorkersAndLogTheCountsOfTheUsableCpus) {
    TestSupport::FreshProcess fresh;
    // As many as this process may run on.
    const u32 available = Common::GetUsableCpuCount();
    for (const u32 cpus : {1u, 2u, 4u}) {
        if (cpus > available) {
            continue;
        }
        // The expected counts come from the same functions the child uses. The test checks that
        // log and threads agree with them, not the numbers themselves.
        const std::string capture = std::to_string(Vulkan::CaptureWorkerCount(cpus));
        const std::string compile = std::to_string(Vulkan::CompileWorkerCount(cpus));
        EXPECT_EXIT(PinnedCompilers(cpus), testing::ExitedWithCode(0),
                    "zq: async graphics compilation ready \\(" + capture + " capture, " + compile +
                        " compile workers\\)(.|\n)*threads: " + capture + " zq:ShaderCaptur, " +
                        compile + " zq:ShaderCompil")
            << cpus << " CPUs";
    }
}

TEST(AsyncCompilerTest, ThePoolSetRecyclerKeepsEightSetsAndCountsReuses) {
    Vulkan::PoolSetRecycler recycler;
    // The counter is shared by the whole process, so only its change since this point is compared.
    std::atomic<u32>& reuses = Vulkan::GetAsyncCompileCounters().pool_reuses;
    const u32 before = reuses.load();
    std::vector<std::unique_ptr<Shader::Pools>> sets;
    for (int i = 0; i < 10; ++i) {
        sets.push_back(recycler.Take());
    }
    EXPECT_EQ(reuses.load(), before) << "new sets are no reuse";
    // Remembered before the loop moves the sets away. Sets 0 to 7 fill the recycler and the last
    // two are not kept, so index 7 ends up at the back.
    Shader::Pools* const last_kept = sets[7].get();
    for (auto& set : sets) {
        recycler.Return(std::move(set));
    }
    EXPECT_EQ(recycler.Retained(), Vulkan::PoolSetRecycler::Capacity);
    const std::unique_ptr<Shader::Pools> again = recycler.Take();
    EXPECT_EQ(again.get(), last_kept) << "taken from the back";
    EXPECT_EQ(reuses.load(), before + 1);
    EXPECT_EQ(recycler.Retained(), Vulkan::PoolSetRecycler::Capacity - 1);
}

} // namespace
