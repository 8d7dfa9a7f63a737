// Runtime infos from register files: the pixel inputs, the position-export packing, the geometry
// stage's fields and copy shader, dual-source blending, compute sizes, and that a stage writes
// nothing but its own fields.

#include <array>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "core/memory/memory_test_util.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_runtime_info.h"

namespace {

using Core::MemoryManager;
using Shader::HwStage;
using Shader::SwStage;
using Shader::VsOutput;

constexpr u64 RtWindowSize = 0x10000000;
constexpr u64 RtMapped = 0x20000;

class StageRuntimeInfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = MemoryTest::FreeRange(RtWindowSize);
        MemoryManager::Instance().SetPlacementWindowForTests(window_, window_ + RtWindowSize);
    }

    void SetUp() override {
        MemoryManager::Instance().ResetForTests();
        u64 address = window_;
        ASSERT_EQ(
            MemoryManager::Instance().MapFlexible(&address, RtMapped, 0x3, GuestMemory::MapFixed),
            0);
        context.regs = &regs;
    }
    void TearDown() override { MemoryManager::Instance().ResetForTests(); }

    std::optional<Shader::RuntimeInfo> Build(HwStage hw, SwStage sw) {
        return Vulkan::BuildRuntimeInfo(context, {profile, depth_clip_control, compute}, hw, sw);
    }

    /// A copy shader of `dwords` s_nop words at `address` with its binary-info block and `hash`,
    /// named by the vertex stage's program registers.
    void PlaceCopyShader(u64 address, u32 dwords, u64 hash) {
        u32* code = reinterpret_cast<u32*>(address);
        for (u32 i = 0; i < dwords; ++i) {
            code[i] = 0xBF800000;
        }
        u32* block = code + dwords;
        block[0] = 0x5362724F; // "OrbShdr"
        block[1] = 0x00726468;
        block[2] = (dwords * 4) << 8;
        block[3] = 0;
        std::memcpy(block + 4, &hash, sizeof(hash));
        regs.reg_array[0x2C48] = static_cast<u32>(address >> 8);
        regs.reg_array[0x2C49] = static_cast<u32>(address >> 40);
    }

    static inline u64 window_ = 0;
    AmdGpu::RegisterFile regs{};
    Vulkan::StageContext context{};
    Shader::Profile profile{};
    bool depth_clip_control = true;
    std::optional<Vulkan::ComputeRegisters> compute;
};

TEST_F(StageRuntimeInfoTest, PixelInputRecordsFollowTheInputCount) {
    for (u32 i = 0; i < 32; ++i) {
        // parameter i, default bit, default value 2, flat
        regs.reg_array[0xA191 + i] = i | 1u << 5 | 2u << 8 | 1u << 10;
    }
    for (const u32 count : {0u, 20u, 40u}) {
        regs.reg_array[0xA1B6] = count;
        const auto info = Build(HwStage::Fragment, SwStage::Fragment);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->num_fs_inputs, count);
        for (u32 i = 0; i < 32; ++i) {
            const Shader::PsInput& in = info->fs_inputs[i];
            if (i < count) {
                EXPECT_EQ(in.source_param, i);
                EXPECT_EQ(in.uses_default, 1);
                EXPECT_EQ(in.flat_shaded, 1);
                EXPECT_EQ(in.default_select, 2);
            } else {
                EXPECT_EQ(std::memcmp(&in, "\0\0\0\0", 4), 0) << "record " << i << " of " << count;
            }
        }
    }
}

TEST_F(StageRuntimeInfoTest, PositionExportVectorsArePacked) {
    struct Case {
        u32 cntl;
        u32 count;
        std::array<Shader::VsOutputMap, 3> outputs;
    };
    using enum VsOutput;
    const auto clip = [](u32 d) { return static_cast<VsOutput>(15 + d); };
    const auto cull = [](u32 d) { return static_cast<VsOutput>(7 + d); };
    const Case cases[] = {
        {0, 0, {}},
        // misc only: point size, GS cut (edge flag clear), render-target index, viewport
        {1u << 21 | 1u << 16 | 1u << 25 | 1u << 18 | 1u << 19,
         1,
         {{{PointSize, GsCutFlag, RenderTargetIndex, ViewportIndex}}}},
        // edge flag beats GS cut, kill beats render-target index
        {1u << 21 | 1u << 17 | 1u << 25 | 1u << 20 | 1u << 18,
         1,
         {{{None, EdgeFlag, KillFlag, None}}}},
        // distances 4-7 alone land in the first vector; clip beats cull
        {1u << 23 | 1u << 4 | 1u << (8 + 4) | 1u << (8 + 6), 1, {{{clip(4), None, cull(6), None}}}},
        // all three vectors
        {1u << 21 | 1u << 22 | 1u << 23 | 0x0Fu | 0xF0u << 8 | 1u << 16,
         3,
         {{{PointSize, None, None, None},
           {clip(0), clip(1), clip(2), clip(3)},
           {cull(4), cull(5), cull(6), cull(7)}}}},
    };
    for (const Case& c : cases) {
        std::array<Shader::VsOutputMap, 3> outputs{};
        EXPECT_EQ(Vulkan::VsOutputMap(outputs, c.cntl), c.count) << std::hex << c.cntl;
        EXPECT_EQ(outputs, c.outputs) << std::hex << c.cntl;
    }
    regs.reg_array[0xA207] = cases[4].cntl;
    const auto info = Build(HwStage::Vertex, SwStage::Vertex);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vs_outputs, cases[4].outputs);
}

TEST_F(StageRuntimeInfoTest, GeometryStageFieldsAndCopyShader) {
    PlaceCopyShader(window_ + 0x1000, 12, 0x1234'5678'9ABC'DEF0ull);
    regs.reg_array[0xA2E4] = 0x09; // 2 instances (byte >> 2)
    regs.reg_array[0xA2CE] = 0xF802;
    regs.reg_array[0xA2AB] = 12;
    regs.reg_array[0xA2D7] = 8;
    regs.reg_array[0xC242] = 4; // triangle list
    regs.reg_array[0xA2DB] = 1u << 5;
    struct Case {
        u32 stages;
        u32 out_prim;
        u32 expected_input;
        u32 expected_output;
    };
    const Case cases[] = {
        {0xB0, 2, 4, 2},                      // bit 27 clear: bits 0-5 for every stream
        {0xB0, 1u << 27 | 2u << 6 | 1, 4, 1}, // bit 27 set: stream 0's field
        {0xAD, 2, 2, 2},                      // tessellation feeds: topology 1 gives lines
    };
    for (const Case& c : cases) {
        regs.reg_array[0xA2D5] = c.stages;
        regs.reg_array[0xA29B] = c.out_prim;
        const auto info = Build(HwStage::Geometry, SwStage::Geometry);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->geometry.gs_input_primitive, c.expected_input);
        EXPECT_EQ(info->geometry.gs_output_primitive, c.expected_output);
        EXPECT_EQ(info->geometry.gs_invocations, 2u);
        EXPECT_EQ(info->geometry.gs_output_vertices, 2u);
        EXPECT_EQ(info->geometry.gs_input_vertex_dwords, 12u);
        EXPECT_EQ(info->geometry.gs_vert_itemsize, 8u);
        EXPECT_EQ(info->gs_copy_shader_hash, 0x1234'5678'9ABC'DEF0ull);
        EXPECT_EQ(info->gs_copy_shader_code.size(), 12u);
        EXPECT_EQ(info->gs_copy_shader_code.data(), reinterpret_cast<const u32*>(window_ + 0x1000));
    }
    regs.reg_array[0xA2E4] = 0x02; // low bits set but the byte is not above 3
    EXPECT_EQ(Build(HwStage::Geometry, SwStage::Geometry)->geometry.gs_invocations, 1u);
}

TEST_F(StageRuntimeInfoTest, CopyShaderRunningPastGuestMemoryFailsTheStage) {
    // The binary info claims more code than the mapping holds.
    PlaceCopyShader(window_ + RtMapped - 0x100, 4, 1);
    reinterpret_cast<u32*>(window_ + RtMapped - 0x100)[4 + 2] = 0x1000u << 8;
    regs.reg_array[0xA2D5] = 0xB0;
    EXPECT_FALSE(Build(HwStage::Geometry, SwStage::Geometry));
}

TEST_F(StageRuntimeInfoTest, DualSourceBlendingFromTheFirstTargetsFactors) {
    const auto blend = [](u32 color_src, u32 color_dst, u32 alpha_src, u32 alpha_dst,
                          bool separate) {
        return color_src | color_dst << 8 | alpha_src << 16 | alpha_dst << 24 |
               u32{separate} << 29 | 1u << 30;
    };
    struct Case {
        u32 control;
        bool expected;
    };
    const Case cases[] = {
        {blend(4, 5, 1, 0, false), false},
        {blend(15, 5, 1, 0, false), true},  // second-source colour as source factor
        {blend(1, 18, 1, 0, false), true},  // one minus second-source alpha as destination
        {blend(1, 0, 17, 0, false), false}, // alpha factors ignored without separate alpha
        {blend(1, 0, 17, 0, true), true},
        {blend(1, 0, 1, 16, true), true},
        {blend(1, 0, 14, 19, true), false},               // constant factors around the range
        {blend(15, 0, 0, 0, false) & ~(1u << 30), false}, // blending off
    };
    for (const Case& c : cases) {
        regs.reg_array[0xA1E0] = c.control;
        EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment)->dual_source_blending, c.expected)
            << std::hex << c.control;
    }
}

TEST_F(StageRuntimeInfoTest, ComputeSizesAndTheUnwrittenBytesStayZero) {
    std::array<u32, 80> cs{};
    cs[0x07] = 0xFFFF'0040; // 64; the high half is not part of the size
    cs[0x08] = 2;
    cs[0x09] = 1;
    cs[0x12] = 0x3 | 1u << 16 | 2u << 12 | 1u << 24;
    cs[0x13] = 4u << 1 | 1u << 7 | 1u << 9 | 3u << 15;
    compute = Vulkan::ComputeRegisters{cs};
    regs.reg_array.fill(0xFFFFFFFF); // the graphics registers are not read
    const auto info = Build(HwStage::Compute, SwStage::Compute);
    ASSERT_TRUE(info);
    Shader::RuntimeInfo expected;
    std::memset(static_cast<void*>(&expected), 0, sizeof(expected));
    expected.logical_stage = 5;
    expected.hw_stage = HwStage::Compute;
    expected.denorm_mode_f32 = 1;
    expected.round_mode_f32 = 2;
    expected.num_user_data = 4;
    expected.allocated_vgpr_count = 16;
    expected.compute.shared_memory_size = 3 * 512;
    expected.compute.workgroup_size = {64, 2, 1};
    expected.compute.tgid_enable = {1, 0, 1};
    EXPECT_EQ(std::memcmp(&*info, &expected, sizeof(expected)), 0);

    // An export stage with every register set writes its header and the ring item size only.
    regs.reg_array[0x2CCA] = 0;
    regs.reg_array[0x2CCB] = 0;
    regs.reg_array[0xA2AB] = 7;
    const auto es = Build(HwStage::Export, SwStage::Vertex);
    ASSERT_TRUE(es);
    std::memset(static_cast<void*>(&expected), 0, sizeof(expected));
    expected.logical_stage = 3;
    expected.hw_stage = HwStage::Export;
    expected.allocated_vgpr_count = 4;
    expected.es_vertex_data_dwords = 7;
    expected.step_rate_0 = expected.step_rate_1 = 0xFFFFFFFF;
    // 0xFFFFFFFF with bit 1 cleared is not a rectangle or quad list.
    EXPECT_EQ(std::memcmp(&*es, &expected, sizeof(expected)), 0);
}

TEST_F(StageRuntimeInfoTest, VertexAndPixelRegisterFields) {
    regs.reg_array[0xA204] = 0x2A | 1u << 16; // clip planes 1, 3, 5; clipping disabled
    regs.reg_array[0xC242] = 0x13;            // quad list: emulated, not a rectangle list
    regs.reg_array[0xA2A8] = 3;
    regs.reg_array[0xA2A9] = 5;
    context.draw_params = {0x12, 0x34};
    depth_clip_control = false;
    auto vs = Build(HwStage::Vertex, SwStage::Vertex);
    ASSERT_TRUE(vs);
    EXPECT_EQ(vs->user_clip_plane_mask, 0x2Au);
    EXPECT_TRUE(vs->clip_space_conversion);
    EXPECT_TRUE(vs->depth_range_remap);
    EXPECT_TRUE(vs->tess_emulated_primitive);
    EXPECT_EQ(vs->step_rate_0, 3u);
    EXPECT_EQ(vs->step_rate_1, 5u);
    EXPECT_EQ(vs->vertex_offset_sh, 0x12);
    EXPECT_EQ(vs->instance_offset_sh, 0x34);
    regs.reg_array[0xA204] = 1u << 19; // the guest's own [0, 1] depth range
    regs.reg_array[0xC242] = 0x11;     // rectangle list: clipping off
    vs = Build(HwStage::Vertex, SwStage::Vertex);
    EXPECT_FALSE(vs->depth_range_remap);
    EXPECT_TRUE(vs->clip_space_conversion);

    regs.reg_array[0xA1B3] = 1u << 14;
    regs.reg_array[0xA1B4] = 1u << 14;
    regs.reg_array[0xA2F8] = 2; // 4 samples
    regs.reg_array[0xA203] = 1u << 2 | 1u << 7;
    regs.reg_array[0xA1B8] = 1u << 24;
    auto ps = Build(HwStage::Fragment, SwStage::Fragment);
    EXPECT_EQ(ps->num_samples, 4);
    EXPECT_EQ(ps->depth_export_mask, 0b1010u);
    EXPECT_EQ(ps->front_face_int, 1);
    regs.reg_array[0xA1B4] = 0; // sample coverage only enabled, not addressed
    EXPECT_EQ(Build(HwStage::Fragment, SwStage::Fragment)->num_samples, 1);

    // The clip-distance input only on the driver that needs it, and only without a stage that
    // would carry the distances itself.
    regs.reg_array[0xA204] = 1;
    EXPECT_FALSE(Build(HwStage::Fragment, SwStage::Fragment)->fs_clip_distance_input);
    profile.clip_distance_emulation = true;
    EXPECT_TRUE(Build(HwStage::Fragment, SwStage::Fragment)->fs_clip_distance_input);
    regs.reg_array[0xA2D5] = 1u << 5;
    EXPECT_FALSE(Build(HwStage::Fragment, SwStage::Fragment)->fs_clip_distance_input);
}

} // namespace
