#pragma once

// One upload's road on a single timeline, for the benchmarks that send guest bytes to the GPU
// (buffer uploads, texture refreshes): the call that collects pages, takes staging memory, queues
// the host copies and records the GPU copy; the wait for the record thread to have replayed the
// recording; the wait for the host copies (the copy pool drained); the submission; the GPU copy
// as the device's own timestamps place it (lavapipe stamps with the monotonic clock, as
// steady_clock does; top-of-pipe stamps, because lavapipe flushes its rasteriser for any other
// stage, which would add work of its own, while it runs transfers in order on its queue thread);
// and the waiter's return from the master semaphore. The steps are the ones
// Scheduler::Finish takes, called one by one, so the figures add up to one Finish-ended upload.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "common/types.h"
#include "support/median_reporter.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Bench {

/// The steps, in timeline order, with the counter names they are reported under.
inline constexpr std::pair<const char*, const char*> UploadSteps[]{
    {"call_us", "call (collect, staging, queue copies, record)"},
    {"recorder_us", "record thread idle"},
    {"copies_us", "host copies done"},
    {"submit_us", "submit"},
    {"gpu_start_us", "submit to GPU start"},
    {"gpu_copy_us", "GPU copy"},
    {"wake_us", "GPU end to waiter awake"},
};

class StepTimeline {
public:
    explicit StepTimeline(const Vulkan::Instance& instance_) : instance{instance_} {
        VkQueryPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = 2;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateQueryPool(instance.GetDevice(), &info, nullptr,
                                                        &pool);
    }
    ~StepTimeline() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyQueryPool(instance.GetDevice(), pool, nullptr);
    }
    StepTimeline(const StepTimeline&) = delete;
    StepTimeline& operator=(const StepTimeline&) = delete;

    /// Runs `call` (which records its GPU work on `scheduler`) between two device timestamps and
    /// ends it as Finish would, step by step; adds each step's microseconds to the totals.
    template <typename Call>
    void Run(Vulkan::Scheduler& scheduler, Call&& call) {
        scheduler.EndRendering();
        scheduler.Record([pool = pool](vk::CommandBuffer cmdbuf) {
            auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
            d.vkCmdResetQueryPool(cmdbuf, pool, 0, 2);
            d.vkCmdWriteTimestamp2(cmdbuf, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, pool, 0);
        });
        const u64 t0 = Now();
        call();
        const u64 t1 = Now();
        scheduler.EndRendering();
        scheduler.Record([pool = pool](vk::CommandBuffer cmdbuf) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdWriteTimestamp2(
                cmdbuf, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, pool, 1);
        });
        scheduler.WaitRecorderIdle();
        const u64 t2 = Now();
        scheduler.WaitHostCopies();
        const u64 t3 = Now();
        const u64 tick = scheduler.CurrentTick();
        Vulkan::SubmitInfo info{};
        scheduler.SubmitExecution(info);
        const u64 t4 = Now();
        scheduler.GetMasterSemaphore().Wait(tick);
        const u64 t5 = Now();
        u64 stamps[2]{};
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetQueryPoolResults(
            instance.GetDevice(), pool, 0, 2, sizeof(stamps), stamps, sizeof(u64),
            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        // The GPU starts after the submission began (t3) and ends before the waiter wakes.
        const u64 gpu_start = std::clamp(stamps[0], t3, t5);
        const u64 gpu_end = std::clamp(stamps[1], gpu_start, t5);
        totals[0] += t1 - t0;
        totals[1] += t2 - t1;
        totals[2] += t3 - t2;
        totals[3] += t4 - t3;
        totals[4] += gpu_start - t3;
        totals[5] += gpu_end - gpu_start;
        totals[6] += t5 - gpu_end;
    }

    /// Publishes the averages per iteration as the benchmark's counters, in microseconds.
    void Publish(benchmark::State& state) const {
        for (std::size_t i = 0; i < std::size(UploadSteps); ++i) {
            state.counters[UploadSteps[i].first] =
                benchmark::Counter(static_cast<double>(totals[i]) / 1000.0,
                                   benchmark::Counter::kAvgIterations);
        }
    }

private:
    static u64 Now() {
        return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    }

    const Vulkan::Instance& instance;
    VkQueryPool pool = VK_NULL_HANDLE;
    u64 totals[std::size(UploadSteps)]{};
};

/// Prints the median step times of `benchmark` on one line (no ratio: the comparison lines give
/// the verdicts); says so when the benchmark did not run.
inline void PrintUploadSteps(const MedianReporter& reporter, const char* what,
                             const std::string& benchmark) {
    std::printf("%s, steps (median us):", what);
    double sum = 0;
    for (const auto& [counter, label] : UploadSteps) {
        const auto value = reporter.Counter(benchmark, counter);
        if (!value) {
            std::printf(" not run\n");
            return;
        }
        sum += *value;
        std::printf(" %s %.1f;", label, *value);
    }
    std::printf(" sum %.1f\n", sum);
}

} // namespace Bench
