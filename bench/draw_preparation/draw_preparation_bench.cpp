// The command-processor thread's time for the draws of one 20,000-draw submission with four
// preparation workers, against no workers. The CP-side loop applies every packet and, for each
// draw, takes the prepared slot when it is complete and from the same state, else computes the
// draw itself exactly as a worker would (key refresh, XXH3 of the 344-byte key, stage records and
// resource resolution). The key builder is the tests' deterministic one.

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"
#include "support/scoped_env.h"

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/packet_walk.h"
#include "video_core/renderer_vulkan/draw_preparation/draw_preparation.h"
#include "video_core/renderer_vulkan/draw_preparation/preparation_fakes.h"
#include "video_core/renderer_vulkan/draw_preparation/prepare_draw.h"

namespace {

using Vulkan::DrawPreparation;

constexpr int kRepetitions = 5;
constexpr u32 kDraws = 20000;

// Draws with a few register writes before each, the user data changing every draw.
const std::vector<u32>& Stream() {
    static const std::vector<u32> stream = [] {
        std::vector<u32> out;
        using Op = AmdGpu::Pm4ItOpcode;
        for (u32 i = 0; i < kDraws; ++i) {
            out.push_back(AmdGpu::MakeType3Header(Op::SetShReg, 5));
            out.insert(out.end(), {0x4C, i, 0x00A00000, 0x0003C00F, 0x90D00FAC});
            out.push_back(AmdGpu::MakeType3Header(Op::SetContextReg, 3));
            out.insert(out.end(), {0x100 + (i % 8), i * 3, i * 5});
            out.push_back(AmdGpu::MakeType3Header(Op::DrawIndexAuto, 2));
            out.insert(out.end(), {3, 2});
        }
        return out;
    }();
    return stream;
}

void RunCommandProcessor(benchmark::State& state, const char* workers) {
    TestSupport::ScopedEnv env{"ZQ_PREP_WORKERS", workers};
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    u64 used = 0;
    u64 sequence = 0;
    // One preparation for the run, each iteration a submission after the previous one, as the
    // CP thread would see them; the CP thread's register state continues across them too.
    DrawPreparation preparation{builder, reader};
    Vulkan::PreparationWorkerState cp; // the CP thread's own key building
    cp.working->reg_array[TestSupport::VsProgramRegister] = 0x2000;
    cp.working->reg_array[TestSupport::PsProgramRegister] = 0x1000;
    u64 hash = 1;
    for (auto _ : state) {
        if (preparation.WorkerCount() != 0) {
            auto submission = preparation.MakeSubmission(Stream());
            submission->sequence = sequence;
            preparation.QueueSubmission(std::move(submission));
        }
        const auto start = std::chrono::steady_clock::now();
        preparation.BeginSubmission(sequence, *cp.working, hash);
        Vulkan::PreparedDraw own;
        AmdGpu::WalkType3Packets(Stream(), [&](std::size_t, std::span<const u32> packet) {
            AmdGpu::Liverpool::ApplyStatePacket(*cp.working, packet, hash, nullptr);
            if (!AmdGpu::IsDirectDraw(AmdGpu::Pm4Type3Header{packet[0]}.Opcode())) {
                return;
            }
            const Vulkan::PreparedDraw* slot = preparation.NextPreparedDraw();
            if (slot && slot->Status() == Vulkan::PreparedStatus::Prepared &&
                slot->state_hash == hash) {
                ++used;
                benchmark::DoNotOptimize(slot->key_hash);
                return;
            }
            own.status.store(Vulkan::PreparedStatus::Pending, std::memory_order_relaxed);
            Vulkan::PrepareDraw(cp, own, hash, builder, reader, false);
            cp.arena.TakeBlocks();
            benchmark::DoNotOptimize(own.key_hash);
        });
        preparation.EndSubmission();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++sequence;
    }
    state.counters["prepared used"] =
        benchmark::Counter(static_cast<double>(used), benchmark::Counter::kAvgIterations);
}

void BM_CpWithFourWorkers(benchmark::State& state) {
    RunCommandProcessor(state, "4");
}
BENCHMARK(BM_CpWithFourWorkers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_CpWithoutWorkers(benchmark::State& state) {
    RunCommandProcessor(state, "0");
}
BENCHMARK(BM_CpWithoutWorkers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The submitting thread's part of a submission: MakeSubmission (the command buffer's copy and
// walk, and the prepared-draw slots, from the preparation's pool) and dropping it, against the
// same copy and walk with a fresh value-initialised slot array, which is what each submission
// cost before the slots were pooled.
void BM_SubmissionPooledSlots(benchmark::State& state) {
    TestSupport::ScopedEnv env{"ZQ_PREP_WORKERS", "1"};
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    DrawPreparation preparation{builder, reader};
    for (auto _ : state) {
        auto submission = preparation.MakeSubmission(Stream());
        benchmark::DoNotOptimize(submission.get());
    }
}
BENCHMARK(BM_SubmissionPooledSlots)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_SubmissionFreshSlots(benchmark::State& state) {
    for (auto _ : state) {
        auto submission = std::make_shared<DrawPreparation::Submission>();
        submission->Assign(Stream());
        submission->slots = std::make_unique<Vulkan::PreparedDraw[]>(submission->draw_count);
        benchmark::DoNotOptimize(submission.get());
    }
}
BENCHMARK(BM_SubmissionFreshSlots)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Bench::PrintTimePair(reporter, "CP time for 20,000 draws, 4 workers against none",
                         "BM_CpWithFourWorkers", "BM_CpWithoutWorkers", 0);
    Bench::PrintTimePair(reporter,
                         "submitting thread per 20,000-draw submission, pooled slots against "
                         "fresh ones",
                         "BM_SubmissionPooledSlots", "BM_SubmissionFreshSlots", 0.5);
    benchmark::Shutdown();
    return 0;
}
