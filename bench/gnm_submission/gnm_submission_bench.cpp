// The graphics driver's submission path against the command processor's own entry: 10,000
// one-DCB submissions through sceGnmSubmitCommandBuffers (checks, the submission mutex, the gate
// and the hand-over) beside the same 10,000 CopyCmdBuffers calls made directly. The CP thread
// parses the buffers while the timing is paused, so both figures are the submitting thread's.

#include <array>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/libraries/gnmdriver/submission.h"
#include "support/median_reporter.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

constexpr u32 Submissions = 10000;
// A four-dword NOP.
alignas(16) u32 dcb_words[4] = {0xC0021000, 0, 0, 0};

void Drain(const AmdGpu::Liverpool& gpu) {
    while (gpu.pending_submissions.load() != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds{50});
    }
}

void BM_DriverSubmit(benchmark::State& state) {
    AmdGpu::Liverpool gpu;
    Libraries::GnmDriver::AttachCommandProcessor(gpu);
    u32* dcb[1] = {dcb_words};
    const u32 sizes[1] = {sizeof(dcb_words)};
    for (auto _ : state) {
        for (u32 i = 0; i < Submissions; ++i) {
            benchmark::DoNotOptimize(
                Libraries::GnmDriver::sceGnmSubmitCommandBuffers(1, dcb, sizes, nullptr, nullptr));
        }
        state.PauseTiming();
        Drain(gpu);
        state.ResumeTiming();
    }
}

void BM_DirectCopy(benchmark::State& state) {
    AmdGpu::Liverpool gpu;
    for (auto _ : state) {
        for (u32 i = 0; i < Submissions; ++i) {
            gpu.CopyCmdBuffers(reinterpret_cast<VAddr>(dcb_words), 4, 0, 0);
        }
        state.PauseTiming();
        Drain(gpu);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_DriverSubmit)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectCopy)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "10,000 one-DCB submissions", "BM_DriverSubmit",
                             "BM_DirectCopy", 1.5);
    });
}
