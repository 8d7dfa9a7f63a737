// The graphics lookup's remembered answers against every way a register the key reads can be
// written between two draws, with the command processor, the draw pipe and the real rasterizer on
// lavapipe and no draw preparation (a prepared draw would answer before the memo). The first draw
// of each case puts the memo in step with the register file; after the write the second draw must
// get the key of the new registers, whether the write was marked in the register file's
// written-block mask (the parser's state packets, a compute queue's SET_SH_REG), reset it
// (CLEAR_STATE) or went around it (a host command, a write while no submission ran).

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/handoff.h"
#include "support/scoped_env.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/rasterizer/first_pixels_scene.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"

namespace LookupMemoRoadTest {

using namespace DrawRigTest;
using FirstPixelsTest::PsAddress;
using TestSupport::Pm4Builder;
using TestSupport::ScopedEnv;

/// A second copy of the scene's pixel shader, under another program hash.
constexpr u64 OtherPsAddress = GuestBase + (21ull << 20);
constexpr u64 OtherPsHash = 0x7E57'0000'0003;
/// Written by the stream after its first draw, and by the writer to release the second.
constexpr u64 ReachedLabel = GuestBase + 0x40000;
constexpr u64 ReleaseLabel = GuestBase + 0x40010;
constexpr u32 CbColorControl = 0xA202;
constexpr u32 NormalCopy = 1u << 4 | 0xCCu << 16; ///< the scene's CB_COLOR_CONTROL
constexpr u32 NormalXor = 1u << 4 | 0x66u << 16;
constexpr u32 NormalAnd = 1u << 4 | 0x88u << 16;

u32 Lo(u64 value) {
    return static_cast<u32>(value);
}
u32 Hi(u64 value) {
    return static_cast<u32>(value >> 32);
}

Pm4Builder& WriteLabel(Pm4Builder& b, u64 address, u32 value) {
    return b.Type3(Pm4Builder::Op::WriteData, {0x500, Lo(address), Hi(address), value});
}

/// Waits until the dword at `address` is 1.
Pm4Builder& WaitLabel(Pm4Builder& b, u64 address) {
    return b.Type3(Pm4Builder::Op::WaitRegMem, {3 | 0x10, Lo(address), Hi(address), 1, ~0u, 10});
}

Pm4Builder& SetPixelShader(Pm4Builder& b, u64 address) {
    return b.SetShReg(0x2C08 - 0x2C00, {Lo(address >> 8), Lo(address >> 40)});
}

class LookupMemoRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SetUpPixelUserDirectory(); }

    void SetUp() override {
        const ScopedEnv pipe{"ZQ_DRAW_PIPE", "1"};
        const ScopedEnv workers{"ZQ_PREP_WORKERS", "0"};
        gpu = std::make_unique<GpuRig>(SchedulerTest::SharedInstance());
        ASSERT_NE(gpu->rasterizer->GetDrawPipe(), nullptr);
        ASSERT_TRUE(FirstPixelsTest::PlaceScene());
        ASSERT_TRUE(TestSupport::PlaceGuestShader(
            OtherPsAddress,
            Shader::RecompilerTest::AssembleGcn(FirstPixelsTest::ParameterPixelShader),
            OtherPsHash));
    }
    void TearDown() override { gpu.reset(); }

    /// The key the lookup of the last draw left, read on the command-processor thread.
    Vulkan::GraphicsPipelineKey LastKey() {
        Vulkan::GraphicsPipelineKey key{};
        EXPECT_TRUE(gpu->liverpool->SendCommand<true>(
            [&] { key = gpu->rasterizer->GetPipelineCache().GetStageContext().key; }));
        return key;
    }

    /// Maps compute queue 1 onto `ring`.
    void MapComputeRing(std::vector<u32>& ring) {
        auto& slot = gpu->liverpool->compute_rings[0];
        slot.base_address = reinterpret_cast<VAddr>(ring.data());
        slot.read_pointer_address = reinterpret_cast<VAddr>(&read_pointer);
        slot.size_dwords = static_cast<u32>(ring.size());
        slot.pipe = 0;
    }

    std::unique_ptr<GpuRig> gpu;
    alignas(4) u32 read_pointer = 0;
};

/// One way of writing between the draws, and what the second draw's key must show.
struct WriteCase {
    std::string name;
    /// Appends the write to the stream after the first draw (or a wait for it).
    std::function<void(Pm4Builder&)> in_stream;
    /// Writes from outside the stream once the stream has passed its first draw, when set.
    std::function<void()> outside;
    std::function<void(const Vulkan::GraphicsPipelineKey&)> expect;
};

TEST_F(LookupMemoRoad, EveryWayOfWritingAKeyRegisterReachesTheNextDrawsKey) {
    const auto expect_xor = [](const Vulkan::GraphicsPipelineKey& key) {
        EXPECT_EQ(key.logic_op, 0x66u);
    };
    const auto expect_other_ps = [](const Vulkan::GraphicsPipelineKey& key) {
        EXPECT_EQ(key.stage_hashes[0], Vulkan::PermutationNameKey(OtherPsHash, 0));
    };
    std::vector<u32> compute_ring(64);
    const std::vector<WriteCase> cases{
        {"SET_CONTEXT_REG",
         [](Pm4Builder& b) { b.SetContextReg(CbColorControl - 0xA000, {NormalXor}); }, nullptr,
         expect_xor},
        // A draw without a primitive type goes to the pipe for the draw filter alone, which
        // clears the pipe's mask without a lookup.
        {"SET_CONTEXT_REG, then a packet for the draw filter",
         [](Pm4Builder& b) {
             b.SetContextReg(CbColorControl - 0xA000, {NormalXor});
             b.SetUconfigReg(0xC242 - 0xC000, {0});
             b.DrawIndexAuto(3);
             b.SetUconfigReg(0xC242 - 0xC000, {4});
         },
         nullptr, expect_xor},
        // Written together with a change to another state, which a draw then uses; back to the
        // first state's shader, the first entry must still know of the write made at that draw
        // (a logic operation of its own, so that no other entry holds the state).
        {"SET_CONTEXT_REG with another state drawn between",
         [](Pm4Builder& b) {
             b.SetContextReg(CbColorControl - 0xA000, {NormalAnd});
             SetPixelShader(b, OtherPsAddress);
             b.DrawIndexAuto(3);
             SetPixelShader(b, PsAddress);
         },
         nullptr,
         [](const Vulkan::GraphicsPipelineKey& key) {
             EXPECT_EQ(key.logic_op, 0x88u);
             EXPECT_EQ(key.stage_hashes[0], Vulkan::PermutationNameKey(0x7E57'0000'0002, 0));
         }},
        {"SET_UCONFIG_REG", [](Pm4Builder& b) { b.SetUconfigReg(0xC242 - 0xC000, {6}); }, nullptr,
         [](const Vulkan::GraphicsPipelineKey& key) { EXPECT_EQ(key.PrimitiveType(), 6u); }},
        {"SET_SH_REG", [](Pm4Builder& b) { SetPixelShader(b, OtherPsAddress); }, nullptr,
         expect_other_ps},
        // The pixel shader's registers written by a compute queue while the graphics task waits.
        {"SET_SH_REG on a compute queue", [](Pm4Builder& b) { WaitLabel(b, ReleaseLabel); },
         [this, &compute_ring] {
             Pm4Builder c;
             SetPixelShader(c, OtherPsAddress);
             WriteLabel(c, ReleaseLabel, 1);
             const std::vector<u32> packets = c.Dwords();
             ASSERT_LE(packets.size(), compute_ring.size());
             std::copy(packets.begin(), packets.end(), compute_ring.begin());
             MapComputeRing(compute_ring);
             gpu->liverpool->SubmitAsc(1, reinterpret_cast<VAddr>(compute_ring.data()),
                                       static_cast<u32>(packets.size()));
         },
         expect_other_ps},
        // A host command writes the file directly between the draws.
        {"host command", [](Pm4Builder& b) { WaitLabel(b, ReleaseLabel); },
         [this] {
             AmdGpu::Liverpool& liverpool = *gpu->liverpool;
             liverpool.SendCommand([&liverpool] {
                 liverpool.regs.reg_array[CbColorControl] = NormalXor;
                 const u32 one = 1;
                 GuestMemory::Write(ReleaseLabel, &one, sizeof(one));
             });
         },
         expect_xor},
        // CLEAR_STATE resets CB_COLOR_CONTROL among all others; the shaders, their interface
        // and the primitive type come back, so the blocks marked since say nothing of the colour
        // control's.
        {"CLEAR_STATE",
         [](Pm4Builder& b) {
             b.ClearState();
             for (const auto& [reg, address] :
                  {std::pair{0x2C08u, PsAddress}, std::pair{0x2C48u, FirstPixelsTest::VsAddress}}) {
                 b.SetShReg(reg - 0x2C00, {Lo(address >> 8), Lo(address >> 40), 1, 0});
             }
             b.SetContextReg(0xA191 - 0xA000, {0});    // SPI_PS_INPUT_CNTL_0
             b.SetContextReg(0xA1B1 - 0xA000, {0});    // SPI_VS_OUT_CONFIG
             b.SetContextReg(0xA1B3 - 0xA000, {2, 2}); // SPI_PS_INPUT_ENA, SPI_PS_INPUT_ADDR
             b.SetContextReg(0xA1B6 - 0xA000, {1});    // SPI_PS_IN_CONTROL
             b.SetContextReg(0xA1C5 - 0xA000, {9});    // SPI_SHADER_COL_FORMAT
             b.SetUconfigReg(0xC242 - 0xC000, {4});
         },
         nullptr,
         [](const Vulkan::GraphicsPipelineKey& key) {
             EXPECT_EQ(key.logic_op, 0u);
             EXPECT_NE(key.stage_hashes[3], 0u); // the vertex stage: the key was computed
         }},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 zero = 0;
        ASSERT_TRUE(GuestMemory::Write(ReachedLabel, &zero, sizeof(zero)));
        ASSERT_TRUE(GuestMemory::Write(ReleaseLabel, &zero, sizeof(zero)));
        // The scene's state, and its key remembered.
        ASSERT_TRUE(gpu->Run(FirstPixelsTest::Stream({"plain", false})));
        ASSERT_EQ(LastKey().logic_op, 0xCCu);
        Pm4Builder b;
        b.DrawIndexAuto(3);
        WriteLabel(b, ReachedLabel, 1);
        c.in_stream(b);
        b.DrawIndexAuto(3);
        const std::vector<u32> stream = b.Dwords();
        bool ran = false;
        std::thread submitter{[&] { ran = gpu->Run(stream); }};
        if (c.outside) {
            // The label is polled through the window's own mapping with an atomic load: the
            // record thread writes it while this thread reads it.
            EXPECT_TRUE(TestSupport::Eventually(
                [] { return std::atomic_ref{*reinterpret_cast<u32*>(ReachedLabel)}.load() == 1; }));
            c.outside();
        }
        submitter.join();
        ASSERT_TRUE(ran);
        c.expect(LastKey());
    }
}

TEST_F(LookupMemoRoad, ADrawWithoutAVertexProgramIsDropped) {
    ASSERT_TRUE(gpu->Run(FirstPixelsTest::Stream({"plain", false})));
    // After CLEAR_STATE both programs' addresses are 0: the key has no stages, and creating a
    // pipeline without a vertex stage would crash the driver.
    ASSERT_TRUE(gpu->Run(
        Pm4Builder{}.ClearState().SetUconfigReg(0xC242 - 0xC000, {4}).DrawIndexAuto(3).Dwords()));
    EXPECT_EQ(LastKey().stage_hashes[3], 0u);
    // The scene draws again afterwards.
    ASSERT_TRUE(gpu->Run(FirstPixelsTest::Stream({"plain", false})));
    EXPECT_NE(LastKey().stage_hashes[3], 0u);
}

TEST_F(LookupMemoRoad, AWriteWhileNoSubmissionRunsReachesTheNextSubmissionsKey) {
    ASSERT_TRUE(gpu->Run(FirstPixelsTest::Stream({"plain", false})));
    ASSERT_EQ(LastKey().logic_op, 0xCCu);
    // The command processor is idle: the test writes its file as a tool would.
    gpu->liverpool->regs.reg_array[CbColorControl] = NormalXor;
    ASSERT_TRUE(gpu->Run(Pm4Builder{}.DrawIndexAuto(3).Dwords()));
    EXPECT_EQ(LastKey().logic_op, 0x66u);
    // Back, through a packet, with the memo answering the old state again.
    ASSERT_TRUE(gpu->Run(Pm4Builder{}
                             .SetContextReg(CbColorControl - 0xA000, {NormalCopy})
                             .DrawIndexAuto(3)
                             .Dwords()));
    EXPECT_EQ(LastKey().logic_op, 0xCCu);
}

} // namespace LookupMemoRoadTest
