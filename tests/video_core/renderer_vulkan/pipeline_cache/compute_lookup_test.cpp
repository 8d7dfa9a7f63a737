// The compute lookup on the machine's Vulkan device with the real recompiler: GCN code assembled
// by llvm-mc, with its binary-info block, in guest memory; the SPIR-V the lookup compiled passes
// spirv-val and, run on the device, fills a buffer equal to a CPU reference. Repeated dispatches
// build nothing, a second permutation gets a second key, and a stage without an Info gets no
// pipeline.

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "core/memory/memory_test_util.h"
#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "lookup_test_support.h"
#include "shader_recompiler/push_data.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_runtime_info.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Core::MemoryManager;

constexpr u64 CsWindowSize = 0x10000000;
constexpr u64 CsMapped = 0x20000;
constexpr u32 Lanes = 64;

// out[i] = in[i] * 3 + 7 over one wave, the V#s in user data 0-3 (input) and 4-7 (output).
constexpr const char* TripleAndAdd = R"(
s_mov_b32 vcc_hi, 0x1234
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mul_lo_u32 v3, v2, 3
v_add_i32 v3, vcc, 7, v3
buffer_store_dword v3, v1, s[4:7], 0 offen
s_endpgm
)";

/// A 32-bit raw buffer V# at base 0 (the binding), with `stride`.
constexpr std::array<u32, 4> RawBuffer(u32 stride) {
    return {0, stride << 16, 0x10000, 4u << 15};
}

class EmptyStages : public Vulkan::StageCompiler {
public:
    Vulkan::CompiledStage CompileStage(Vulkan::StageContext&, Shader::HwStage, Shader::SwStage,
                                       const Vulkan::StageParameters&,
                                       Shader::Backend::Bindings&) override {
        return {};
    }
};

class ComputeLookupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LookupTest::SetUpGuestSuite(CsWindowSize, window_);
    }

    void SetUp() override {
        LookupTest::MapGuest(window_, CsMapped);
        scheduler = std::make_unique<Vulkan::Scheduler>(SchedulerTest::SharedInstance(), false);
        cache = std::make_unique<Vulkan::PipelineCache>(SchedulerTest::SharedInstance(), *scheduler,
                                                        nullptr, 14, &records);
        // The code, then its binary-info block.
        const std::vector<u32> code = Shader::RecompilerTest::AssembleGcn(TripleAndAdd);
        LookupTest::PlaceShader(reinterpret_cast<u32*>(window_ + 0x1000), code,
                                0xC0DE'0000'0000'0001ull);
        cs[Vulkan::ComputeReg::PgmLo] = static_cast<u32>((window_ + 0x1000) >> 8);
        cs[Vulkan::ComputeReg::PgmLo + 1] = static_cast<u32>((window_ + 0x1000) >> 40);
        cs[Vulkan::ComputeReg::NumThreadX] = Lanes;
        cs[Vulkan::ComputeReg::NumThreadX + 1] = 1;
        cs[Vulkan::ComputeReg::NumThreadX + 2] = 1;
        cs[Vulkan::ComputeReg::PgmRsrc1] = 1; // 8 VGPRs
        cs[Vulkan::ComputeReg::PgmRsrc2] = 8u << 1;
        SetBuffers(0);
    }

    void TearDown() override {
        cache.reset();
        scheduler.reset();
        MemoryManager::Instance().ResetForTests();
    }

    void SetBuffers(u32 output_stride) {
        const std::array<u32, 4> in = RawBuffer(0);
        const std::array<u32, 4> out = RawBuffer(output_stride);
        std::copy(in.begin(), in.end(), cs.begin() + Vulkan::ComputeReg::UserData0);
        std::copy(out.begin(), out.end(), cs.begin() + Vulkan::ComputeReg::UserData0 + 4);
    }

    static inline u64 window_ = 0;
    std::array<u32, 80> cs{};
    LookupTest::RecordedCompiles records;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::PipelineCache> cache;
};

TEST_F(ComputeLookupTest, BuildsOnceAndTheCompiledCodeMatchesTheCpuReference) {
    const Vulkan::ComputePipeline* pipeline = cache->GetComputePipeline(cs);
    ASSERT_NE(pipeline, nullptr);
    const u64 key = cache->GetComputeKey();
    EXPECT_EQ(key, Vulkan::PermutationNameKey(0xC0DE'0000'0000'0001ull, 0));
    ASSERT_EQ(records.spirv.size(), 1u);
    EXPECT_EQ(records.compute_keys, std::vector<u64>{key});

    const ZqTest::ToolResult val = ZqTest::ValidateSpirv(records.spirv[0], "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output;
    const Shader::Info& info = *cache->GetStageContext().infos[0];
    ZqTest::ComputeJob job;
    std::vector<u32> input(Lanes);
    for (u32 i = 0; i < Lanes; ++i) {
        input[i] = 0x9E3779B9u * (i + 1);
    }
    job.buffers = {input, std::vector<u32>(Lanes, 0xDEADBEEF)};
    job.push_constants.assign(sizeof(Shader::PushData), 0);
    u32 packed = 0;
    for (u32 reg = 0; reg < 16; ++reg) {
        if (info.ud_mask & (1u << reg)) {
            std::memcpy(job.push_constants.data() + offsetof(Shader::PushData, ud_regs) +
                            4 * packed++,
                        &cs[Vulkan::ComputeReg::UserData0 + reg], 4);
        }
    }
    const std::string error = ZqTest::RequireDevice().Run(records.spirv[0], job);
    ASSERT_TRUE(error.empty()) << error;
    for (u32 i = 0; i < Lanes; ++i) {
        ASSERT_EQ(job.buffers[1][i], input[i] * 3 + 7) << "lane " << i;
    }

    // The second dispatch builds nothing and writes no record.
    EXPECT_EQ(cache->GetComputePipeline(cs), pipeline);
    EXPECT_EQ(records.spirv.size(), 1u);
    EXPECT_EQ(records.compute_keys.size(), 1u);

    // Another output stride is another permutation: a second key and pipeline.
    SetBuffers(4);
    const Vulkan::ComputePipeline* second = cache->GetComputePipeline(cs);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, pipeline);
    EXPECT_EQ(cache->GetComputeKey(), Vulkan::PermutationNameKey(0xC0DE'0000'0000'0001ull, 1));
    EXPECT_EQ(records.compute_keys.size(), 2u);
    SetBuffers(0);
    EXPECT_EQ(cache->GetComputePipeline(cs), pipeline);
}

TEST_F(ComputeLookupTest, AStageWithoutAnInfoGetsNoPipeline) {
    EmptyStages empty;
    cache->SetStageCompiler(&empty);
    EXPECT_EQ(cache->GetComputePipeline(cs), nullptr);
    EXPECT_TRUE(records.compute_keys.empty());
    EXPECT_EQ(cache->GetStageContext().infos[0], nullptr);
    // The map was left unchanged: the real stage builds (and records) the pipeline afterwards.
    cache->SetStageCompiler(&cache->GetPrograms());
    EXPECT_NE(cache->GetComputePipeline(cs), nullptr);
    EXPECT_EQ(records.compute_keys.size(), 1u);
}

} // namespace
