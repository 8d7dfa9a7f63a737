// The graphics pipeline key from the register file: against an independent Python model on random
// register files, the edge cases one by one, the refused vertex inputs, and the binary-info search
// in guest memory (including code that ends near an unmapped page).

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/memory/memory_test_util.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "support/command_output.h"
#include "support/test_paths.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_lookup_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_runtime_info.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Core::MemoryManager;
using Shader::HwStage;
using Shader::SwStage;
using Vulkan::GraphicsPipelineKey;

constexpr u64 WindowSize = 0x10000000;
constexpr u64 Mapped = 0x20000; // 128 KiB of flexible memory at the window's start
constexpr u32 OrbShdrWords[2] = {0x5362724F, 0x00726468}; // "OrbShdr\0"

/// Stage compilation as the key sees it: an Info per hardware stage, with its name key.
class FakeStageCompiler : public Vulkan::StageCompiler {
public:
    Vulkan::CompiledStage CompileStage(Vulkan::StageContext&, HwStage hw_stage, SwStage sw_stage,
                                       const Vulkan::StageParameters& parameters,
                                       Shader::Backend::Bindings&) override {
        calls.push_back({hw_stage, sw_stage});
        last_parameters = parameters;
        Stage& stage = stages[static_cast<u32>(hw_stage)];
        if (!stage.available) {
            return {};
        }
        stage.info.stage = hw_stage;
        stage.info.logical_stage = sw_stage;
        Vulkan::CompiledStage compiled{vk::ShaderModule{}, &stage.info, stage.name_key, {}};
        compiled.fetch_shader = stage.fetch_shader;
        return compiled;
    }

    struct Stage {
        bool available = true;
        Shader::Info info;
        u64 name_key = 0;
        std::optional<Shader::FetchShaderLayout> fetch_shader;
    };
    std::array<Stage, 7> stages{};
    std::vector<std::pair<HwStage, SwStage>> calls;
    std::optional<Vulkan::StageParameters> last_parameters;
};

class GraphicsKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = MemoryTest::FreeRange(WindowSize);
        MemoryManager::Instance().SetPlacementWindowForTests(window_, window_ + WindowSize);
    }

    void SetUp() override {
        MemoryManager::Instance().ResetForTests();
        u64 address = window_;
        ASSERT_EQ(
            MemoryManager::Instance().MapFlexible(&address, Mapped, 0x3, GuestMemory::MapFixed), 0);
        Shader::ThreadFetchSharpCapture() = nullptr;
        scheduler = std::make_unique<Vulkan::Scheduler>(SchedulerTest::SharedInstance(), false);
        cache = std::make_unique<Vulkan::PipelineCache>(SchedulerTest::SharedInstance(), *scheduler,
                                                        nullptr, 14);
        Vulkan::HostFeatures features = cache->GetHostFeatures();
        features.tessellation_shader = true;
        features.geometry_shader = true;
        features.vertex_input_dynamic_state = false;
        features.nv_framebuffer_mixed_samples = false;
        features.amd_mixed_attachment_samples = false;
        features.max_vertex_input_binding_stride = 2048;
        cache->SetHostFeatures(features);
        cache->SetStageCompiler(&compiler);
        context.regs = &regs;
        // One shader per hardware stage, each with its binary-info block right after its code.
        for (u32 stage = 0; stage < 6; ++stage) {
            PlaceShader(ShaderAddress(stage), 16, 0x1000 + stage);
        }
    }

    void TearDown() override {
        Shader::ThreadFetchSharpCapture() = nullptr;
        cache.reset();
        scheduler.reset();
        MemoryManager::Instance().ResetForTests();
    }

    static u64 ShaderAddress(u32 hw_stage) { return window_ + 0x1000 + 0x1000 * hw_stage; }
    static u32* Words(u64 address) { return reinterpret_cast<u32*>(address); }

    /// Code of `dwords` dwords at `address` (s_nop), then the binary-info block with that length
    /// and `hash`.
    static void PlaceShader(u64 address, u32 dwords, u64 hash) {
        u32* code = Words(address);
        for (u32 i = 0; i < dwords; ++i) {
            code[i] = 0xBF800000;
        }
        u32* block = code + dwords;
        block[0] = OrbShdrWords[0];
        block[1] = OrbShdrWords[1];
        block[2] = (dwords * 4) << 8;
        block[3] = 0;
        std::memcpy(block + 4, &hash, sizeof(hash));
    }

    /// Points hardware stage `stage`'s program registers at `address` (0: no program).
    void SetProgram(HwStage stage, u64 address) {
        static constexpr std::array<u32, 6> pgm_lo{0x2C08, 0x2C48, 0x2C88, 0x2CC8, 0x2D08, 0x2D48};
        const u32 reg = pgm_lo[static_cast<u32>(stage)];
        regs.reg_array[reg] = static_cast<u32>(address >> 8);
        regs.reg_array[reg + 1] = static_cast<u32>(address >> 40);
    }

    bool Refresh() { return cache->RefreshGraphicsKey(context); }
    const GraphicsPipelineKey& Key() const { return context.key; }

    static inline u64 window_ = 0;
    AmdGpu::RegisterFile regs{};
    FakeStageCompiler compiler;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::PipelineCache> cache;
    Vulkan::StageContext context{};
};

std::string Hex(const GraphicsPipelineKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const u8*>(&key);
    std::string out;
    for (std::size_t i = 0; i < sizeof(key); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

TEST_F(GraphicsKeyTest, AgreesWithTheIndependentModelOnRandomRegisterFiles) {
    const std::string command = std::string{"python3 "} + ::TestSupport::SourceDir() +
                                "/tests/video_core/renderer_vulkan/pipeline_cache/"
                                "graphics_key_model.py 20261214 3000";
    const std::optional<std::string> output = TestSupport::CommandOutput(command);
    ASSERT_TRUE(output.has_value()) << command;
    std::istringstream lines{*output};
    std::string line;
    int compared = 0;
    int mismatches = 0;
    while (std::getline(lines, line)) {
        std::istringstream in{line};
        regs = {};
        std::string token;
        while (in >> token && token != ";") {
            const std::size_t equals = token.find('=');
            regs.reg_array[std::stoul(token.substr(0, equals))] =
                static_cast<u32>(std::stoul(token.substr(equals + 1)));
        }
        int ps = 0, vs = 0, nv = 0, amd = 0;
        u32 mrt = 0;
        u64 ps_name = 0, vs_name = 0;
        std::string bar, expected;
        in >> ps >> mrt >> ps_name >> vs >> vs_name >> nv >> amd >> bar >> expected;
        SetProgram(HwStage::Fragment, ps ? ShaderAddress(0) : 0);
        SetProgram(HwStage::Vertex, vs ? ShaderAddress(1) : 0);
        compiler.stages[0].info.mrt_mask = static_cast<u8>(mrt);
        compiler.stages[0].name_key = ps_name;
        compiler.stages[1].name_key = vs_name;
        Vulkan::HostFeatures features = cache->GetHostFeatures();
        features.nv_framebuffer_mixed_samples = nv != 0;
        features.amd_mixed_attachment_samples = amd != 0;
        cache->SetHostFeatures(features);
        EXPECT_TRUE(Refresh()) << line.substr(0, 200);
        const std::string got = Hex(Key());
        if (got != expected && ++mismatches <= 3) {
            for (std::size_t i = 0; i < got.size(); i += 2) {
                if (got.compare(i, 2, expected, i, 2) != 0) {
                    ADD_FAILURE() << "case " << compared << ": byte " << i / 2 << " is "
                                  << got.substr(i, 2) << ", the model says "
                                  << expected.substr(i, 2);
                    break;
                }
            }
        }
        ++compared;
    }
    EXPECT_EQ(compared, 3000);
    EXPECT_EQ(mismatches, 0);
}

// Register indices of the edge cases.
constexpr u32 DbRenderControl = 0xA000, DbRenderOverride = 0xA003, DbZInfo = 0xA010,
              DbStencilInfo = 0xA011, DbZReadBase = 0xA012, DbStencilReadBase = 0xA013,
              CbTargetMask = 0xA08E, DbStencilControl = 0xA10B, DbStencilRefMask = 0xA10C,
              CbBlend0 = 0xA1E0, DbDepthControl = 0xA200, CbColorControl = 0xA202,
              VgtStagesEn = 0xA2D5;
constexpr u32 ColorBase(u32 i) {
    return 0xA318 + 15 * i;
}
constexpr u32 ColorInfo(u32 i) {
    return 0xA31C + 15 * i;
}
constexpr u32 ColorAttrib(u32 i) {
    return 0xA31D + 15 * i;
}

TEST_F(GraphicsKeyTest, DepthAttachmentRules) {
    SetProgram(HwStage::Fragment, ShaderAddress(0));
    struct Case {
        const char* name;
        std::vector<std::pair<u32, u32>> set;
        bool used;
    };
    // Depth valid: a read base and a z format; stencil valid: a read base and SINFO bit 0.
    const std::vector<std::pair<u32, u32>> depth_valid{{DbZReadBase, 0x100}, {DbZInfo, 0x3 | 0x4}};
    const std::vector<std::pair<u32, u32>> stencil_valid{{DbStencilReadBase, 0x200},
                                                         {DbStencilInfo, 1}};
    const auto with = [](std::vector<std::pair<u32, u32>> base,
                         std::vector<std::pair<u32, u32>> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const std::vector<Case> cases{
        {"nothing enabled, depth bound", depth_valid, false},
        {"1: override 29 and render 4",
         with(depth_valid, {{DbRenderOverride, 1u << 29}, {DbRenderControl, 1u << 4}}), true},
        {"2: test and write", with(depth_valid, {{DbDepthControl, 0x6}}), true},
        {"3: test, function less, bit 30 clear",
         with(depth_valid, {{DbDepthControl, 0x2 | 1u << 4}}), true},
        {"3 negative: function always without bit 31",
         with(depth_valid, {{DbDepthControl, 0x2 | 7u << 4}}), false},
        {"3: function always with bit 31",
         with(depth_valid, {{DbDepthControl, 0x2 | 7u << 4 | 1u << 31}}), true},
        {"3 negative: bit 30, function never",
         with(depth_valid, {{DbDepthControl, 0x2 | 1u << 30 | 1u << 31}}), false},
        {"4: depth bounds", with(depth_valid, {{DbDepthControl, 0x8}}), true},
        {"4 negative: depth bounds without a depth buffer", {{DbDepthControl, 0x8}}, false},
        {"5: override 29, render 4 clear, override 20",
         with(depth_valid, {{DbRenderOverride, 1u << 29 | 1u << 20}}), true},
        {"5 negative: override 29 alone", with(depth_valid, {{DbRenderOverride, 1u << 29}}), false},
        {"6: stencil, override 28 and 30",
         with(stencil_valid, {{DbRenderOverride, 1u << 28 | 1u << 30}}), true},
        {"7: stencil test, front function less",
         with(stencil_valid, {{DbDepthControl, 0x1 | 1u << 8}}), true},
        {"7 negative: function always, write mask 0, no back face",
         with(stencil_valid, {{DbDepthControl, 0x1 | 7u << 8}, {DbStencilControl, 0x111}}), false},
        {"7: function always, write mask and a front operation",
         with(stencil_valid, {{DbDepthControl, 0x1 | 7u << 8},
                              {DbStencilRefMask, 0xFF << 16},
                              {DbStencilControl, 0x1}}),
         true},
        {"7: back face with its function less",
         with(stencil_valid, {{DbDepthControl, 0x1 | 7u << 8 | 1u << 7 | 1u << 20}}), true},
    };
    for (const Case& c : cases) {
        regs = {};
        SetProgram(HwStage::Fragment, ShaderAddress(0));
        for (const auto& [reg, value] : c.set) {
            regs.reg_array[reg] = value;
        }
        ASSERT_TRUE(Refresh()) << c.name;
        const u8 expected_bits = c.used
                                     ? static_cast<u8>((regs.reg_array[DbZReadBase] ? 3 : 0) |
                                                       (regs.reg_array[DbStencilReadBase] ? 4 : 0))
                                     : 0;
        EXPECT_EQ(Key().depth_stencil & 7, expected_bits) << c.name;
        EXPECT_EQ(Key().depth_samples, c.used && regs.reg_array[DbZReadBase] ? 2 : 1) << c.name;
        EXPECT_TRUE(Key().DepthClamp()) << c.name << ": override bit 16 clear clamps";
    }
}

TEST_F(GraphicsKeyTest, ColourTargetEdgeCases) {
    SetProgram(HwStage::Fragment, ShaderAddress(0));
    compiler.stages[0].info.mrt_mask = 0x0F; // writes targets 0 to 3
    const auto target = [this](u32 i, u32 format, u32 number_type, u32 comp_swap, u32 mask) {
        regs.reg_array[ColorBase(i)] = 0x1000;
        regs.reg_array[ColorInfo(i)] = format << 2 | number_type << 8 | comp_swap << 11;
        regs.reg_array[CbTargetMask] |= mask << (4 * i);
    };
    regs.reg_array[CbColorControl] = 1u << 4; // normal mode
    target(0, 10, 0, 1, 0b0001);              // 8_8_8_8, swap 1: selects Z Y X W
    target(1, 8, 0, 0, 0xF);                  // 10_10_10_2: stored as 9, reversed
    target(2, 16, 0, 0, 0xF);                 // 5_6_5: R and B swapped
    target(3, 4, 0, 0, 0xF);                  // 32-bit unorm
    target(5, 10, 0, 0, 0xF);                 // valid, not written by the shader
    regs.reg_array[CbBlend0 + 2] = 1u << 30 | 0x1234;
    regs.reg_array[ColorAttrib(1)] = 1u << 15;
    ASSERT_TRUE(Refresh());
    const GraphicsPipelineKey& key = Key();
    EXPECT_EQ(key.num_color_attachments, 4u);
    EXPECT_EQ(key.write_masks[0], 0b0100u) << "mask 0b0001 through Z Y X W";
    EXPECT_EQ(key.color_buffers[0].Swizzle(), 0x07040506u);
    EXPECT_EQ(key.color_buffers[1].DataFormat(), 9u);
    EXPECT_EQ(key.color_buffers[1].Swizzle(), 0x04050607u) << "X Y Z W reversed";
    EXPECT_EQ(key.color_buffers[2].DataFormat(), 16u);
    EXPECT_EQ(key.color_buffers[2].Swizzle(), 0x00040506u) << "X Y Z with R and B swapped";
    EXPECT_EQ(key.color_buffers[3].NumberFormat(), 4u);
    EXPECT_EQ(key.color_buffers[3].NumberConversion(), 6u);
    EXPECT_EQ(key.blend_controls[2], 1u << 30 | 0x1234);
    EXPECT_EQ(key.blend_controls[0], 0u);
    // Target 5 lies past the attachment count: it keeps its record but nothing else.
    EXPECT_NE(key.color_buffers[5].raw, 0u);
    EXPECT_EQ(key.write_masks[5], 0u);
    // Samples 2 on target 1, 1 on the others, no depth, no mixed-sample extension: all 1.
    EXPECT_EQ(key.num_samples, 1);
    EXPECT_EQ(key.color_samples, (std::array<u8, 8>{1, 1, 1, 1, 1, 1, 1, 1}));

    // A valid target the shader does not write: all-zero record, blend, mask and samples.
    compiler.stages[0].info.mrt_mask = 0b1101;
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Key().color_buffers[1].raw, 0u);
    EXPECT_EQ(Key().write_masks[1], 0u);
    EXPECT_EQ(Key().color_samples[1], 0) << "not processed; the others agree, so no fix-up";

    // Two targets with 2 and 4 samples.
    regs.reg_array[ColorAttrib(0)] = 1u << 15;
    regs.reg_array[ColorAttrib(2)] = 2u << 15;
    regs.reg_array[ColorAttrib(3)] = 2u << 15;
    compiler.stages[0].info.mrt_mask = 0b0001 | 0b0100;
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Key().num_samples, 1);
    EXPECT_EQ(Key().color_samples, (std::array<u8, 8>{1, 1, 1, 1, 1, 1, 1, 1}));
    Vulkan::HostFeatures amd = cache->GetHostFeatures();
    amd.amd_mixed_attachment_samples = true;
    cache->SetHostFeatures(amd);
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Key().num_samples, 4);
    EXPECT_EQ(Key().color_samples, (std::array<u8, 8>{2, 0, 4, 0, 0, 0, 0, 0}));

    // Mode 0: no colour records, blends, masks or samples, but the count follows the shader.
    regs.reg_array[CbColorControl] = 0;
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Key().num_color_attachments, 3u);
    EXPECT_EQ(Key().color_buffers[0].raw, 0u);
    EXPECT_EQ(Key().write_masks[0], 0u);
    EXPECT_EQ(Key().color_samples[0], 0);
}

TEST_F(GraphicsKeyTest, StageValues) {
    SetProgram(HwStage::Fragment, ShaderAddress(0));
    for (u32 stage = 1; stage < 6; ++stage) {
        SetProgram(static_cast<HwStage>(stage), ShaderAddress(stage));
    }
    using Calls = std::vector<std::pair<HwStage, SwStage>>;
    struct Case {
        u32 value;
        bool tessellation, geometry;
        bool result;
        Calls calls;
        const char* warning;
    };
    const std::vector<Case> cases{
        {0x00,
         true,
         true,
         true,
         {{HwStage::Fragment, SwStage::Fragment}, {HwStage::Vertex, SwStage::Vertex}},
         nullptr},
        {0x45,
         true,
         true,
         true,
         {{HwStage::Fragment, SwStage::Fragment},
          {HwStage::Hull, SwStage::TessellationControl},
          {HwStage::Vertex, SwStage::TessellationEval},
          {HwStage::Local, SwStage::Vertex}},
         nullptr},
        {0x45, false, true, false, {{HwStage::Fragment, SwStage::Fragment}}, nullptr},
        {0xAD,
         true,
         true,
         true,
         {{HwStage::Fragment, SwStage::Fragment},
          {HwStage::Hull, SwStage::TessellationControl},
          {HwStage::Export, SwStage::TessellationEval},
          {HwStage::Local, SwStage::Vertex},
          {HwStage::Geometry, SwStage::Geometry}},
         nullptr},
        {0xAD,
         true,
         false,
         false,
         {{HwStage::Fragment, SwStage::Fragment}},
         "Geometry shader stage unsupported, skipping"},
        {0xB0,
         true,
         true,
         true,
         {{HwStage::Fragment, SwStage::Fragment},
          {HwStage::Export, SwStage::Vertex},
          {HwStage::Geometry, SwStage::Geometry}},
         nullptr},
        {0x01,
         true,
         true,
         false,
         {{HwStage::Fragment, SwStage::Fragment}},
         "unimplemented shader stage 1"},
    };
    for (const Case& c : cases) {
        regs.reg_array[VgtStagesEn] = c.value;
        Vulkan::HostFeatures features = cache->GetHostFeatures();
        features.tessellation_shader = c.tessellation;
        features.geometry_shader = c.geometry;
        cache->SetHostFeatures(features);
        compiler.calls.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Refresh(), c.result) << c.value;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(compiler.calls, c.calls) << c.value;
        if (c.warning) {
            EXPECT_THAT(log, testing::HasSubstr(c.warning)) << c.value;
        } else {
            EXPECT_EQ(log, "") << c.value;
        }
        EXPECT_FALSE(context.stage_failed) << c.value;
    }
    // The GS features the geometry path cannot build.
    regs.reg_array[VgtStagesEn] = 0xB0;
    regs.reg_array[0xA2E5] = 1; // VGT_STRMOUT_CONFIG
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Refresh());
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Geometry shader features unsupported, skipping"));
}

// Stage compilation that also writes down, per call, the stage, its parameters with the user-data
// values, and the stage's runtime info built from the same context.
class RecordingStageCompiler : public FakeStageCompiler {
public:
    Vulkan::CompiledStage CompileStage(Vulkan::StageContext& context, HwStage hw_stage,
                                       SwStage sw_stage, const Vulkan::StageParameters& parameters,
                                       Shader::Backend::Bindings& bindings) override {
        const Vulkan::RuntimeInfoSources sources{profile, false, std::nullopt};
        const std::optional<Shader::RuntimeInfo> runtime =
            Vulkan::BuildRuntimeInfo(context, sources, hw_stage, sw_stage);
        std::ostringstream out;
        out << static_cast<u32>(hw_stage) << '/' << static_cast<u32>(sw_stage) << ' '
            << parameters.code << ' ' << parameters.code_dwords << ' ' << parameters.hash << ':';
        for (const u32 value : parameters.user_data) {
            out << ' ' << value;
        }
        out << " |";
        if (runtime) {
            const auto* bytes = reinterpret_cast<const u8*>(&*runtime);
            for (std::size_t i = 0; i < sizeof(*runtime); ++i) {
                out << ' ' << static_cast<u32>(bytes[i]);
            }
        }
        record += out.str() + '\n';
        return FakeStageCompiler::CompileStage(context, hw_stage, sw_stage, parameters, bindings);
    }

    Shader::Profile profile{};
    std::string record;
};

// The lookup's memo and the draw-preparation workers take an earlier draw's key and stages for a
// draw whose registers equal its registers over GraphicsMemoRegisterRanges. So no register
// outside those ranges may change what the key computation gives: the key, the stages it looks up
// with their parameters and user data, and each stage's runtime info. Random register files, for
// the stage sets the workers prepare; every block of registers outside the ranges is changed in
// turn.
TEST_F(GraphicsKeyTest, RegistersOutsideTheKeptRangesChangeNothingTheKeyComputes) {
    RecordingStageCompiler recording;
    recording.stages[0].info.mrt_mask = 0xFF;
    cache->SetStageCompiler(&recording);
    std::vector<bool> kept(AmdGpu::NumRegisters, false);
    for (const auto& [first, end] : Vulkan::GraphicsMemoRegisterRanges) {
        std::fill(kept.begin() + first, kept.begin() + end, true);
    }
    const auto outcome = [&] {
        recording.record.clear();
        const bool built = Refresh();
        return std::to_string(built) + ' ' + Hex(Key()) + '\n' + recording.record;
    };
    std::mt19937 rng{20261217};
    for (u32 round = 0; round < 16; ++round) {
        // Dense files, and sparse ones, in which single conditions decide more often.
        for (u32& value : regs.reg_array) {
            const u32 word = static_cast<u32>(rng());
            value = round % 4 == 0 ? word : (rng() % 4 == 0 ? word & static_cast<u32>(rng()) : 0);
        }
        regs.reg_array[VgtStagesEn] = round % 2 == 0 ? 0x00 : 0xB0;
        regs.reg_array[0xA290] &= ~(3u << 21); // VGT_GS_MODE: no unsupported geometry features
        regs.reg_array[0xA2E5] = 0;            // VGT_STRMOUT_CONFIG
        regs.reg_array[0xC242] &= 0xF;         // VGT_PRIMITIVE_TYPE
        regs.reg_array[CbColorControl] |= 1u << 4;
        for (u32 stage = 0; stage < 6; ++stage) {
            SetProgram(static_cast<HwStage>(stage), ShaderAddress(stage));
        }
        const std::string expected = outcome();
        ASSERT_NE(recording.record, "") << round;
        for (u32 block = 0; block < AmdGpu::NumRegisters / 32; ++block) {
            const AmdGpu::RegisterFile saved = regs;
            bool changed = false;
            for (u32 reg = block * 32; reg < block * 32 + 32; ++reg) {
                if (!kept[reg]) {
                    regs.reg_array[reg] = ~regs.reg_array[reg] ^ static_cast<u32>(rng());
                    changed = true;
                }
            }
            if (changed) {
                EXPECT_EQ(outcome(), expected)
                    << "round " << round << ": registers " << std::hex << block * 32 << "..";
            }
            regs = saved;
        }
        // The comparison sees what the key reads: the primitive type, a stage's user data.
        for (const u32 reg : {0xC242u, 0x2C0Cu}) {
            regs.reg_array[reg] ^= 1;
            EXPECT_NE(outcome(), expected) << std::hex << reg;
            regs.reg_array[reg] ^= 1;
        }
    }
}

TEST_F(GraphicsKeyTest, MissingStagesAndTheStageParameters) {
    // A vertex stage without a program is no failure; its name key is 0.
    SetProgram(HwStage::Fragment, ShaderAddress(0));
    compiler.stages[0].name_key = 0x77;
    EXPECT_TRUE(Refresh());
    EXPECT_EQ(Key().stage_hashes[3], 0u);
    EXPECT_EQ(Key().stage_hashes[0], 0x77u);
    ASSERT_TRUE(compiler.last_parameters.has_value());
    EXPECT_EQ(compiler.last_parameters->code, Words(ShaderAddress(0)));
    EXPECT_EQ(compiler.last_parameters->code_dwords, 16u);
    EXPECT_EQ(compiler.last_parameters->hash, 0x1000u);
    EXPECT_EQ(compiler.last_parameters->user_data.data(), regs.reg_array.data() + 0x2C0C);
    // A stage whose permutation is not available yet fails the key with the failure flag.
    SetProgram(HwStage::Vertex, ShaderAddress(1));
    compiler.stages[1].available = false;
    EXPECT_FALSE(Refresh());
    EXPECT_TRUE(context.stage_failed);
    // Code whose length runs past accessible memory fails the stage without being read.
    compiler.stages[1].available = true;
    const u64 near_end = window_ + Mapped - 0x100;
    PlaceShader(near_end, 4, 0x55);
    Words(near_end)[4 + 2] = 0x100000 << 8; // 1 MiB of code
    SetProgram(HwStage::Vertex, near_end);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Refresh());
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("runs past accessible guest memory"));
    EXPECT_TRUE(context.stage_failed);
}

TEST_F(GraphicsKeyTest, VertexInputsWithoutAHostFormatOrPastTheStrideLimitRefuseTheKey) {
    SetProgram(HwStage::Fragment, ShaderAddress(0));
    SetProgram(HwStage::Vertex, ShaderAddress(1));
    Shader::FetchShaderLayout layout;
    layout.attributes.push_back(Shader::FetchAttribute{0, 4, 4, 104, 0, 0, 0, 0, 0});
    layout.attributes.push_back(Shader::FetchAttribute{1, 8, 2, 104, 4, 1, 0, 0, 0});
    compiler.stages[1].fetch_shader = layout;
    Shader::FetchSharpCapture capture;
    capture.info = &compiler.stages[1].info;
    capture.layout = layout;
    const auto sharp = [](u32 data_format, u32 number_format, u32 stride) {
        const u32 dword3 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | number_format << 12 | data_format << 15;
        return Shader::FetchSharp{{u64{stride} << 48, u64{dword3} << 32}};
    };
    capture.sharps = {sharp(14, 7, 16), sharp(5, 7, 8)}; // 32_32_32_32 and 16_16 float
    Shader::ThreadFetchSharpCapture() = &capture;
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Key().vertex_formats[0], static_cast<u32>(vk::Format::eR32G32B32A32Sfloat));
    EXPECT_EQ(Key().vertex_formats[1], static_cast<u32>(vk::Format::eR16G16Sfloat));
    EXPECT_EQ(Key().vertex_formats[2], 0u);

    // With dynamic vertex input the formats are left out.
    Vulkan::HostFeatures features = cache->GetHostFeatures();
    features.vertex_input_dynamic_state = true;
    cache->SetHostFeatures(features);
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Key().vertex_formats[0], 0u);
    features.vertex_input_dynamic_state = false;
    cache->SetHostFeatures(features);

    capture.sharps[1] = sharp(15, 7, 8); // data format 15 has no host format
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Refresh());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("has no host format"));
    capture.sharps[1] = sharp(5, 7, 4096);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Refresh());
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("stride 4096 above the device's limit 2048"));
}

TEST_F(GraphicsKeyTest, RectangleListsNeedTessellation) {
    SetProgram(HwStage::Fragment, ShaderAddress(0));
    regs.reg_array[0xC242] = 0x11;
    ASSERT_TRUE(Refresh());
    EXPECT_EQ(Key().PrimitiveType(), 0x11u);
    Vulkan::HostFeatures features = cache->GetHostFeatures();
    features.tessellation_shader = false;
    cache->SetHostFeatures(features);
    EXPECT_FALSE(Refresh());
    regs.reg_array[0xC242] = 0x13;
    EXPECT_FALSE(Refresh());
    regs.reg_array[0xC242] = 0x04;
    EXPECT_TRUE(Refresh());
}

TEST_F(GraphicsKeyTest, BinaryInfoShortcutScanAndNotFound) {
    // Shortcut: s_mov_b32 vcc_hi, literal n puts the block at dword 2n + 2.
    u32* code = Words(window_ + 0x8000);
    code[0] = 0xBEEB03FF;
    code[1] = 5;
    std::memcpy(code + 12, OrbShdrWords, 8);
    EXPECT_EQ(Vulkan::SearchBinaryInfo(code), reinterpret_cast<const u8*>(code + 12));
    // A decoy before the named position shows the shortcut is taken.
    std::memcpy(code + 4, OrbShdrWords, 8);
    EXPECT_EQ(Vulkan::SearchBinaryInfo(code), reinterpret_cast<const u8*>(code + 12));
    // Without the shortcut: the first match in steps of 4 bytes.
    code[0] = 0xBF800000;
    EXPECT_EQ(Vulkan::SearchBinaryInfo(code), reinterpret_cast<const u8*>(code + 4));
    // The magic is seven bytes: the byte after it does not matter, each of the seven does.
    code[5] = OrbShdrWords[1] | 0x5A000000;
    EXPECT_EQ(Vulkan::SearchBinaryInfo(code), reinterpret_cast<const u8*>(code + 4));
    for (const u32 near_miss : {0x5362724Eu, 0x5362624Fu, 0x5462724Fu}) {
        code[4] = near_miss;
        EXPECT_EQ(Vulkan::SearchBinaryInfo(code), reinterpret_cast<const u8*>(code + 12))
            << std::hex << near_miss;
    }
    code[4] = OrbShdrWords[0];
    for (const u32 near_miss : {0x00726469u, 0x00736468u, 0x00726568u}) {
        code[5] = near_miss;
        EXPECT_EQ(Vulkan::SearchBinaryInfo(code), reinterpret_cast<const u8*>(code + 12))
            << std::hex << near_miss;
    }

    // Every position within and across the groups of four that the search compares at once:
    // the first of two blocks wins, a position whose first four bytes match but not the rest
    // (before it, in the same group or the one before) does not, and a block at a position that
    // is not a multiple of four is not one.
    u32* scan = Words(window_ + 0xA000);
    for (u32 at = 0; at < 12; ++at) {
        std::memset(scan, 0, 32 * 4);
        scan[0] = 0xBF800000;
        for (u32 decoy = 0; decoy < at; decoy += 3) {
            scan[decoy] = OrbShdrWords[0];
            scan[decoy + 1] = OrbShdrWords[1] ^ 0x00010000;
        }
        std::memcpy(reinterpret_cast<u8*>(scan + at) + 2, OrbShdrWords, 7);
        std::memcpy(scan + at + 1, OrbShdrWords, 8);
        std::memcpy(scan + at + 9, OrbShdrWords, 8);
        EXPECT_EQ(Vulkan::SearchBinaryInfo(scan), reinterpret_cast<const u8*>(scan + at + 1))
            << "block at dword " << at + 1;
    }
    std::memset(scan, 0, 32 * 4);
    // The last position whose 24 bytes fit before an unmapped page, and the last of the 64 KiB.
    u32* near_end = Words(window_ + Mapped - 92);
    std::memset(near_end, 0, 92);
    std::memcpy(near_end + 17, OrbShdrWords, 8);
    EXPECT_EQ(Vulkan::SearchBinaryInfo(near_end), reinterpret_cast<const u8*>(near_end + 17));
    u32* far = Words(window_ + 0xB000);
    std::memset(far, 0, 0x10000 + 32);
    std::memcpy(far + 0x3FFF, OrbShdrWords, 8);
    EXPECT_EQ(Vulkan::SearchBinaryInfo(far), reinterpret_cast<const u8*>(far + 0x3FFF));
    std::memset(far + 0x3FFF, 0, 8);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto search = [](u64 address) {
        static_cast<void>(Vulkan::SearchBinaryInfo(Words(address)));
        std::_Exit(0);
    };
    // Nothing in 64 KiB of zeros.
    EXPECT_EXIT(search(window_ + 0x9000), testing::ExitedWithCode(23),
                "Shader binary info not found");
    // Code 92 bytes before an unmapped page: the search stops there instead of faulting, and
    // a block whose 24 bytes would pass the page's start is not read.
    std::memset(near_end, 0, 92);
    std::memcpy(near_end + 18, OrbShdrWords, 8);
    EXPECT_EXIT(search(window_ + Mapped - 92), testing::ExitedWithCode(23),
                "Shader binary info not found");
    // A block just past the 64 KiB searched is not found.
    std::memcpy(far + 0x4000, OrbShdrWords, 8);
    EXPECT_EXIT(search(window_ + 0xB000), testing::ExitedWithCode(23),
                "Shader binary info not found");
}

} // namespace
