// The recompiler end to end on the Vulkan device: GCN code assembled by llvm-mc goes through
// TranslateProgram and the SPIR-V backend, passes spirv-val, and runs with the buffers its Info
// lists; the results equal a CPU reference. Vertex and pixel stages become shader modules.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/recompiler/device_stage.h"

namespace Shader::RecompilerTest {
namespace {

using ZqTest::ComputeJob;
using ZqTest::RequireDevice;

constexpr u32 LANES = 64;

// out[i] = f(in[i]): five rounds of acc = 2 acc + x in a scalar loop, then lanes with an odd x
// invert acc under a narrowed EXEC mask that a branch skips when no lane is left.
constexpr const char* LOOP_AND_BRANCH = R"(
s_mov_b32 vcc_hi, 0x1234
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v3, 0
s_mov_b32 s8, 5
v_lshlrev_b32 v3, 1, v3
v_add_i32 v3, vcc, v3, v2
s_sub_u32 s8, s8, 1
s_cmp_lg_u32 s8, 0
s_cbranch_scc1 -5
v_and_b32 v4, 1, v2
v_cmp_eq_u32 vcc, 1, v4
s_and_saveexec_b64 s[10:11], vcc
s_cbranch_execz 1
v_not_b32 v3, v3
s_or_b64 exec, exec, s[10:11]
buffer_store_dword v3, v1, s[4:7], 0 offen
s_endpgm
)";

u32 LoopAndBranchReference(u32 x) {
    u32 acc = 0;
    for (int round = 0; round < 5; ++round) {
        acc = 2 * acc + x;
    }
    return (x & 1) != 0 ? ~acc : acc;
}

TEST(RecompilerOnDevice, LoopAndExecBranchMatchTheCpuReference) {
    DeviceStage stage;
    std::copy(RAW_BUFFER_SHARP.begin(), RAW_BUFFER_SHARP.end(), stage.user_data.begin());
    std::copy(RAW_BUFFER_SHARP.begin(), RAW_BUFFER_SHARP.end(), stage.user_data.begin() + 4);
    stage.runtime_info.num_user_data = 8;
    stage.Compile(AssembleGcn(LOOP_AND_BRANCH));
    ASSERT_FALSE(HasFailure());
    // Both guest buffers are listed, the input first.
    ASSERT_EQ(stage.info.buffers.size(), 2u);
    EXPECT_EQ(stage.info.buffers[0].is_written, 0);
    EXPECT_EQ(stage.info.buffers[1].is_written, 1);

    ComputeJob job;
    std::vector<u32> input(LANES);
    for (u32 i = 0; i < LANES; ++i) {
        input[i] = 0x9E3779B9u * (i + 1) >> 7;
    }
    job.buffers = {input, std::vector<u32>(LANES, 0xDEADBEEF)};
    job.push_constants = stage.PushConstants();
    const std::string error = RequireDevice().Run(stage.spirv, job);
    ASSERT_TRUE(error.empty()) << error;
    for (u32 i = 0; i < LANES; ++i) {
        ASSERT_EQ(job.buffers[1][i], LoopAndBranchReference(input[i])) << "lane " << i;
    }
}

TEST(RecompilerOnDevice, MinimalVertexAndPixelStagesBecomeShaderModules) {
    {
        DeviceStage vertex{HwStage::Vertex, SwStage::Vertex};
        vertex.Compile(AssembleGcn(std::string(FIRST_INSTRUCTION) + "v_cvt_f32_u32 v1, v0\n"
                                                                    "v_mov_b32 v2, 1.0\n"
                                                                    "exp pos0 v1, v1, v1, v2 done\n"
                                                                    "exp param0 v2, v1, v2, v2\n"
                                                                    "s_endpgm\n"));
        ASSERT_FALSE(HasFailure());
        const std::string error = RequireDevice().CreateShaderModule(vertex.spirv);
        EXPECT_TRUE(error.empty()) << error;
    }
    {
        DeviceStage pixel{HwStage::Fragment, SwStage::Fragment};
        pixel.runtime_info.color_buffers[0].raw =
            u64{9} << 13 | u64{4} << 24 | u64{5} << 32 | u64{6} << 40 | u64{7} << 48;
        pixel.runtime_info.num_fs_inputs = 1;
        pixel.runtime_info.ps_input_addr = 2; // perspective centre barycentrics in v[0:1]
        pixel.runtime_info.ps_input_ena = 2;
        pixel.Compile(AssembleGcn(std::string(FIRST_INSTRUCTION) +
                                  "s_mov_b32 m0, s0\n"
                                  "v_interp_p1_f32 v2, v0, attr0.x\n"
                                  "v_interp_p2_f32 v2, v1, attr0.x\n"
                                  "v_mov_b32 v3, 1.0\n"
                                  "exp mrt0 v2, v2, v2, v3 done vm\n"
                                  "s_endpgm\n"));
        ASSERT_FALSE(HasFailure());
        const std::string error = RequireDevice().CreateShaderModule(pixel.spirv);
        EXPECT_TRUE(error.empty()) << error;
    }
}

} // namespace
} // namespace Shader::RecompilerTest
