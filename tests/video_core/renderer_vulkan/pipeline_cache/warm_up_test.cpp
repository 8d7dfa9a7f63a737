// Both warm-ups on the machine's Vulkan device with the real recompiler: a first cache compiles a
// compute shader in two permutations (and a scene's graphics pipelines) and leaves its records; a
// second cache loads them serially, on a pool and in the background, rebuilds the first one's
// create infos, and its lookups then compile nothing and draw what the first one drew. A second
// cache whose lookups come first makes the first one's keys. Damaged and conflicting records are
// skipped and reported as stale while the run goes on.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/ui_state.h"
#include "graphics_scene.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "warm_up_fixture.h"

namespace {

using namespace WarmUpTesting;

// Another colour from the same user data 0-3 (so the vertex stage's bindings start where they
// start after the scene's pixel shader).
constexpr const char* MixedColour = R"(
v_mov_b32 v0, s0
v_mov_b32 v1, s1
v_add_f32 v2, s2, v1
v_mov_b32 v3, s3
exp mrt0 v2, v1, v0, v3 done vm
s_endpgm
)";

TEST_F(WarmUpTest, ASecondCacheLoadsEveryPipelineAndCompilesNothing) {
    Populate();
    for (const char* parallel : {"", "0", "1"}) {
        SCOPED_TRACE(parallel);
        setenv("ZQ_PARALLEL_WARMUP", parallel, 1);
        auto cache = NewCache();
        // The waits for the pool go through the warm-up clock, each at most 50 ms on it.
        std::vector<u64> slices;
        cache->SetWarmUpClock([] { return u64{7}; },
                              [&](std::unique_lock<std::mutex>& lock,
                                  std::condition_variable& condition, u64 deadline,
                                  const std::function<bool()>& ready) {
                                  slices.push_back(deadline - 7);
                                  condition.wait(lock, ready);
                                  return true;
                              });
        const u32 before = Compiles();
        const Run run = WarmUp(*cache);
        const bool pool = parallel[0] == '1';
        EXPECT_EQ(slices, pool ? std::vector<u64>{50'000'000} : std::vector<u64>{});
        EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 2 of 2 pipelines in "));
        EXPECT_EQ(run.out.find("(0 threads)") != std::string::npos, !pool) << run.out;
        EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("stale")));
        // One report per record (done = records handed over), and on a pool one per wait.
        ASSERT_GE(run.progress.size(), 2u);
        if (!pool) {
            EXPECT_EQ(run.progress, (std::vector<std::pair<u32, u32>>{{1, 2}, {2, 2}}));
        }
        for (const auto& [done, total] : run.progress) {
            EXPECT_EQ(total, 2u);
            EXPECT_LE(done, 2u);
        }
        EXPECT_EQ(cache->ComputePipelineCount(), 2u);
        // One program, both permutations at their indices, modules made from the stored words.
        Vulkan::Program* program = cache->GetPrograms().FindProgram(ShaderHash);
        ASSERT_NE(program, nullptr);
        ASSERT_EQ(program->modules.size(), 2u);
        EXPECT_TRUE(program->modules[0].module && program->modules[1].module);
        // The lookups find the loaded pipelines: nothing is translated or built.
        for (const u32 stride : {0u, 4u, 0u}) {
            SetOutputStride(stride);
            ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
        }
        EXPECT_EQ(Compiles(), before);
        EXPECT_EQ(cache->ComputePipelineCount(), 2u);
    }
}

TEST_F(WarmUpTest, DamagedAndDuplicateRecordsAreSkippedAsStale) {
    Populate();
    const std::vector<u8> key0 =
        StorageTest::ReadBytes(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(0))));
    const std::vector<u8> meta0 =
        StorageTest::ReadBytes(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(0))));
    const auto put_key = [&](const std::string& name, u64 key, u32 version) {
        std::vector<u8> bytes = Vulkan::EncodeComputeKeyRecord(key);
        std::memcpy(bytes.data(), &version, 4);
        StorageTest::WriteBytes(Blob(BlobType::Key, name), bytes);
    };
    // Other versions of the key record.
    put_key("c_version5", Key(0), 5);
    put_key("c_version7", Key(0), 7);
    // No meta record.
    put_key("c_nometa", Key(9), 6);
    // A meta record of another recompiler.
    std::vector<u8> other_output = meta0;
    other_output[4] ^= 1;
    StorageTest::WriteBytes(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(10))), other_output);
    put_key("c_othermeta", Key(10), 6);
    // A meta record whose permutation's SPIR-V is missing.
    std::vector<u8> no_spirv = meta0;
    const u64 missing = 7;
    std::memcpy(no_spirv.data() + 16, &missing, 8);
    StorageTest::WriteBytes(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(11))), no_spirv);
    put_key("c_nospirv", Key(11), 6);
    // A key record copied under another name: the key is met twice.
    StorageTest::WriteBytes(Blob(BlobType::Key, "c_copy"), key0);
    // A truncated key record.
    StorageTest::WriteBytes(Blob(BlobType::Key, "c_cut"), {key0.begin(), key0.begin() + 9});

    for (const char* kind : {"0", "1", "background"}) {
        SCOPED_TRACE(kind);
        auto cache = NewCache();
        const Run run = WarmUpOfKind(*cache, kind);
        EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 2 of 9 pipelines in "));
        EXPECT_EQ(cache->ComputePipelineCount(), 2u);
        // The background warm-up finds the copy's key built, which is not stale.
        const bool background = std::string{kind} == "background";
        EXPECT_THAT(run.err, testing::HasSubstr(fmt::format(
                                 "{} stale pipelines were found. Consider re-generating the cache",
                                 background ? 6 : 7)));
        if (background) {
            continue;
        }
        ASSERT_FALSE(run.progress.empty());
        EXPECT_EQ(run.progress.back().second, 9u);
    }
}

TEST_F(WarmUpTest, AConflictingPermutationIsNotLoaded) {
    Populate();
    // Permutation 0's record again, claiming index 1 under index 1's name.
    fs::remove(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(1))));
    std::vector<u8> conflict =
        StorageTest::ReadBytes(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(0))));
    const u64 one = 1;
    std::memcpy(conflict.data() + 16, &one, 8);
    StorageTest::WriteBytes(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(1))), conflict);
    StorageTest::WriteBytes(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(1))),
                            Vulkan::EncodeComputeKeyRecord(Key(1)));
    auto cache = NewCache();
    const Run run = WarmUp(*cache);
    EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 1 of 2 pipelines in "));
    // Whichever record the listing gives first keeps its index.
    const std::string first = fmt::format(
        "Cached permutation 1 of cs_{:x} conflicts with index 0, skipping preload", ShaderHash);
    const std::string second = fmt::format(
        "Cached permutation 0 of cs_{:x} conflicts with index 1, skipping preload", ShaderHash);
    EXPECT_TRUE(run.err.find(first) != std::string::npos ||
                run.err.find(second) != std::string::npos)
        << run.err;
    EXPECT_THAT(run.err, testing::HasSubstr("1 stale pipelines were found"));
}

TEST_F(WarmUpTest, APermutationPastTheEndLeavesAnEmptyEntryThatNeverMatches) {
    Populate();
    // Permutation 1 stored as permutation 2.
    std::vector<u8> meta =
        StorageTest::ReadBytes(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(1))));
    const u64 two = 2;
    std::memcpy(meta.data() + 16, &two, 8);
    StorageTest::WriteBytes(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(2))), meta);
    fs::rename(Blob(BlobType::Spv, Vulkan::SpirvRecordName(ShaderHash, 1)),
               Blob(BlobType::Spv, Vulkan::SpirvRecordName(ShaderHash, 2)));
    fs::remove(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(1))));
    fs::remove(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(1))));
    StorageTest::WriteBytes(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(2))),
                            Vulkan::EncodeComputeKeyRecord(Key(2)));
    auto cache = NewCache();
    const Run run = WarmUp(*cache);
    EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 2 of 2 pipelines in "));
    Vulkan::Program* program = cache->GetPrograms().FindProgram(ShaderHash);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->modules.size(), 3u);
    EXPECT_FALSE(program->modules[1].module);
    EXPECT_EQ(program->modules[1].specialization.info, nullptr);
    EXPECT_FALSE(Shader::SpecializationsMatch(program->modules[1].specialization,
                                              program->modules[2].specialization, true));
    // The stride-4 dispatch finds index 2 without compiling.
    const u32 before = Compiles();
    SetOutputStride(4);
    ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
    EXPECT_EQ(cache->GetComputeKey(), Key(2));
    EXPECT_EQ(Compiles(), before);
}

TEST_F(WarmUpTest, NewPermutationsTakeTheStoredIndexOfTheirSpecializationAndSkipTheOthers) {
    Populate();
    {
        // Nothing loaded: stride 8, which no record holds, takes index 2, past the stored ones;
        // stride 4 takes its stored index 1.
        auto cache = NewCache();
        for (const auto& [stride, permutation] : {std::pair{8u, 2u}, std::pair{4u, 1u}}) {
            SetOutputStride(stride);
            ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
            EXPECT_EQ(cache->GetComputeKey(), Key(permutation)) << stride;
        }
        Vulkan::Program* program = cache->GetPrograms().FindProgram(ShaderHash);
        ASSERT_NE(program, nullptr);
        ASSERT_EQ(program->modules.size(), 3u);
        EXPECT_FALSE(program->modules[0].module);
    }
    // The key record is written last.
    WaitForFiles({Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(2)))});
    const fs::path meta2 = Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(2)));
    const std::vector<u8> stored2 = StorageTest::ReadBytes(meta2);
    // Only permutation 0 is loaded; stride 4 takes its stored index 1, and stride 12 goes past
    // every stored index, leaving the others' records as they were.
    for (const u64 p : {1, 2}) {
        fs::remove(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(p))));
    }
    auto cache = NewCache();
    WarmUp(*cache);
    ASSERT_EQ(cache->ComputePipelineCount(), 1u);
    for (const auto& [stride, permutation] : {std::pair{12u, 3u}, std::pair{4u, 1u}}) {
        SetOutputStride(stride);
        ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
        EXPECT_EQ(cache->GetComputeKey(), Key(permutation)) << stride;
    }
    cache.reset();
    WaitForFiles({Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(3)))});
    EXPECT_EQ(StorageTest::ReadBytes(meta2), stored2) << "a stored record was overwritten";
}

/// The names of the key records in the cache, after every queued write.
std::set<std::string> KeyRecordNames() {
    StorageTest::WaitForQueuedWrites();
    std::set<std::string> names;
    const fs::path root =
        Storage::CacheStorage::Instance().BlobPath(BlobType::Key, "x").parent_path();
    for (const fs::directory_entry& entry : fs::directory_iterator{root}) {
        if (entry.path().extension() == ".key") {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

TEST_F(WarmUpTest, ASecondRunsLookupsBeforeItsWarmUpMakeTheFirstRunsKeys) {
    // The first run: both compute permutations (strides 0 and 4), and the scene drawn with two
    // pixel shaders that share its vertex stage.
    AmdGpu::RegisterFile regs{};
    SceneTest::SetUpScene(regs, window_ + 0x8000);
    const u64 second_ps = window_ + 0xB000;
    LookupTest::PlaceShader(
        reinterpret_cast<u32*>(second_ps),
        Shader::RecompilerTest::AssembleGcn(std::string(SceneTest::FirstInstruction) + MixedColour),
        SceneTest::PsHash + 0x10);
    const std::array<u64, 2> pixel_shaders{window_ + 0x8000 + SceneTest::PsOffset, second_ps};
    std::array<Vulkan::GraphicsPipelineKey, 2> keys{};
    Populate();
    {
        auto first = NewCache();
        first->GetStageContext().regs = &regs;
        for (u32 i = 0; i < 2; ++i) {
            SceneTest::SetProgram(regs, 0, pixel_shaders[i]);
            ASSERT_NE(first->GetGraphicsPipeline({}, nullptr), nullptr);
            keys[i] = first->GetStageContext().key;
        }
    }
    const std::set<std::string> stored = KeyRecordNames();
    ASSERT_EQ(stored.size(), 4u);

    // Second runs whose first lookups come before their warm-up has entered a stage: in the first
    // run's order, the other way round, and with the graphics stages compiled in the background
    // (each new program's index is chosen once its translation is known).
    struct Case {
        const char* name;
        bool background_compiles;
        std::array<u32, 2> strides;
        std::array<u32, 2> pixel_order;
    };
    const std::array<Case, 3> cases{{
        {"in the first run's order", false, {0, 4}, {0, 1}},
        {"the other way round", false, {4, 0}, {1, 0}},
        {"compiled in the background", true, {4, 0}, {1, 0}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache =
            std::make_unique<Vulkan::PipelineCache>(SchedulerTest::SharedInstance(), *scheduler,
                                                    nullptr, 14, nullptr, c.background_compiles);
        cache->SetAsyncShaders(c.background_compiles);
        cache->GetStageContext().regs = &regs;
        for (const u32 stride : c.strides) {
            SetOutputStride(stride);
            ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
            EXPECT_EQ(cache->GetComputeKey(), Key(stride / 4)) << stride;
        }
        for (const u32 i : c.pixel_order) {
            SceneTest::SetProgram(regs, 0, pixel_shaders[i]);
            // In the background, the stages and then the pipeline come a lookup later each.
            const Vulkan::GraphicsPipeline* pipeline = nullptr;
            for (int lookup = 0; lookup < 4 && pipeline == nullptr; ++lookup) {
                pipeline = cache->GetGraphicsPipeline({}, nullptr);
                cache->GetPrograms().PublishShaders(true);
                cache->PublishGraphics(true);
            }
            ASSERT_NE(pipeline, nullptr);
            EXPECT_EQ(cache->GetStageContext().key, keys[i]) << "pixel shader " << i;
        }
        // The warm-up finds every record's pipeline built: none is stale, and afterwards the
        // lookups compile nothing. No record was added.
        const u32 before = Compiles();
        const Run run = WarmUpInBackground(*cache);
        EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 0 of 4 pipelines in "));
        EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("stale")));
        for (const u32 stride : {0u, 4u}) {
            SetOutputStride(stride);
            ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
        }
        for (const u64 pixel_shader : pixel_shaders) {
            SceneTest::SetProgram(regs, 0, pixel_shader);
            ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        }
        EXPECT_EQ(Compiles(), before);
        cache.reset();
        EXPECT_EQ(KeyRecordNames(), stored);
    }
}

TEST_F(WarmUpTest, TheFixtureShadersSpirvIsPinnedToTheRecompilerOutputVersion) {
    // Stored modules are loaded by the meta record's second version alone. When this fails, the
    // recompiler emits other SPIR-V for the same shader: raise RECOMPILER_OUTPUT_VERSION (so older
    // caches are not loaded) and pin the new hash with it.
    struct Pinned {
        u32 version;
        u64 hash;
    };
    constexpr Pinned pinned{8, 0x34fb0d118e1c3c18};
    Populate();
    std::vector<u32> words;
    for (const u64 p : {0, 1}) {
        std::vector<u32> module;
        Storage::ReadVector(BlobType::Spv, Vulkan::SpirvRecordName(ShaderHash, p), module);
        ASSERT_FALSE(module.empty());
        words.insert(words.end(), module.begin(), module.end());
    }
    const u64 hash = XXH3_64bits(words.data(), words.size() * sizeof(u32));
    EXPECT_EQ(Vulkan::RECOMPILER_OUTPUT_VERSION, pinned.version)
        << "pin the output hash of the new version";
    EXPECT_EQ(hash, pinned.hash) << fmt::format(
        "the recompiler's output changed ({:#x}): raise RECOMPILER_OUTPUT_VERSION", hash);
}

TEST_F(WarmUpTest, AnEmptyCacheAndAMissingProfile) {
    {
        // No profile yet: nothing is printed and the callback is never called.
        auto cache = NewCache();
        const Run run = WarmUp(*cache);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.progress.empty());
    }
    WaitForFiles({Blob(BlobType::Bin, "profile")});
    auto cache = NewCache();
    const Run run = WarmUp(*cache);
    EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 0 of 0 pipelines in "));
    EXPECT_THAT(run.out, testing::HasSubstr("(0 threads)"));
    EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("stale")));
    EXPECT_TRUE(run.progress.empty());
}

TEST_F(WarmUpTest, TheBackgroundWarmUpLoadsEveryPipelineWhileLookupsRun) {
    Populate();
    auto cache = NewCache();
    const u32 before = Compiles();
    const Run run = WarmUpInBackground(*cache);
    const u32 threads =
        Vulkan::BackgroundWarmupThreads(static_cast<int>(Common::GetUsableCpuCount()));
    EXPECT_THAT(run.out,
                testing::HasSubstr(fmt::format(
                    "Pipeline warm-up: loading in the background ({} threads)\n", threads)));
    EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 2 of 2 pipelines in "));
    EXPECT_THAT(run.out,
                testing::HasSubstr(fmt::format(" s in the background ({} threads)\n", threads)));
    // The summary lines come once each.
    for (const char* line :
         {"Pipeline warm-up: 2 of 2", "Pipeline binary cache: ", "Warm-up profile: reader wall ",
          "Pipeline binary profile: keys ", "Pipeline build time: "}) {
        const std::size_t first = run.out.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(run.out.find(line, first + 1), std::string::npos) << line;
    }
    EXPECT_EQ(Ui::GetWarmupProgress().done.load(), 0u);
    EXPECT_EQ(Ui::GetWarmupProgress().total.load(), 0u);
    EXPECT_EQ(cache->ComputePipelineCount(), 2u);
    Vulkan::Program* program = cache->GetPrograms().FindProgram(ShaderHash);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->modules.size(), 2u);
    // Finished: further pumps print nothing; the lookups find the pipelines, translating nothing.
    testing::internal::CaptureStdout();
    for (const u32 stride : {0u, 4u, 0u}) {
        SetOutputStride(stride);
        const Vulkan::ComputePipeline* pipeline = cache->GetComputePipeline(cs);
        ASSERT_NE(pipeline, nullptr);
        // Handed over with the program's own info, not the build's copy.
        EXPECT_EQ(pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Compute)],
                  &program->info);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Compiles(), before);
}

TEST_F(WarmUpTest, TheBackgroundPumpTicksEveryFourMillisecondsAndBoundsItsBatches) {
    Populate();
    // 40 more records of permutation 0 under other names: 42 entries.
    const std::vector<u8> key0 =
        StorageTest::ReadBytes(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(0))));
    for (int i = 0; i < 40; ++i) {
        StorageTest::WriteBytes(Blob(BlobType::Key, fmt::format("c_copy{}", i)), key0);
    }
    auto cache = NewCache();
    std::atomic<u64> clock{1'000'000};
    cache->SetWarmUpClock([&] { return clock.load(); });
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    WaitForReader(*cache);
    const auto* state = cache->GetBackgroundWarmup();
    EXPECT_EQ(state->total.load(), 42u);
    // Calls every millisecond: the first call ticks, then every fourth. The 40 copies share
    // permutation 0's key, so once it is built they settle at once: the warm-up may finish at
    // its second tick (never earlier, as a tick submits at most 32 of the 42), after which a
    // call does nothing.
    std::vector<u32> ticks;
    std::vector<u32> submitted;
    for (int call = 0; call < 9 && !state->finished; ++call) {
        cache->PumpWarmUp();
        ticks.push_back(state->ticks);
        submitted.push_back(state->submitted.load());
        if (!state->finished) {
            // Progress: what settled (never above the total) while it runs.
            EXPECT_EQ(Ui::GetWarmupProgress().total.load(), 42u);
            EXPECT_LE(Ui::GetWarmupProgress().done.load(), 42u);
        }
        clock += 1'000'000;
    }
    const std::vector<u32> pattern{1, 1, 1, 1, 2, 2, 2, 2, 3};
    ASSERT_GE(ticks.size(), 5u);
    EXPECT_EQ(ticks, std::vector<u32>(pattern.begin(), pattern.begin() + ticks.size()));
    EXPECT_EQ(submitted[0], 32u) << "a tick submits at most 32 entries";
    EXPECT_EQ(submitted[3], 32u);
    EXPECT_LE(submitted[4], 42u);
    PumpUntilFinished(*cache);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(state->finished);
    EXPECT_THAT(out, testing::HasSubstr("Pipeline warm-up: 2 of 42 pipelines in "));
    EXPECT_EQ(state->done.load(), 42u) << "every record settles once";
    EXPECT_EQ(cache->ComputePipelineCount(), 2u);
}

TEST_F(WarmUpTest, TheBackgroundPumpMovesAtMost64PipelinesPerCallAndSkipsBuiltKeys) {
    Populate();
    // The pipelines handed over are built from the stage another cache loaded (it writes no
    // records, so the background reader finds the same two).
    auto loaded = NewCache();
    WarmUp(*loaded);
    const Vulkan::Program* program = loaded->GetPrograms().FindProgram(ShaderHash);
    ASSERT_NE(program, nullptr);
    const Vulkan::ModuleEntry& entry = program->modules[0];

    auto cache = NewCache();
    cache->SetWarmUpClock([] { return u64{1'000'000}; });
    testing::internal::CaptureStdout();
    const bool started = cache->StartBackgroundWarmUp();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    WaitForReader(*cache);
    const Vulkan::CompileTimeSharpReader reader;
    const auto make = [&](u64 key) {
        return std::make_unique<Vulkan::ComputePipeline>(
            SchedulerTest::SharedInstance(), *scheduler, cache->GetDescriptorHeap(),
            cache->GetProfile(), cache->GetPipelineCache(), key, program->info, entry.module,
            reader);
    };
    // Permutation 0's key arrives first: its record is then skipped, not built.
    cache->QueueWarmResultForTests(Key(0), make(Key(0)));
    for (u64 i = 0; i < 99; ++i) {
        cache->QueueWarmResultForTests(0x5000 + i, make(0x5000 + i));
    }
    cache->PumpWarmUp();
    EXPECT_EQ(cache->ComputePipelineCount(), 64u);
    const auto* state = cache->GetBackgroundWarmup();
    EXPECT_EQ(state->submitted.load(), 1u) << "only permutation 1 is built";
    cache->PumpWarmUp();
    // The other 36, and permutation 1's pipeline when its build already ended.
    EXPECT_GE(cache->ComputePipelineCount(), 100u);
    testing::internal::CaptureStdout();
    PumpUntilFinished(*cache);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cache->ComputePipelineCount(), 101u);
    EXPECT_EQ(state->preloaded, 101u);
    EXPECT_EQ(state->done.load(), 102u) << "100 handed over, one skipped, one built";
    cache.reset();
}

TEST_F(WarmUpTest, FinishingWhileTheReaderRunsStopsItAndDetachesTheWarmUp) {
    Populate();
    const std::vector<u8> key0 =
        StorageTest::ReadBytes(Blob(BlobType::Key, Vulkan::ComputeKeyRecordName(Key(0))));
    for (int i = 0; i < 20; ++i) {
        StorageTest::WriteBytes(Blob(BlobType::Key, fmt::format("c_copy{}", i)), key0);
    }
    auto cache = NewCache();
    // The reader pauses inside its first record until the stop flag is set.
    const std::thread::id lookup_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    int reader_calls = 0;
    bool paused = false;
    bool release = false;
    cache->SetWarmUpClock([&] {
        if (std::this_thread::get_id() != lookup_thread) {
            std::unique_lock lock{mutex};
            if (++reader_calls == 6) {
                paused = true;
                changed.notify_all();
                changed.wait_for(lock, TestSupport::kHangGuard, [&] { return release; });
            }
        }
        return Vulkan::CompileClockNs();
    });
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    const auto* state = cache->GetBackgroundWarmup();
    ASSERT_NE(state, nullptr);
    {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(changed.wait_for(lock, TestSupport::kHangGuard, [&] { return paused; }));
    }
    std::thread finisher{[&] { cache->FinishCompilations(); }};
    state->stop.wait(false); // the finisher wakes waiters once it has set the flag
    {
        std::scoped_lock lock{mutex};
        release = true;
    }
    changed.notify_all();
    finisher.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cache->GetBackgroundWarmup(), nullptr);
    EXPECT_FALSE(state->reading);
    EXPECT_LT(state->read.load(), state->total.load()) << "the reader went on after the stop";
    EXPECT_EQ(Ui::GetWarmupProgress().total.load(), 0u);
    // Detached: a lookup neither drains nor submits.
    cache->PumpWarmUp();
    EXPECT_EQ(state->ticks, 0u);
    EXPECT_EQ(cache->ComputePipelineCount(), 0u);
    cache->SetWarmUpClock(&Vulkan::CompileClockNs);
}

TEST_F(WarmUpTest, TheBackgroundWarmUpWaitsForACompilationInFlightInsteadOfDroppingItsStage) {
    Populate();
    auto cache = NewCache();
    // The shader's program exists and compiles a permutation of its own in the background.
    Vulkan::StoredStage stored;
    ASSERT_EQ(
        Vulkan::DecodeMetaRecord(
            StorageTest::ReadBytes(Blob(BlobType::Meta, Vulkan::MetaRecordName(Key(0)))), stored),
        Vulkan::RecordStatus::Ok);
    auto own = std::make_unique<Vulkan::Program>();
    own->info = stored.info;
    own->in_flight = std::make_shared<Vulkan::AsyncShaderCompilation>();
    Vulkan::Program& program = cache->GetPrograms().AddProgramForTests(ShaderHash, std::move(own));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    WaitForReader(*cache);
    const auto* state = cache->GetBackgroundWarmup();
    cache->SetWarmUpClock(&SteppingClock);
    for (int tick = 0; tick < 3; ++tick) {
        cache->PumpWarmUp();
        ASSERT_TRUE(state->pool->WaitIdleFor(TestSupport::kHangGuard));
    }
    // Both records wait for the compilation: nothing is built, settled or dropped.
    EXPECT_EQ(state->ticks, 3u);
    EXPECT_EQ(state->submitted.load(), 0u);
    EXPECT_EQ(state->done.load(), 0u);
    EXPECT_FALSE(state->finished);
    EXPECT_TRUE(program.modules.empty());
    // Its publishing clears the compilation: the next ticks enter both stages and build.
    program.in_flight.reset();
    PumpUntilFinished(*cache);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr("Pipeline warm-up: 2 of 2 pipelines in "));
    EXPECT_EQ(program.modules.size(), 2u);
    EXPECT_EQ(cache->ComputePipelineCount(), 2u);
}

TEST_F(WarmUpTest, APumpWithNothingDueOnlyReadsTheClock) {
    Populate();
    auto cache = NewCache();
    const std::thread::id lookup_thread = std::this_thread::get_id();
    std::atomic<u32> readings{0};
    cache->SetWarmUpClock([&] {
        if (std::this_thread::get_id() == lookup_thread) {
            ++readings;
        }
        return u64{1'000'000};
    });
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    WaitForReader(*cache);
    const auto* state = cache->GetBackgroundWarmup();
    cache->PumpWarmUp(); // the first call ticks: both builds are queued
    ASSERT_EQ(state->submitted.load(), 2u);
    ASSERT_TRUE(state->pool->WaitIdleFor(TestSupport::kHangGuard));
    // The clock stands still, so no tick is due: this call drains the two results (two
    // readings), the next finds nothing waiting (one).
    const u32 before = readings.load();
    cache->PumpWarmUp();
    EXPECT_EQ(cache->ComputePipelineCount(), 2u);
    EXPECT_EQ(readings.load() - before, 2u);
    cache->PumpWarmUp();
    EXPECT_EQ(readings.load() - before, 3u);
    EXPECT_EQ(state->ticks, 1u);
    PumpUntilFinished(*cache);
    testing::internal::GetCapturedStdout();
}

/// Watches the device's graphics pipeline creations (on any thread): each one's create info
/// reduced to what a rebuild must reproduce, its stages' SPIR-V by hash, as one XXH3-64 digest.
class CreateInfoSpy {
public:
    CreateInfoSpy() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        real_module = std::exchange(d.vkCreateShaderModule, &CreateModule);
        real_pipelines = std::exchange(d.vkCreateGraphicsPipelines, &CreatePipelines);
    }
    ~CreateInfoSpy() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCreateShaderModule = real_module;
        d.vkCreateGraphicsPipelines = real_pipelines;
        std::scoped_lock lock{mutex};
        spirv.clear();
        digests.clear();
    }
    CreateInfoSpy(const CreateInfoSpy&) = delete;
    CreateInfoSpy& operator=(const CreateInfoSpy&) = delete;

    /// The digests of the pipelines created since the last call, sorted.
    std::vector<u64> Take() {
        std::scoped_lock lock{mutex};
        std::vector<u64> taken = std::move(digests);
        digests.clear();
        std::sort(taken.begin(), taken.end());
        return taken;
    }

private:
    template <typename T>
    static void Add(std::vector<u8>& bytes, const T& value) {
        const auto* first = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), first, first + sizeof(T));
    }
    template <typename T>
    static void AddArray(std::vector<u8>& bytes, const T* values, u32 count) {
        Add(bytes, count);
        for (u32 i = 0; i < count; ++i) {
            Add(bytes, values[i]);
        }
    }

    static u64 Digest(const VkGraphicsPipelineCreateInfo& info) {
        std::vector<u8> bytes;
        for (u32 i = 0; i < info.stageCount; ++i) {
            const VkPipelineShaderStageCreateInfo& stage = info.pStages[i];
            Add(bytes, stage.stage);
            Add(bytes, spirv.at(stage.module));
            bytes.insert(bytes.end(), stage.pName, stage.pName + std::strlen(stage.pName));
        }
        if (const auto* input = info.pVertexInputState) {
            AddArray(bytes, input->pVertexBindingDescriptions,
                     input->vertexBindingDescriptionCount);
            AddArray(bytes, input->pVertexAttributeDescriptions,
                     input->vertexAttributeDescriptionCount);
        }
        Add(bytes, info.pInputAssemblyState->topology);
        Add(bytes, info.pInputAssemblyState->primitiveRestartEnable);
        Add(bytes, info.pTessellationState->patchControlPoints);
        const VkPipelineRasterizationStateCreateInfo& raster = *info.pRasterizationState;
        Add(bytes, std::array<u32, 5>{raster.depthClampEnable, raster.rasterizerDiscardEnable,
                                      raster.polygonMode, raster.cullMode, raster.frontFace});
        const VkPipelineMultisampleStateCreateInfo& multisample = *info.pMultisampleState;
        Add(bytes,
            std::array<u32, 4>{multisample.rasterizationSamples, multisample.sampleShadingEnable,
                               multisample.alphaToCoverageEnable, multisample.alphaToOneEnable});
        const VkPipelineColorBlendStateCreateInfo& blend = *info.pColorBlendState;
        Add(bytes, blend.logicOpEnable);
        Add(bytes, blend.logicOp);
        AddArray(bytes, blend.pAttachments, blend.attachmentCount);
        AddArray(bytes, info.pDynamicState->pDynamicStates, info.pDynamicState->dynamicStateCount);
        for (auto* next = static_cast<const VkBaseInStructure*>(info.pNext); next != nullptr;
             next = next->pNext) {
            if (next->sType == VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO) {
                const auto& rendering =
                    *reinterpret_cast<const VkPipelineRenderingCreateInfo*>(next);
                AddArray(bytes, rendering.pColorAttachmentFormats, rendering.colorAttachmentCount);
                Add(bytes, rendering.depthAttachmentFormat);
                Add(bytes, rendering.stencilAttachmentFormat);
            }
        }
        return XXH3_64bits(bytes.data(), bytes.size());
    }

    static VKAPI_ATTR VkResult VKAPI_CALL CreateModule(VkDevice device,
                                                       const VkShaderModuleCreateInfo* info,
                                                       const VkAllocationCallbacks* allocator,
                                                       VkShaderModule* module) {
        const VkResult result = real_module(device, info, allocator, module);
        if (result == VK_SUCCESS) {
            std::scoped_lock lock{mutex};
            spirv[*module] = XXH3_64bits(info->pCode, info->codeSize);
        }
        return result;
    }
    static VKAPI_ATTR VkResult VKAPI_CALL CreatePipelines(VkDevice device, VkPipelineCache cache,
                                                          u32 count,
                                                          const VkGraphicsPipelineCreateInfo* infos,
                                                          const VkAllocationCallbacks* allocator,
                                                          VkPipeline* pipelines) {
        {
            std::scoped_lock lock{mutex};
            for (u32 i = 0; i < count; ++i) {
                digests.push_back(Digest(infos[i]));
            }
        }
        return real_pipelines(device, cache, count, infos, allocator, pipelines);
    }

    static inline PFN_vkCreateShaderModule real_module = nullptr;
    static inline PFN_vkCreateGraphicsPipelines real_pipelines = nullptr;
    static inline std::mutex mutex;
    static inline std::map<VkShaderModule, u64> spirv; ///< a live module's SPIR-V hash
    static inline std::vector<u64> digests;
};

TEST_F(WarmUpTest, GraphicsPipelinesComeBackFromEveryWarmUpAndDrawTheSamePixels) {
    // A first run draws the scene with two pixel shaders that share its vertex stage; the second
    // one mixes the colour's channels.
    AmdGpu::RegisterFile regs{};
    SceneTest::SetUpScene(regs, window_);
    const u64 second_ps = window_ + 0x3000;
    constexpr u64 SecondPsHash = SceneTest::PsHash + 0x10;
    LookupTest::PlaceShader(
        reinterpret_cast<u32*>(second_ps),
        Shader::RecompilerTest::AssembleGcn(std::string(SceneTest::FirstInstruction) + MixedColour),
        SecondPsHash);
    const std::array<u64, 2> pixel_shaders{window_ + SceneTest::PsOffset, second_ps};
    std::array<Vulkan::GraphicsPipelineKey, 2> keys{};
    std::array<std::vector<u8>, 2> pixels;
    CreateInfoSpy spy;
    {
        auto first = NewCache();
        EXPECT_FALSE(first->CheckCacheProfile());
        first->GetStageContext().regs = &regs;
        for (u32 i = 0; i < 2; ++i) {
            SceneTest::SetProgram(regs, 0, pixel_shaders[i]);
            const Vulkan::GraphicsPipeline* pipeline = first->GetGraphicsPipeline({}, nullptr);
            ASSERT_NE(pipeline, nullptr);
            keys[i] = first->GetStageContext().key;
            pixels[i] = SceneTest::DrawScene(*pipeline, regs, first->GetHostFeatures());
        }
        // The triangle covers the first texel.
        ASSERT_NE(pixels[0][0], 0u);
        ASSERT_NE(pixels[0], pixels[1]);
        ASSERT_EQ(keys[0].stage_hashes[3], keys[1].stage_hashes[3]);
    }
    const std::vector<u64> created = spy.Take();
    ASSERT_EQ(created.size(), 2u);
    ASSERT_NE(created[0], created[1]) << "the digest sees the pixel stages";
    std::vector<fs::path> files;
    for (const Vulkan::GraphicsPipelineKey& key : keys) {
        files.push_back(Blob(BlobType::Key,
                             Vulkan::GraphicsKeyRecordName(Vulkan::HashGraphicsPipelineKey(key))));
    }
    for (const u64 hash : {SceneTest::VsHash, SceneTest::PsHash, SecondPsHash}) {
        files.push_back(Blob(BlobType::Spv, Vulkan::SpirvRecordName(hash, 0)));
    }
    WaitForFiles(files);

    for (const char* kind : {"0", "1", "background"}) {
        SCOPED_TRACE(kind);
        auto cache = NewCache();
        cache->GetStageContext().regs = &regs;
        const u32 before = Compiles();
        const Run run = WarmUpOfKind(*cache, kind);
        EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 2 of 2 pipelines in "));
        EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("stale")));
        EXPECT_EQ(cache->GraphicsPipelineCount(), 2u);
        // Rebuilt from the same create infos, stored SPIR-V and saved state included.
        EXPECT_EQ(spy.Take(), created);
        // The shared vertex stage: one program with one module.
        const Vulkan::Program* vs = cache->GetPrograms().FindProgram(SceneTest::VsHash);
        ASSERT_NE(vs, nullptr);
        EXPECT_EQ(vs->modules.size(), 1u);
        // The lookups find both pipelines under the first run's keys, translating and building
        // nothing, and they draw what the first run drew.
        for (u32 i = 0; i < 2; ++i) {
            SceneTest::SetProgram(regs, 0, pixel_shaders[i]);
            const Vulkan::GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, nullptr);
            ASSERT_NE(pipeline, nullptr);
            EXPECT_EQ(cache->GetStageContext().key, keys[i]);
            EXPECT_EQ(SceneTest::DrawScene(*pipeline, regs, cache->GetHostFeatures()), pixels[i]);
        }
        EXPECT_EQ(Compiles(), before);
        EXPECT_EQ(cache->GraphicsPipelineCount(), 2u);
    }
}

} // namespace
