// The command-processor thread's time for the draws of one 20,000-draw submission with four
// preparation workers, against no workers. The CP-side loop applies every packet and, for each
// draw, takes the prepared slot when it is complete and from the same state, else computes the
// draw itself exactly as a worker would (key refresh, XXH3 of the 344-byte key, stage records and
// resource resolution). The key builder is the tests' deterministic one.

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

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

constexpr u32 kSceneDraws = 10000;

enum class Scene { Identical, PipelineChanging, UserDataChanging };

// The scene's draws, with what changes before each.
std::vector<u32> SceneStream(Scene scene) {
    using Op = AmdGpu::Pm4ItOpcode;
    std::vector<u32> out;
    for (u32 i = 0; i < kSceneDraws; ++i) {
        const u32 which = i % 2;
        if (scene == Scene::PipelineChanging) {
            out.insert(out.end(), {AmdGpu::MakeType3Header(Op::SetShReg, 2),
                                   TestSupport::PsProgramRegister - 0x2C00,
                                   which != 0 ? 0x7000u : 0x8000u});
        } else if (scene == Scene::UserDataChanging) {
            out.insert(out.end(), {AmdGpu::MakeType3Header(Op::SetShReg, 3),
                                   TestSupport::PsUserDataRegister - 0x2C00, which, which});
        }
        out.insert(out.end(), {AmdGpu::MakeType3Header(Op::DrawIndexAuto, 2), 3, 2});
    }
    return out;
}

// CPU seconds of the whole process and of the calling thread.
f64 CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<f64>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<f64>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void ApplyStream(const std::vector<u32>& stream, AmdGpu::RegisterFile& regs, u64& hash) {
    AmdGpu::WalkType3Packets(stream, [&](std::size_t, std::span<const u32> packet) {
        AmdGpu::Liverpool::ApplyStatePacket(regs, packet, hash, nullptr);
    });
}

// The scanner's and the workers' CPU time: everything the process spent but the calling thread,
// which only polls the slots and passes each submission once it is prepared.
void BM_PreparationThreads(benchmark::State& state, Scene scene) {
    TestSupport::ScopedEnv env{"ZQ_PREP_WORKERS", "4"};
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    DrawPreparation preparation{builder, reader};
    const std::vector<u32> stream = SceneStream(scene);
    AmdGpu::RegisterFile regs = TestSupport::StartRegisters();
    u64 hash = 1;
    u64 sequence = 0;
    // An empty first submission starts the preparation: every sequence number is queued.
    auto first = preparation.MakeSubmission({});
    first->sequence = sequence;
    preparation.QueueSubmission(std::move(first));
    preparation.BeginSubmission(sequence, regs, hash);
    preparation.EndSubmission();
    for (auto _ : state) {
        const f64 before = CpuSeconds(RUSAGE_SELF) - CpuSeconds(RUSAGE_THREAD);
        auto submission = std::static_pointer_cast<DrawPreparation::Submission>(
            preparation.MakeSubmission(stream));
        submission->sequence = ++sequence;
        preparation.QueueSubmission(submission);
        const auto prepared = [&] {
            for (u32 k = 0; k < submission->draw_count; ++k) {
                if (submission->slots[k].Status() == Vulkan::PreparedStatus::Pending) {
                    return false;
                }
            }
            return true;
        };
        while (!prepared()) {
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
        state.SetIterationTime(CpuSeconds(RUSAGE_SELF) - CpuSeconds(RUSAGE_THREAD) - before);
        preparation.BeginSubmission(sequence, regs, hash);
        for (u32 k = 0; k < submission->draw_count; ++k) {
            benchmark::DoNotOptimize(preparation.NextPreparedDraw());
        }
        preparation.EndSubmission();
        ApplyStream(stream, regs, hash);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSceneDraws));
}

// The same preparation on one thread: the stream replayed and each draw prepared inline, with
// the memo on, into the slots of one submission.
void BM_InlinePreparation(benchmark::State& state, Scene scene) {
    TestSupport::FakeKeyBuilder builder;
    TestSupport::FakeDescriptorReader reader;
    const std::vector<u32> stream = SceneStream(scene);
    Vulkan::PreparationWorkerState worker;
    *worker.working = TestSupport::StartRegisters();
    std::vector<std::pair<u32, u32>> read{TestSupport::FakeKeyBuilder::ReadRanges.begin(),
                                          TestSupport::FakeKeyBuilder::ReadRanges.end()};
    const Vulkan::RegisterRanges own = Vulkan::PreparationOwnRegisters();
    read.insert(read.end(), own.begin(), own.end());
    Vulkan::MergeRegisterRanges(read);
    const auto slots = std::make_unique<Vulkan::PreparedDraw[]>(kSceneDraws);
    u64 hash = 1;
    for (auto _ : state) {
        const f64 before = CpuSeconds(RUSAGE_THREAD);
        for (u32 k = 0; k < kSceneDraws; ++k) {
            slots[k].status.store(Vulkan::PreparedStatus::Pending, std::memory_order_relaxed);
        }
        worker.memo.Begin(read, false, false);
        u32 k = 0;
        AmdGpu::WalkType3Packets(stream, [&](std::size_t, std::span<const u32> packet) {
            AmdGpu::Liverpool::ApplyStatePacket(*worker.working, packet, hash,
                                                worker.memo.WrittenBlocks());
            if (AmdGpu::IsDirectDraw(AmdGpu::Pm4Type3Header{packet[0]}.Opcode())) {
                Vulkan::PrepareDraw(worker, slots[k++], hash, builder, reader, false);
            }
        });
        worker.memo.End();
        worker.arena.TakeBlocks();
        state.SetIterationTime(CpuSeconds(RUSAGE_THREAD) - before);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSceneDraws));
}

constexpr std::array<std::pair<const char*, Scene>, 3> kScenes{{
    {"identical", Scene::Identical},
    {"pipeline_changing", Scene::PipelineChanging},
    {"user_data_changing", Scene::UserDataChanging},
}};

#define SCENE_BENCHMARKS(name, scene)                                                              \
    BENCHMARK_CAPTURE(BM_PreparationThreads, name, scene)                                          \
        ->Unit(benchmark::kMicrosecond)                                                            \
        ->UseManualTime()                                                                          \
        ->Iterations(20)                                                                           \
        ->Repetitions(kRepetitions)                                                                \
        ->ReportAggregatesOnly(true);                                                              \
    BENCHMARK_CAPTURE(BM_InlinePreparation, name, scene)                                           \
        ->Unit(benchmark::kMicrosecond)                                                            \
        ->UseManualTime()                                                                          \
        ->Iterations(20)                                                                           \
        ->Repetitions(kRepetitions)                                                                \
        ->ReportAggregatesOnly(true)

SCENE_BENCHMARKS(identical, Scene::Identical);
SCENE_BENCHMARKS(pipeline_changing, Scene::PipelineChanging);
SCENE_BENCHMARKS(user_data_changing, Scene::UserDataChanging);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "CP time for 20,000 draws, 4 workers against none",
                             "BM_CpWithFourWorkers", "BM_CpWithoutWorkers", 0);
        Bench::PrintTimePair(reporter,
                             "submitting thread per 20,000-draw submission, pooled slots against "
                             "fresh ones",
                             "BM_SubmissionPooledSlots", "BM_SubmissionFreshSlots", 0.5);
        // All of the preparation's threads per submission, against the same work done inline on
        // one thread (the hand-offs, the chunk rebuilds and the sleeps and wakes are the rest).
        for (const auto& [name, scene] : kScenes) {
            const std::string what = std::string{"scanner and workers' CPU time, 10,000 draws, "} +
                                     name + ", against one thread preparing them inline";
            const std::string ours = std::string{"BM_PreparationThreads/"} + name;
            const std::string inline_name = std::string{"BM_InlinePreparation/"} + name;
            Bench::PrintTimePair(reporter, what.c_str(), ours.c_str(), inline_name.c_str(), 2);
        }
    });
}
