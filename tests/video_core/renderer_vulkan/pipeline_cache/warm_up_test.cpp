// The foreground warm-up on the machine's Vulkan device with the real recompiler: a first cache
// compiles a compute shader in two permutations and leaves its records; a second cache loads them
// serially and on a pool, and its lookups then compile nothing. Damaged and conflicting records
// are skipped and reported as stale while the run goes on.

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lookup_test_support.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/hang_guard.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/cache_storage/storage_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_runtime_info.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

namespace fs = std::filesystem;
using Storage::BlobType;

constexpr u64 WindowSize = 0x10000000;
constexpr u64 Mapped = 0x20000;
constexpr u64 ShaderHash = 0xC0DE'0000'0000'0046ull;

// out[i] = in[i] + 5 over one wave, the V#s in user data 0-3 (input) and 4-7 (output).
constexpr const char* AddFive = R"(
s_mov_b32 vcc_hi, 0x1234
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v3, vcc, 5, v2
buffer_store_dword v3, v1, s[4:7], 0 offen
s_endpgm
)";

u64 Key(u64 permutation) {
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

    /// Waits (up to the hang guard) until the storage's I/O thread has written `paths`.
    static void WaitForFiles(const std::vector<fs::path>& paths) {
        const auto start = std::chrono::steady_clock::now();
        const auto all = [&] {
            return std::all_of(paths.begin(), paths.end(),
                               [](const fs::path& path) { return fs::exists(path); });
        };
        while (!all() && std::chrono::steady_clock::now() - start < TestSupport::kHangGuard) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        ASSERT_TRUE(all()) << "the records were never written";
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

    static u32 Compiles() { return Vulkan::GetStageCompileCounters().compiles.load(); }

    static inline u64 window_ = 0;
    std::array<u32, 80> cs{};
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

TEST_F(WarmUpTest, ASecondCacheLoadsEveryPipelineAndCompilesNothing) {
    Populate();
    for (const char* parallel : {"", "0", "1"}) {
        SCOPED_TRACE(parallel);
        setenv("ZQ_PARALLEL_WARMUP", parallel, 1);
        auto cache = NewCache();
        const u32 before = Compiles();
        const Run run = WarmUp(*cache);
        const bool pool = parallel[0] == '1';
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

    for (const char* parallel : {"0", "1"}) {
        SCOPED_TRACE(parallel);
        setenv("ZQ_PARALLEL_WARMUP", parallel, 1);
        auto cache = NewCache();
        const Run run = WarmUp(*cache);
        EXPECT_THAT(run.out, testing::HasSubstr("Pipeline warm-up: 2 of 9 pipelines in "));
        EXPECT_THAT(run.err, testing::HasSubstr(
                                 "7 stale pipelines were found. Consider re-generating the cache"));
        EXPECT_EQ(cache->ComputePipelineCount(), 2u);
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

} // namespace
