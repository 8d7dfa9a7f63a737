#pragma once

// The warm-up tests' fixture on the machine's Vulkan device with the real recompiler: guest memory
// in the placement window with a compute shader whose output stride picks its permutation, a
// fresh cache title, caches that build on the calling thread, a first run that leaves the records
// of both permutations, and the runs of both warm-ups with their output captured. Test tree only.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "lookup_test_support.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/hang_guard.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/cache_storage/storage_fixture.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/background_warm_up.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/compile_worker.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/warmup_pool.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace WarmUpTesting {

namespace fs = std::filesystem;
using Storage::BlobType;

inline constexpr u64 WindowSize = 0x10000000;
inline constexpr u64 Mapped = 0x20000;
inline constexpr u64 ShaderHash = 0xC0DE'0000'0000'0046ull;

// out[i] = in[i] + 5 over one wave, the V#s in user data 0-3 (input) and 4-7 (output).
inline constexpr const char* AddFive = R"(
s_mov_b32 vcc_hi, 0x1234
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v3, vcc, 5, v2
buffer_store_dword v3, v1, s[4:7], 0 offen
s_endpgm
)";

inline u64 Key(u64 permutation) {
    return Vulkan::PermutationNameKey(ShaderHash, permutation);
}

class WarmUpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LookupTest::SetUpGuestSuite(WindowSize, window_);
        StorageTest::SetTitle(StorageTest::FreshTitle());
        unsetenv("ZQ_PIPELINE_CACHE");
        ASSERT_TRUE(Storage::CacheStorage::Instance().Open());
    }

    void SetUp() override {
        unsetenv("ZQ_PARALLEL_WARMUP");
        LookupTest::MapGuest(window_, Mapped);
        scheduler = std::make_unique<Vulkan::Scheduler>(SchedulerTest::SharedInstance(), false);
        const std::vector<u32> code = Shader::RecompilerTest::AssembleGcn(AddFive);
        LookupTest::PlaceShader(reinterpret_cast<u32*>(window_ + 0x1000), code, ShaderHash);
        cs[Vulkan::ComputeReg::PgmLo] = static_cast<u32>((window_ + 0x1000) >> 8);
        cs[Vulkan::ComputeReg::PgmLo + 1] = static_cast<u32>((window_ + 0x1000) >> 40);
        cs[Vulkan::ComputeReg::NumThreadX] = 64;
        cs[Vulkan::ComputeReg::NumThreadX + 1] = 1;
        cs[Vulkan::ComputeReg::NumThreadX + 2] = 1;
        cs[Vulkan::ComputeReg::PgmRsrc1] = 1;
        cs[Vulkan::ComputeReg::PgmRsrc2] = 8u << 1;
        SetOutputStride(0);
        Storage::CacheStorage::Instance().Clear();
    }

    void TearDown() override {
        scheduler.reset();
        Core::MemoryManager::Instance().ResetForTests();
        unsetenv("ZQ_PARALLEL_WARMUP");
    }

    /// The output V#'s stride picks the permutation: 0 and 4 give permutations 0 and 1.
    void SetOutputStride(u32 stride) {
        const std::array<u32, 4> in{0, 0, 0x10000, 4u << 15};
        const std::array<u32, 4> out{0, stride << 16, 0x10000, 4u << 15};
        std::copy(in.begin(), in.end(), cs.begin() + Vulkan::ComputeReg::UserData0);
        std::copy(out.begin(), out.end(), cs.begin() + Vulkan::ComputeReg::UserData0 + 4);
    }

    std::unique_ptr<Vulkan::PipelineCache> NewCache() {
        return std::make_unique<Vulkan::PipelineCache>(SchedulerTest::SharedInstance(), *scheduler,
                                                       nullptr, 14, nullptr, false);
    }

    static fs::path Blob(BlobType kind, const std::string& name) {
        return Storage::CacheStorage::Instance().BlobPath(kind, name);
    }

    /// Waits until the storage's I/O thread has written everything queued, which must include
    /// `paths`.
    static void WaitForFiles(const std::vector<fs::path>& paths) {
        StorageTest::WaitForQueuedWrites();
        for (const fs::path& path : paths) {
            ASSERT_TRUE(fs::exists(path)) << path << " was never written";
        }
    }

    /// A first run: the profile, then both permutations compiled and their pipelines built.
    void Populate() {
        auto first = NewCache();
        EXPECT_FALSE(first->CheckCacheProfile()) << "a fresh cache has no profile yet";
        for (const u32 stride : {0u, 4u}) {
            SetOutputStride(stride);
            ASSERT_NE(first->GetComputePipeline(cs), nullptr);
        }
        SetOutputStride(0);
        first.reset();
        std::vector<fs::path> files{Blob(BlobType::Bin, "profile")};
        for (const u64 p : {0, 1}) {
            files.push_back(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(p))));
            files.push_back(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(p))));
            files.push_back(Blob(BlobType::Spv, Vulkan::SpirvRecordName(ShaderHash, p)));
        }
        WaitForFiles(files);
    }

    struct Run {
        std::string out;
        std::string err;
        std::vector<std::pair<u32, u32>> progress;
    };
    static Run WarmUp(Vulkan::PipelineCache& cache) {
        Run run;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        cache.WarmUp([&](u32 done, u32 total) { run.progress.emplace_back(done, total); });
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        return run;
    }

    /// Starts the background warm-up and pumps it until it finished (see PumpUntilFinished).
    static Run WarmUpInBackground(Vulkan::PipelineCache& cache) {
        Run run;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cache.StartBackgroundWarmUp());
        PumpUntilFinished(cache);
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        return run;
    }
    /// A warm-up clock that moves one tick on every reading, so every pump ticks.
    static u64 SteppingClock() {
        static std::atomic<u64> now{u64{1} << 60};
        return now.fetch_add(Vulkan::WARM_TICK_NS) + Vulkan::WARM_TICK_NS;
    }
    /// Pumps the warm-up until it finished, in rounds: each waits until the pool is idle (the
    /// reader and every build submitted so far have ended), then ticks once, draining what they
    /// made and submitting the next batch. So the rounds do not depend on the machine's speed,
    /// and a fixed number of them is enough. Leaves the real warm-up clock in place.
    static void PumpUntilFinished(Vulkan::PipelineCache& cache) {
        const auto* state = cache.GetBackgroundWarmup();
        cache.SetWarmUpClock(&SteppingClock);
        for (int round = 0; round < 1000 && state != nullptr && !state->finished; ++round) {
            ASSERT_TRUE(state->pool->WaitIdleFor(TestSupport::kHangGuard)) << "a task hung";
            cache.PumpWarmUp();
        }
        cache.SetWarmUpClock(&Vulkan::CompileClockNs);
        EXPECT_TRUE(state == nullptr || state->finished) << "the warm-up never finished";
    }
    /// Waits until the background reader has read every record. Until the first tick submits
    /// builds, the reader is the pool's only task.
    static void WaitForReader(const Vulkan::PipelineCache& cache) {
        const auto* state = cache.GetBackgroundWarmup();
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(state->pool->WaitIdleFor(TestSupport::kHangGuard)) << "the reader hung";
        ASSERT_FALSE(state->reading);
    }
    /// A warm-up of `kind`: "0" serial, "1" on a pool, "background".
    Run WarmUpOfKind(Vulkan::PipelineCache& cache, const std::string& kind) {
        if (kind == "background") {
            return WarmUpInBackground(cache);
        }
        setenv("ZQ_PARALLEL_WARMUP", kind.c_str(), 1);
        return WarmUp(cache);
    }

    static u32 Compiles() { return Vulkan::GetStageCompileCounters().compile.count.load(); }

    static inline u64 window_ = 0;
    std::array<u32, 80> cs{};
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

} // namespace WarmUpTesting
