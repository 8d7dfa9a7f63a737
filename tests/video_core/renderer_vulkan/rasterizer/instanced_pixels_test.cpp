// Instanced pixels: a PM4 stream through the command processor with the real rasterizer, caches
// and scheduler on lavapipe, whose fetch shader reads one attribute per vertex (v0), one per
// instance (v3) and one per four instances (v1, with VGT_INSTANCE_STEP_RATE_0 = 4). The two
// per-instance attributes share one guest buffer (their ranges overlap and merge into one). Eight
// instances each fill one 16 x 32 cell of the target; the target read back is compared with a CPU
// reference: cell i in the colour of record i / 4.

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory/guest_access.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/guest_shader.h"
#include "video_core/renderer_vulkan/rasterizer/pixel_scene.h"

namespace InstancedPixelsTest {

using namespace DrawRigTest;
using TestSupport::Pm4Builder;

constexpr u64 Target = GuestBase + (1ull << 20);
constexpr u64 VsAddress = GuestBase + (22ull << 20);
constexpr u64 PsAddress = VsAddress + 0x1000;
constexpr u64 FetchAddress = VsAddress + 0x2000;
constexpr u64 Corners = VsAddress + 0x3000;
constexpr u64 Instances = VsAddress + 0x3400;
constexpr u64 SharpTable = VsAddress + 0x3800;
constexpr u32 Size = 64;
constexpr u32 ClearWord = 0x80FF4000;
constexpr u32 InstanceCount = 8;
constexpr u32 StepRate = 4;

// The corner (v0) into v[4:5], the instance's cell origin (v3) into v[6:7] and the colour of its
// group of four (v1) into v[8:11]; the V#s sit at dwords 0, 4 and 8 of the table at s[2:3].
constexpr const char* FetchShader = R"(s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_load_dwordx4 s[16:19], s[2:3], 0x8
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
buffer_load_format_xy v[6:7], v3, s[12:15], 0 idxen
buffer_load_format_xyzw v[8:11], v1, s[16:19], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// Corner + origin as the position, the fetched colour as parameter 0.
constexpr const char* VertexShader = R"(s_mov_b32 vcc_hi, 0x1234
s_swappc_b64 s[0:1], s[4:5]
v_add_f32 v4, v4, v6
v_add_f32 v5, v5, v7
v_mov_b32 v12, 0
v_mov_b32 v13, 1.0
exp pos0 v4, v5, v12, v13 done
exp param0 v8, v9, v10, v11
s_endpgm
)";

/// The colour word of instance record `i` (distinct for every record).
u32 RecordColor(u32 i) {
    return 0xFF000000u | ((i * 37 + 20) << 16) | ((i * 29 + 10) << 8) | (200 - i * 23);
}

std::array<u32, 4> VSharp(u64 address, u32 stride, u32 records, u32 data_format,
                          u32 number_format) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | (stride << 16), records,
            (data_format << 15) | (number_format << 12) | 0xFAC};
}

std::vector<u32> Stream() {
    Pm4Builder b;
    const auto context = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetShReg(reg - 0x2C00, values);
    };
    SetPixelTarget(b, Target, Size, ClearWord);
    // The pixel shader: 8 VGPRs, PERSP_CENTER, parameter 0.
    sh(0x2C08, {static_cast<u32>(PsAddress >> 8), static_cast<u32>(PsAddress >> 40), 1, 0});
    context(0xA191, {0});
    context(0xA1B3, {2, 2});
    context(0xA1B6, {1});
    context(0xA1C5, {9});
    // The vertex shader: the V# table at s[2:3], the fetch shader at s[4:5]; 16 VGPRs, of which
    // the hardware fills v0 to v3 (VGPR_COMP_CNT 3).
    b.SetShReg(0x2C4C - 0x2C00,
               {0, 0, static_cast<u32>(SharpTable), static_cast<u32>(SharpTable >> 32),
                static_cast<u32>(FetchAddress), static_cast<u32>(FetchAddress >> 32)});
    sh(0x2C48, {static_cast<u32>(VsAddress >> 8), static_cast<u32>(VsAddress >> 40),
                3u | (2u << 6) | (3u << 24), 6u << 1});
    context(0xA1B1, {0});
    context(0xA2A8, {StepRate, 0}); // VGT_INSTANCE_STEP_RATE_0 and _1
    b.SetUconfigReg(0xC242 - 0xC000, {4});
    b.Type3(Pm4Builder::Op::NumInstances, {InstanceCount});
    b.DrawIndexAuto(6);
    return b.Dwords();
}

/// The shaders, the corner and instance buffers, their V#s and the target in guest memory.
void PlaceScene() {
    ASSERT_TRUE(TestSupport::PlaceGuestShader(
        VsAddress, Shader::RecompilerTest::AssembleGcn(VertexShader), 0x7E57'0000'0021));
    ASSERT_TRUE(TestSupport::PlaceGuestShader(
        PsAddress, Shader::RecompilerTest::AssembleGcn(ParameterPixelShader), 0x7E57'0000'0022));
    const std::vector<u32> fetch = Shader::RecompilerTest::AssembleGcn(FetchShader);
    ASSERT_TRUE(GuestMemory::Write(FetchAddress, fetch.data(), fetch.size() * 4));
    // Two triangles over one 0.5 x 1.0 cell from its origin.
    const std::array<f32, 12> corners{0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 1.0f,
                                      0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 1.0f};
    ASSERT_TRUE(GuestMemory::Write(Corners, corners.data(), sizeof(corners)));
    // Instance records of 16 bytes: the cell origin (two floats), then a colour word.
    std::array<u32, 4 * InstanceCount> records{};
    for (u32 i = 0; i < InstanceCount; ++i) {
        records[4 * i] = FloatBits(-1.0f + 0.5f * static_cast<f32>(i % 4));
        records[4 * i + 1] = FloatBits(-1.0f + 1.0f * static_cast<f32>(i / 4));
        records[4 * i + 2] = RecordColor(i);
    }
    ASSERT_TRUE(GuestMemory::Write(Instances, records.data(), sizeof(records)));
    // Corners: 6 records of 32_32 float. Origins: every record, 32_32 float. Colours: the colour
    // words of the first two records (one per group of four instances), 8_8_8_8 unorm, 8 bytes
    // into the same buffer.
    std::array<u32, 12> table{};
    const auto place = [&](u32 at, const std::array<u32, 4>& sharp) {
        std::copy(sharp.begin(), sharp.end(), table.begin() + at);
    };
    place(0, VSharp(Corners, 8, 6, 11, 7));
    place(4, VSharp(Instances, 16, InstanceCount, 11, 7));
    place(8, VSharp(Instances + 8, 16, InstanceCount / StepRate, 10, 0));
    ASSERT_TRUE(GuestMemory::Write(SharpTable, table.data(), sizeof(table)));
    const std::vector<u32> background(Size * Size, ClearWord);
    ASSERT_TRUE(GuestMemory::Write(Target, background.data(), background.size() * 4));
}

TEST(InstancedPixels, StepRateAttributesAndMergedRangesDrawEveryCell) {
    SetUpPixelUserDirectory();
    GpuRig gpu{SchedulerTest::SharedInstance()};
    ASSERT_NO_FATAL_FAILURE(PlaceScene());
    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    const std::vector<u32> texels = gpu.ReadTarget();
    ASSERT_EQ(texels.size(), Size * Size);
    u32 mismatches = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const u32 instance = x / 16 + 4 * (y / 32);
            const u32 expected = RecordColor(instance / StepRate);
            const u32 got = texels[y * Size + x];
            if (!NearTexel(got, expected) && ++mismatches <= 4) {
                ADD_FAILURE() << "pixel " << x << "," << y << " (instance " << instance << ") is "
                              << std::hex << got << ", expected " << expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

} // namespace InstancedPixelsTest
