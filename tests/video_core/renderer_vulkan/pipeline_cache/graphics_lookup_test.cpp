// The graphics lookup on the machine's Vulkan device with the real recompiler: a vertex and a
// pixel shader assembled by llvm-mc, with their binary-info blocks, in guest memory. The new key
// is built once with its log line and key record, every module passes spirv-val, and the pipeline
// draws pixels equal to a CPU reference. A draw prepared by the draw-preparation adapter is used
// while it matches; each reason for not using it is counted once and the computed key still
// gives the pipeline.

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "core/memory/memory_test_util.h"
#include "graphics_scene.h"
#include "harness/vulkan_compute/spirv_tools.h"
#include "job_gate.h"
#include "lookup_test_support.h"
#include "pipeline_render.h"
#include "shader_recompiler/push_data.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/draw_preparation/pipeline_key_builder.h"
#include "video_core/renderer_vulkan/draw_preparation/prepare_draw.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using Core::MemoryManager;
using Counter = Vulkan::GraphicsLookupCounters::Prepared;

constexpr u64 GfxWindowSize = 0x10000000;
constexpr u64 GfxMapped = 0x20000;
using SceneTest::Colour;
using SceneTest::CornerTriangle;
using SceneTest::FirstInstruction;
using SceneTest::PsHash;
using SceneTest::VsHash;

// Calls the fetch shader whose address is in s[4:5].
constexpr const char* FetchCall = "s_swappc_b64 s[0:1], s[4:5]\n";

// One four-component attribute through the V# table at s[2:3].
constexpr const char* FetchOneAttribute = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
s_setpc_b64 s[0:1]
)";

// The lookup's Info line is checked, and the log threshold is read once, at the first line: set
// before main.
[[maybe_unused]] const bool info_log_threshold = [] {
    setenv("ZQ_GPU_LOG", "info", 1);
    return true;
}();

class GraphicsLookupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LookupTest::SetUpGuestSuite(GfxWindowSize, window_); }

    void SetUp() override {
        LookupTest::MapGuest(window_, GfxMapped);
        scheduler = std::make_unique<Vulkan::Scheduler>(SchedulerTest::SharedInstance(), false);
        cache = std::make_unique<Vulkan::PipelineCache>(SchedulerTest::SharedInstance(), *scheduler,
                                                        nullptr, 14, &records);
        cache->GetStageContext().regs = &regs;
        cache->SetStateSignatureSource(&signature);
        SceneTest::SetUpScene(regs, window_);
        counters().prepared.fill(0);
    }

    void TearDown() override {
        builder.reset();
        cache.reset();
        scheduler.reset();
        MemoryManager::Instance().ResetForTests();
    }

    /// A worker prepares the draw through the adapter from its own copy of the registers; the
    /// slot points into the worker's arena.
    void PrepareOnAWorker(Vulkan::PreparedDraw& slot) {
        if (!builder) {
            builder = std::make_unique<Vulkan::PipelineKeyBuilder>(*cache);
        }
        *worker.working = regs;
        Vulkan::PrepareDraw(worker, slot, signature, *builder, reader, false);
    }

    static u32* Guest(u64 offset) { return reinterpret_cast<u32*>(window_ + offset); }
    static Vulkan::GraphicsLookupCounters& counters() {
        return Vulkan::GetGraphicsLookupCounters();
    }
    void SetProgram(u32 hw_stage, u64 address) { SceneTest::SetProgram(regs, hw_stage, address); }

    /// Points the vertex stage (program hash VsHash + 1) at a shader that calls a fetch shader
    /// reading one four-component attribute through the V# table at window offset 0x5000.
    void UseFetchingVertexShader() {
        const u64 vs = window_ + 0x3000;
        const u64 fetch = window_ + 0x4000;
        const u64 table = window_ + 0x5000;
        LookupTest::PlaceShader(Guest(0x3000),
                                Shader::RecompilerTest::AssembleGcn(std::string(FirstInstruction) +
                                                                    FetchCall + CornerTriangle),
                                VsHash + 1);
        const std::vector<u32> fetch_code = Shader::RecompilerTest::AssembleGcn(FetchOneAttribute);
        std::memcpy(Guest(0x4000), fetch_code.data(), fetch_code.size() * 4);
        SetProgram(1, vs);
        auto& a = regs.reg_array;
        const u32 vs_user = Vulkan::StageProgramRegister(1) + 4;
        a[vs_user + 2] = static_cast<u32>(table);
        a[vs_user + 3] = static_cast<u32>(table >> 32);
        a[vs_user + 4] = static_cast<u32>(fetch);
        a[vs_user + 5] = static_cast<u32>(fetch >> 32);
        a[Vulkan::StageProgramRegister(1) + 3] = 6 << 1; // RSRC2_VS: 6 user SGPRs
    }

    /// Writes the V# of that attribute (three 16-byte records at window offset 0x6000) into
    /// guest memory, with no register write.
    static void PutVertexSharp(u32 data_format, u32 number_format) {
        const u64 vertices = window_ + 0x6000;
        u32* v = Guest(0x5000);
        v[0] = static_cast<u32>(vertices);
        v[1] = static_cast<u32>(vertices >> 32) | 16u << 16;
        v[2] = 3;
        v[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | number_format << 12 | data_format << 15;
    }

    /// A pixel shader writing 1.0 to every channel.
    static std::vector<u32> OtherPsCode() {
        return Shader::RecompilerTest::AssembleGcn(
            std::string(FirstInstruction) +
            "v_mov_b32 v0, 1.0\nexp mrt0 v0, v0, v0, v0 done vm\ns_endpgm\n");
    }
    static constexpr u64 OtherPsOffset = 0x7000;

    /// Looks up the scene's state (`first`), then the same with the pixel program pointed at
    /// OtherPsCode (program hash PsHash + 0x20) at OtherPsOffset (`other`), which it leaves set.
    struct TwoStates {
        const Vulkan::GraphicsPipeline* first;
        Vulkan::GraphicsPipelineKey first_key;
        const Vulkan::GraphicsPipeline* other;
        Vulkan::GraphicsPipelineKey other_key;
    };
    TwoStates BuildTwoStates() {
        LookupTest::PlaceShader(Guest(OtherPsOffset), OtherPsCode(), PsHash + 0x20);
        TwoStates states{};
        states.first = cache->GetGraphicsPipeline({}, nullptr);
        states.first_key = cache->GetStageContext().key;
        SetProgram(0, window_ + OtherPsOffset);
        states.other = cache->GetGraphicsPipeline({}, nullptr);
        states.other_key = cache->GetStageContext().key;
        return states;
    }

    std::vector<u8> Draw(const Vulkan::GraphicsPipeline& pipeline) {
        return SceneTest::DrawScene(pipeline, regs, cache->GetHostFeatures());
    }

    static inline u64 window_ = 0;
    AmdGpu::RegisterFile regs{};
    u64 signature = 0x5151;
    LookupTest::RecordedCompiles records;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::PipelineCache> cache;
    std::unique_ptr<Vulkan::PipelineKeyBuilder> builder;
    Vulkan::ShaderDescriptorReader reader;
    Vulkan::PreparationWorkerState worker;
};

u8 Unorm8(f32 v) {
    return static_cast<u8>(v * 255.0f + 0.5f);
}

TEST_F(GraphicsLookupTest, BuildsANewKeyOnceAndDrawsLikeTheCpuReference) {
    const u32 compiles = Vulkan::GetStageCompileCounters().compile.count.load();
    testing::internal::CaptureStderr();
    const Vulkan::GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(pipeline, nullptr) << log;
    EXPECT_EQ(cache->GetLastPreparedDraw(), nullptr);
    EXPECT_EQ(counters().prepared[Counter::None], 1u);
    const Vulkan::GraphicsPipelineKey& key = cache->GetStageContext().key;
    const u64 key_hash = Vulkan::HashGraphicsPipelineKey(key);
    EXPECT_THAT(log,
                testing::HasSubstr(fmt::format("Compiling graphics pipeline {:#x}", key_hash)));
    EXPECT_EQ(key.stage_hashes[0], Vulkan::PermutationNameKey(PsHash, 0));
    EXPECT_EQ(key.stage_hashes[3], Vulkan::PermutationNameKey(VsHash, 0));
    ASSERT_EQ(records.graphics_keys.size(), 1u);
    EXPECT_EQ(records.graphics_keys[0].key, key);
    EXPECT_EQ(records.graphics_keys[0].hash, key_hash);
    // Two modules and the pipeline.
    EXPECT_EQ(Vulkan::GetStageCompileCounters().compile.count.load() - compiles, 3u);
    EXPECT_FALSE(cache->GetStageContext().fetch_shader.has_value());

    ASSERT_EQ(records.spirv.size(), 2u);
    for (const std::vector<u32>& words : records.spirv) {
        const ZqTest::ToolResult val = ZqTest::ValidateSpirv(words, "vulkan1.3");
        EXPECT_TRUE(val.Ok()) << val.output;
    }

    // The same state again: the same pipeline, nothing built or recorded.
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), pipeline);
    EXPECT_EQ(records.graphics_keys.size(), 1u);
    EXPECT_EQ(records.spirv.size(), 2u);
    EXPECT_EQ(Vulkan::GetStageCompileCounters().compile.count.load() - compiles, 3u);

    // Pixel centres with x + y below 6 lie inside the triangle, above it outside; on the line
    // they are too close to the edge to call.
    const std::vector<u8> texels = Draw(*pipeline);
    const std::array<u8, 4> inside{Unorm8(Colour[0] * 0.5f), Unorm8(Colour[1]), Unorm8(Colour[2]),
                                   Unorm8(Colour[3])};
    for (u32 y = 0; y < PipelineTest::RenderSize; ++y) {
        for (u32 x = 0; x < PipelineTest::RenderSize; ++x) {
            if (x + y == 5) {
                continue;
            }
            const u8* t = texels.data() + 4 * (y * PipelineTest::RenderSize + x);
            const std::array<u8, 4> expected = x + y < 5 ? inside : std::array<u8, 4>{};
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_NEAR(t[c], expected[c], 1) << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

// A worker's context keeps the state the key builder made for it; a builder made after the first
// one is gone gives the context its own state, whose program table holds that builder's copies.
TEST_F(GraphicsLookupTest, AWorkerContextKeepsEachBuildersOwnState) {
    ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    const auto ps_info = [&] {
        const auto program = worker.programs.find(PsHash);
        return program != worker.programs.end() ? program->second.info : nullptr;
    };
    Vulkan::PreparedDraw first;
    PrepareOnAWorker(first);
    ASSERT_EQ(first.Status(), Vulkan::PreparedStatus::Prepared);
    const Shader::Info* const first_info = ps_info();
    ASSERT_NE(first_info, nullptr);
    // The same builder again: the same state and copies.
    Vulkan::PreparedDraw again;
    PrepareOnAWorker(again);
    EXPECT_EQ(ps_info(), first_info);

    // Another builder, the first one still alive: its own state and copies.
    std::unique_ptr<Vulkan::PipelineKeyBuilder> first_builder = std::move(builder);
    builder = std::make_unique<Vulkan::PipelineKeyBuilder>(*cache);
    Vulkan::PreparedDraw other;
    PrepareOnAWorker(other);
    ASSERT_EQ(other.Status(), Vulkan::PreparedStatus::Prepared);
    EXPECT_EQ(other.key, first.key);
    const Shader::Info* const other_info = ps_info();
    EXPECT_NE(other_info, first_info);
    // Still its own once the first is gone.
    first_builder.reset();
    PrepareOnAWorker(other);
    EXPECT_EQ(ps_info(), other_info);
    EXPECT_EQ(other_info->stage, Shader::HwStage::Fragment);
}

TEST_F(GraphicsLookupTest, APreparedDrawIsUsedWhileItMatchesAndEachFallBackIsCountedOnce) {
    const Vulkan::GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(pipeline, nullptr);

    Vulkan::PreparedDraw prepared;
    PrepareOnAWorker(prepared);
    ASSERT_EQ(prepared.Status(), Vulkan::PreparedStatus::Prepared);
    EXPECT_EQ(prepared.key, cache->GetStageContext().key);
    ASSERT_EQ(prepared.stage_count, 2u);
    EXPECT_EQ(prepared.stages[0].program_hash, PsHash);
    EXPECT_EQ(prepared.stages[0].variant_index, 0u);
    EXPECT_EQ(prepared.stages[0].flat_buffer_base, window_ + 0x1000);
    // The flat buffer holds at least the sixteen user-data dwords.
    ASSERT_GE(prepared.stages[0].user_data_count, 16u);
    EXPECT_EQ(prepared.stages[0].user_data[0], std::bit_cast<u32>(Colour[0]));
    EXPECT_EQ(prepared.stages[1].program_hash, VsHash);

    Vulkan::Program& vs_program = *cache->GetPrograms().FindProgram(VsHash);
    struct Case {
        const char* name;
        Counter counter;
        std::function<void(Vulkan::PreparedDraw&)> change; ///< of the slot or the state
        std::function<void()> undo;
    };
    const auto nothing = [] {};
    u32& ps_red = regs.reg_array[Vulkan::StageProgramRegister(0) + 4];
    const u32 red = ps_red;
    const std::vector<Case> cases{
        {"used", Counter::Used, [](Vulkan::PreparedDraw&) {}, nothing},
        {"pending", Counter::Pending,
         [](Vulkan::PreparedDraw& p) { p.status = Vulkan::PreparedStatus::Pending; }, nothing},
        {"unavailable", Counter::Unavailable,
         [](Vulkan::PreparedDraw& p) { p.status = Vulkan::PreparedStatus::Unavailable; }, nothing},
        {"regs", Counter::Regs, [](Vulkan::PreparedDraw& p) { ++p.state_hash; }, nothing},
        {"program hash", Counter::ProgramChanged,
         [](Vulkan::PreparedDraw& p) { p.stages[1].program_hash ^= 1; }, nothing},
        {"permutation", Counter::ProgramChanged,
         [](Vulkan::PreparedDraw& p) { p.stages[0].variant_index = 1; }, nothing},
        {"hardware stage", Counter::ProgramChanged,
         [](Vulkan::PreparedDraw& p) { p.stages[0].hw_stage = 6; }, nothing},
        // Other user data: the same permutation and pipeline, but not the prepared flat buffer.
        {"user data", Counter::UserData,
         [&ps_red](Vulkan::PreparedDraw&) { ps_red = std::bit_cast<u32>(0.125f); },
         [&ps_red, red] { ps_red = red; }},
        {"code address", Counter::UserData,
         [](Vulkan::PreparedDraw& p) { p.stages[0].flat_buffer_base += 0x100; }, nothing},
        // A permutation whose recorded vertex attribute is signed while the V# (no records)
        // is not. It has no module of its own; the computed key finds permutation 0 first.
        {"vertex", Counter::Vertex,
         [&vs_program](Vulkan::PreparedDraw& p) {
             Vulkan::ModuleEntry entry{{}, vs_program.modules[0].specialization};
             entry.specialization.fetch_layout.emplace();
             entry.specialization.fetch_layout->attributes.push_back({});
             entry.specialization.vertex_attributes.push_back({});
             entry.specialization.vertex_attributes[0].number_class = 1;
             vs_program.modules.push_back(std::move(entry));
             p.stages[1].variant_index = 1;
         },
         [&vs_program] { vs_program.modules.pop_back(); }},
        {"no pipeline", Counter::NoPipeline,
         [](Vulkan::PreparedDraw& p) {
             p.key.logic_op ^= 1;
             p.key_hash = Vulkan::HashGraphicsPipelineKey(p.key);
         },
         nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::PreparedDraw slot;
        std::memcpy(static_cast<void*>(&slot), &prepared, sizeof(slot));
        c.change(slot);
        counters().prepared.fill(0);
        const u64 records_before = records.graphics_keys.size();
        const Vulkan::GraphicsPipeline* got = cache->GetGraphicsPipeline({}, &slot);
        c.undo();
        for (u32 i = 0; i < Counter::Count; ++i) {
            EXPECT_EQ(counters().prepared[i], i == c.counter ? 1u : 0u)
                << Vulkan::PreparedDrawCounterNames[i];
        }
        // Used or not, the draw gets its pipeline and nothing new is built.
        EXPECT_EQ(got, pipeline);
        EXPECT_EQ(cache->GetLastPreparedDraw(), c.counter == Counter::Used ? &slot : nullptr);
        EXPECT_EQ(records.graphics_keys.size(), records_before);
    }
}

TEST_F(GraphicsLookupTest, AWorkerTakesAPermutationOfOtherVertexFormatsWhichTheLookupRefuses) {
    // The vertex stage calls a fetch shader whose V# reads 32_32_32_32 floats.
    UseFetchingVertexShader();
    PutVertexSharp(14, 7);
    ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    const Vulkan::Program& program = *cache->GetPrograms().FindProgram(VsHash + 1);
    ASSERT_EQ(program.modules.size(), 1u);
    ASSERT_EQ(program.modules[0].specialization.vertex_attributes.size(), 1u);

    // The V# now reads unsigned integers: no permutation matches exactly, but a worker takes
    // permutation 0 regardless of the vertex formats.
    PutVertexSharp(14, 4);
    Vulkan::StageCompileCounters& compile = Vulkan::GetStageCompileCounters();
    const u64 no_variant = compile.no_variant.load();
    Vulkan::PreparedDraw prepared;
    PrepareOnAWorker(prepared);
    ASSERT_EQ(prepared.Status(), Vulkan::PreparedStatus::Prepared);
    EXPECT_EQ(compile.no_variant.load(), no_variant);
    ASSERT_EQ(prepared.stage_count, 2u);
    EXPECT_EQ(prepared.stages[1].program_hash, VsHash + 1);
    EXPECT_EQ(prepared.stages[1].variant_index, 0u);

    // The lookup checks the vertex buffers itself: it refuses the slot and compiles the
    // permutation the unsigned V# needs.
    const Vulkan::GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, &prepared);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(counters().prepared[Counter::Vertex], 1u);
    EXPECT_EQ(cache->GetLastPreparedDraw(), nullptr);
    EXPECT_EQ(program.modules.size(), 2u);
    EXPECT_EQ(cache->GetStageContext().key.stage_hashes[3],
              Vulkan::PermutationNameKey(VsHash + 1, 1));
}

TEST_F(GraphicsLookupTest, APreparedDrawIsRefusedWhenItsVertexFormatChangedWhereTheKeyHoldsIt) {
    // Without dynamic vertex input the key holds each attribute's host format. After a worker
    // prepared the draw, the guest rewrites the V#'s data format in memory (four floats to
    // three: the same number class and swizzle, so the same permutation) without a register
    // write: the prepared key names the old format's pipeline and must not be used.
    cache->SetHostFeatures(cache->GetHostFeatures().WithoutExtensions(
        Vulkan::HostFeatures::VertexInputDynamicState));
    UseFetchingVertexShader();
    PutVertexSharp(14, 7);
    const Vulkan::GraphicsPipeline* four = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(four, nullptr);
    ASSERT_EQ(cache->GetStageContext().key.vertex_formats[0],
              static_cast<u32>(vk::Format::eR32G32B32A32Sfloat));
    Vulkan::PreparedDraw prepared;
    PrepareOnAWorker(prepared);
    ASSERT_EQ(prepared.Status(), Vulkan::PreparedStatus::Prepared);
    ASSERT_EQ(prepared.key, cache->GetStageContext().key);

    struct Case {
        const char* name;
        u32 data_format;
        u32 number_format;
        vk::Format format;
        Counter counter;
    };
    const std::array<Case, 3> cases{{
        {"data format changed", 13, 7, vk::Format::eR32G32B32Sfloat, Counter::Vertex},
        // Normalised bytes: another number format, of the same class as float.
        {"data and number format changed", 10, 0, vk::Format::eR8G8B8A8Unorm, Counter::Vertex},
        {"as prepared", 14, 7, vk::Format::eR32G32B32A32Sfloat, Counter::Used},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PutVertexSharp(c.data_format, c.number_format);
        counters().prepared.fill(0);
        const Vulkan::GraphicsPipeline* got = cache->GetGraphicsPipeline({}, &prepared);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(counters().prepared[c.counter], 1u);
        EXPECT_EQ(got == four, c.counter == Counter::Used);
        EXPECT_EQ(cache->GetLastPreparedDraw(), c.counter == Counter::Used ? &prepared : nullptr);
        if (c.counter != Counter::Used) {
            EXPECT_EQ(cache->GetStageContext().key.vertex_formats[0], static_cast<u32>(c.format));
        }
    }
}

TEST_F(GraphicsLookupTest, ARepeatedDrawKeepsItsPipelineUntilWhatTheKeyReadsChanges) {
    // The lookup remembers its last computed key; each case changes one input of the key and
    // must get the key computed afresh, then the original state must give the first pipeline.
    const Vulkan::GraphicsPipeline* first = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(first, nullptr);
    const Vulkan::GraphicsPipelineKey first_key = cache->GetStageContext().key;
    const std::vector<u32> ps_code = Shader::RecompilerTest::AssembleGcn(
        std::string(FirstInstruction) + SceneTest::UserDataColour);
    const std::vector<u32> other_ps_code = Shader::RecompilerTest::AssembleGcn(
        std::string(FirstInstruction) + "v_mov_b32 v0, 1.0\nexp mrt0 v0, v0, v0, v0 done vm\n" +
        "s_endpgm\n");
    auto& a = regs.reg_array;
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        /// Checks the key of the changed state against the first one.
        std::function<void(const Vulkan::GraphicsPipelineKey&)> expect;
    };
    const u32 control = a[0xA202];
    const std::array<u32, 4> draw_registers{0xC24C, 0xA1FC, 0xA102, 0xA29E};
    std::array<u32, 4> draw_values{};
    for (u32 i = 0; i < draw_registers.size(); ++i) {
        draw_values[i] = a[draw_registers[i]];
    }
    const std::vector<Case> cases{
        // Registers every draw packet writes and no key reads: the same key.
        {"draw registers",
         [&] {
             for (const u32 reg : draw_registers) {
                 a[reg] += 7;
             }
         },
         [&] {
             for (u32 i = 0; i < draw_registers.size(); ++i) {
                 a[draw_registers[i]] = draw_values[i];
             }
         },
         [&](const Vulkan::GraphicsPipelineKey& key) { EXPECT_EQ(key, first_key); }},
        {"logic operation", [&a, control] { a[0xA202] = (control & ~0xFF0000u) | 0x55u << 16; },
         [&a, control] { a[0xA202] = control; },
         [](const Vulkan::GraphicsPipelineKey& key) { EXPECT_EQ(key.logic_op, 0x55u); }},
        // Guest memory only: another shader is written over the pixel shader, no register moves.
        {"pixel shader rewritten in place",
         [&] {
             LookupTest::PlaceShader(Guest(SceneTest::PsOffset), other_ps_code, PsHash + 0x10);
         },
         [&] { LookupTest::PlaceShader(Guest(SceneTest::PsOffset), ps_code, PsHash); },
         [](const Vulkan::GraphicsPipelineKey& key) {
             EXPECT_EQ(key.stage_hashes[0], Vulkan::PermutationNameKey(PsHash + 0x10, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const Vulkan::GraphicsPipeline* changed = cache->GetGraphicsPipeline({}, nullptr);
        ASSERT_NE(changed, nullptr);
        const Vulkan::GraphicsPipelineKey& key = cache->GetStageContext().key;
        c.expect(key);
        EXPECT_EQ(changed == first, key == first_key);
        // Twice: the second lookup answers from what the first one remembered.
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), changed);
        EXPECT_EQ(cache->GetStageContext().key, key);
        c.undo();
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), first);
        EXPECT_EQ(cache->GetStageContext().key, first_key);
    }
}

TEST_F(GraphicsLookupTest, AlternatingStatesKeepTheirPipelinesAndStillSeeAProgramRewritten) {
    // Two pixel shaders at two addresses, the draws switching between them: both answers are
    // remembered, and each is still checked against guest memory when it answers again.
    const std::vector<u32> other_ps_code = OtherPsCode();
    const TwoStates states = BuildTwoStates();
    const auto& [first, first_key, other, other_key] = states;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(other, first);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SetProgram(0, window_ + SceneTest::PsOffset);
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), first);
        EXPECT_EQ(cache->GetStageContext().key, first_key);
        SetProgram(0, window_ + OtherPsOffset);
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), other);
        EXPECT_EQ(cache->GetStageContext().key, other_key);
    }
    // The first state's shader is rewritten while the other state is drawn: going back to the
    // first state's registers must find the new program, not the remembered pipeline.
    LookupTest::PlaceShader(Guest(SceneTest::PsOffset), other_ps_code, PsHash + 0x10);
    SetProgram(0, window_ + SceneTest::PsOffset);
    const Vulkan::GraphicsPipeline* rewritten = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(rewritten, nullptr);
    EXPECT_NE(rewritten, first);
    EXPECT_EQ(cache->GetStageContext().key.stage_hashes[0],
              Vulkan::PermutationNameKey(PsHash + 0x10, 0));
    SetProgram(0, window_ + OtherPsOffset);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), other);
}

TEST_F(GraphicsLookupTest, ARememberedPipelineIsFoundAgainOnceThePipelineMapChanged) {
    // Both alternating states answer from what the lookup remembered, pipeline included. Once
    // one state's pipeline leaves the map, that state gets a new pipeline built (not the
    // destroyed one) and the other state, whose pipeline the map still holds, keeps its own.
    const TwoStates states = BuildTwoStates();
    const auto& [first, first_key, other, other_key] = states;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    SetProgram(0, window_ + SceneTest::PsOffset);
    ASSERT_EQ(cache->GetGraphicsPipeline({}, nullptr), first);
    ASSERT_EQ(records.graphics_keys.size(), 2u);

    cache->ForgetGraphicsPipelineForTests(first_key);
    const Vulkan::GraphicsPipeline* rebuilt = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(rebuilt, nullptr);
    // A new build writes its key record again; the memo's old pointer would write none.
    ASSERT_EQ(records.graphics_keys.size(), 3u);
    EXPECT_EQ(records.graphics_keys[2].key, first_key);
    EXPECT_EQ(cache->GetStageContext().key, first_key);
    EXPECT_EQ(cache->GraphicsPipelineCount(), 2u);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), rebuilt);
    SetProgram(0, window_ + OtherPsOffset);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), other);
    SetProgram(0, window_ + SceneTest::PsOffset);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), rebuilt);
    EXPECT_EQ(records.graphics_keys.size(), 3u);
}

// ---- The asynchronous road ---------------------------------------------------------------

/// Counts the merges, pipeline creations and destructions of the device (and may make pipeline
/// creation throw), forwarding to the driver.
struct VulkanSpy {
    struct Merge {
        VkPipelineCache destination;
        std::vector<VkPipelineCache> sources;
    };
    struct Creation {
        VkPipelineCache cache;
        u32 worker;
        std::thread::id thread;
    };

    VulkanSpy() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        real_merge = d.vkMergePipelineCaches;
        real_create = d.vkCreateGraphicsPipelines;
        real_destroy = d.vkDestroyPipeline;
        d.vkMergePipelineCaches = &SpyMerge;
        d.vkCreateGraphicsPipelines = &SpyCreate;
        d.vkDestroyPipeline = &SpyDestroy;
    }
    ~VulkanSpy() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkMergePipelineCaches = real_merge;
        d.vkCreateGraphicsPipelines = real_create;
        d.vkDestroyPipeline = real_destroy;
        std::scoped_lock lock{mutex};
        merges.clear();
        creations.clear();
        destroyed = 0;
        fail_creations = false;
    }
    VulkanSpy(const VulkanSpy&) = delete;
    VulkanSpy& operator=(const VulkanSpy&) = delete;

    static VKAPI_ATTR VkResult VKAPI_CALL SpyMerge(VkDevice device, VkPipelineCache destination,
                                                   u32 count, const VkPipelineCache* sources) {
        {
            std::scoped_lock lock{mutex};
            merges.push_back({destination, {sources, sources + count}});
        }
        return real_merge(device, destination, count, sources);
    }
    static VKAPI_ATTR VkResult VKAPI_CALL SpyCreate(VkDevice device, VkPipelineCache cache,
                                                    u32 count,
                                                    const VkGraphicsPipelineCreateInfo* infos,
                                                    const VkAllocationCallbacks* allocator,
                                                    VkPipeline* pipelines) {
        {
            std::scoped_lock lock{mutex};
            creations.push_back({cache, Vulkan::CompileWorkerIndex(), std::this_thread::get_id()});
            if (fail_creations) {
                throw std::runtime_error{"the driver is out of pipelines"};
            }
        }
        return real_create(device, cache, count, infos, allocator, pipelines);
    }
    static VKAPI_ATTR void VKAPI_CALL SpyDestroy(VkDevice device, VkPipeline pipeline,
                                                 const VkAllocationCallbacks* allocator) {
        if (pipeline != VK_NULL_HANDLE) {
            std::scoped_lock lock{mutex};
            ++destroyed;
        }
        real_destroy(device, pipeline, allocator);
    }

    static inline std::mutex mutex;
    static inline std::vector<Merge> merges;
    static inline std::vector<Creation> creations;
    static inline u32 destroyed = 0;
    static inline bool fail_creations = false;
    static inline PFN_vkMergePipelineCaches real_merge = nullptr;
    static inline PFN_vkCreateGraphicsPipelines real_create = nullptr;
    static inline PFN_vkDestroyPipeline real_destroy = nullptr;
};

/// Jobs that hold compile workers until opened (or until the holder goes).
class WorkerHold {
public:
    /// Holds `count` workers of `compiler` (each job parks the worker that takes it).
    bool Hold(Vulkan::AsyncCompiler& compiler, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            if (!compiler.Enqueue(gate.Job(), true)) {
                ADD_FAILURE() << "the compiler refused a holding job";
                return false;
            }
        }
        return gate.WaitEntered(static_cast<int>(count));
    }
    /// Parks every worker but `free_worker`: jobs are queued one at a time until all others are
    /// parked (the free worker passes through the ones it takes).
    bool HoldAllBut(Vulkan::AsyncCompiler& compiler, u32 free_worker) {
        const auto start = std::chrono::steady_clock::now();
        const int others = static_cast<int>(compiler.WorkerCount()) - 1;
        while (gate.Entered() < others) {
            if (!TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start)) {
                ADD_FAILURE() << "only " << gate.Entered() << " of " << others
                              << " workers were parked";
                return false;
            }
            if (compiler.QueuedJobs() == 0 &&
                !compiler.Enqueue(gate.JobUnlessOnWorker(free_worker), true)) {
                ADD_FAILURE() << "the compiler refused a holding job";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return true;
    }
    void Open() { gate.Open(); }

private:
    PipelineCacheTest::JobGate gate;
};

class AsyncGraphicsLookupTest : public GraphicsLookupTest {
protected:
    void SetUp() override {
        GraphicsLookupTest::SetUp();
        // Rebuilt with the spy in place, so its seeding and merges are seen.
        cache.reset();
        spy = std::make_unique<VulkanSpy>();
        cache = std::make_unique<Vulkan::PipelineCache>(SchedulerTest::SharedInstance(), *scheduler,
                                                        nullptr, 14, &records);
        cache->GetStageContext().regs = &regs;
        cache->SetStateSignatureSource(&signature);
        cache->SetAsyncShaders(true);
    }
    void TearDown() override {
        GraphicsLookupTest::TearDown();
        spy.reset();
    }

    /// Looks the draw up until its pipeline is there; counts the null answers.
    const Vulkan::GraphicsPipeline* LookUpUntilPresent(u32& null_answers) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (const Vulkan::GraphicsPipeline* pipeline =
                    cache->GetGraphicsPipeline({}, nullptr)) {
                return pipeline;
            }
            ++null_answers;
            EXPECT_LE(cache->PendingGraphicsCount(), 1u) << "one build per key";
            if (!TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start)) {
                ADD_FAILURE() << "the pipeline never became present";
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }
    static std::vector<VulkanSpy::Merge> Merges() {
        std::scoped_lock lock{VulkanSpy::mutex};
        return VulkanSpy::merges;
    }
    static u32 Destroyed() {
        std::scoped_lock lock{VulkanSpy::mutex};
        return VulkanSpy::destroyed;
    }

    std::unique_ptr<VulkanSpy> spy;
};

TEST_F(AsyncGraphicsLookupTest, NewKeysAreBuiltOnWorkersAndDrawLikeTheSynchronousRoad) {
    // The synchronous road first, on a cache of its own.
    std::vector<u8> synchronous;
    {
        LookupTest::RecordedCompiles own_records;
        Vulkan::PipelineCache sync_cache{SchedulerTest::SharedInstance(), *scheduler, nullptr, 14,
                                         &own_records};
        sync_cache.GetStageContext().regs = &regs;
        const Vulkan::GraphicsPipeline* pipeline = sync_cache.GetGraphicsPipeline({}, nullptr);
        ASSERT_NE(pipeline, nullptr);
        synchronous = Draw(*pipeline); // the caches' host features are the same
    }
    {
        std::scoped_lock lock{VulkanSpy::mutex};
        VulkanSpy::merges.clear();
    }

    std::atomic<u32>& pending_draws = counters().pending_draws;
    pending_draws.exchange(0);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr) << "a new key: queued";
    EXPECT_EQ(pending_draws.load(), 1u);
    u32 nulls = 1;
    const Vulkan::GraphicsPipeline* pipeline = LookUpUntilPresent(nulls);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pending_draws.load(), nulls) << "every null answer was a pending draw";
    EXPECT_EQ(cache->PendingGraphicsCount(), 0u);
    ASSERT_EQ(records.graphics_keys.size(), 1u) << "the key record, written by publishing";
    EXPECT_EQ(records.graphics_keys[0].key, cache->GetStageContext().key);
    ASSERT_EQ(records.spirv.size(), 2u);
    for (const std::vector<u32>& words : records.spirv) {
        const ZqTest::ToolResult val = ZqTest::ValidateSpirv(words, "vulkan1.3");
        EXPECT_TRUE(val.Ok()) << val.output;
    }
    // The pipeline refers to the programs' own infos, not the job's copies.
    EXPECT_EQ(pipeline->GetStages()[0], &cache->GetPrograms().FindProgram(PsHash)->info);
    EXPECT_EQ(pipeline->GetStages()[3], &cache->GetPrograms().FindProgram(VsHash)->info);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), pipeline);
    EXPECT_EQ(records.graphics_keys.size(), 1u);

    EXPECT_EQ(Draw(*pipeline), synchronous);
}

TEST_F(AsyncGraphicsLookupTest, WorkerCachesAreSeededOnceAndMergedBackAtTheEnd) {
    const std::vector<vk::PipelineCache> workers{cache->GetWorkerPipelineCaches().begin(),
                                                 cache->GetWorkerPipelineCaches().end()};
    const VkPipelineCache main = cache->GetPipelineCache();
    ASSERT_TRUE(Merges().empty());
    cache->GetGraphicsPipeline({}, nullptr);
    std::vector<VulkanSpy::Merge> merges = Merges();
    ASSERT_EQ(merges.size(), workers.size());
    for (std::size_t i = 0; i < workers.size(); ++i) {
        EXPECT_EQ(merges[i].destination, static_cast<VkPipelineCache>(workers[i])) << i;
        EXPECT_EQ(merges[i].sources, std::vector<VkPipelineCache>{main}) << i;
    }
    u32 nulls = 0;
    ASSERT_NE(LookUpUntilPresent(nulls), nullptr);
    EXPECT_EQ(Merges().size(), workers.size()) << "later lookups merge nothing";

    // Teardown with a pipeline job still queued: it runs and is published, then one merge.
    regs.reg_array[0xA202] = 1u << 4 | 0x33u << 16; // CB_COLOR_CONTROL: another ROP3, a new key
    WorkerHold hold;
    ASSERT_TRUE(
        hold.Hold(*cache->GetCompilers()->compile, cache->GetCompilers()->compile->WorkerCount()));
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    ASSERT_EQ(cache->PendingGraphicsCount(), 1u);
    const std::size_t keys = records.graphics_keys.size();
    hold.Open();
    cache.reset();
    EXPECT_EQ(records.graphics_keys.size(), keys + 1) << "the queued job ran and was published";
    merges = Merges();
    ASSERT_EQ(merges.size(), workers.size() + 1);
    EXPECT_EQ(merges.back().destination, main);
    const std::vector<VkPipelineCache> sources(workers.begin(), workers.end());
    EXPECT_EQ(merges.back().sources, sources);

    // A cache without compilers builds at once and merges nothing, not even at the end.
    {
        Vulkan::PipelineCache plain{
            SchedulerTest::SharedInstance(), *scheduler, nullptr, 14, &records, false};
        plain.GetStageContext().regs = &regs;
        plain.SetAsyncShaders(true);
        EXPECT_NE(plain.GetGraphicsPipeline({}, nullptr), nullptr);
    }
    EXPECT_EQ(Merges().size(), workers.size() + 1);
}

TEST_F(AsyncGraphicsLookupTest, AJobOnWorkerTwoUsesTheThirdWorkerCache) {
    u32 nulls = 0;
    // The stages first (the pipeline job of this key may run anywhere).
    ASSERT_NE(LookUpUntilPresent(nulls), nullptr);
    Vulkan::AsyncCompiler& compile = *cache->GetCompilers()->compile;
    const u32 worker = compile.WorkerCount() >= 3 ? 2 : compile.WorkerCount() - 1;
    WorkerHold hold;
    ASSERT_TRUE(hold.HoldAllBut(compile, worker));
    {
        std::scoped_lock lock{VulkanSpy::mutex};
        VulkanSpy::creations.clear();
    }
    regs.reg_array[0xA202] = 1u << 4 | 0x33u << 16; // another ROP3: a new key, the same stages
    ASSERT_NE(LookUpUntilPresent(nulls), nullptr);
    std::scoped_lock lock{VulkanSpy::mutex};
    ASSERT_EQ(VulkanSpy::creations.size(), 1u);
    EXPECT_EQ(VulkanSpy::creations[0].worker, worker);
    EXPECT_EQ(VulkanSpy::creations[0].cache,
              static_cast<VkPipelineCache>(cache->GetWorkerPipelineCaches()[worker]));
}

TEST_F(AsyncGraphicsLookupTest, APipelineTheMapAlreadyHoldsIsDestroyedWhenPublished) {
    u32 nulls = 0;
    ASSERT_NE(LookUpUntilPresent(nulls), nullptr); // the stages are published
    regs.reg_array[0xA202] = 1u << 4 | 0x33u << 16;
    Vulkan::AsyncCompiler& compile = *cache->GetCompilers()->compile;
    WorkerHold hold;
    ASSERT_TRUE(hold.Hold(compile, compile.WorkerCount()));
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    ASSERT_EQ(cache->PendingGraphicsCount(), 1u);
    // Meanwhile the same key is built on this thread.
    cache->SetAsyncShaders(false);
    const Vulkan::GraphicsPipeline* built = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(built, nullptr);
    const u32 destroyed = Destroyed();
    hold.Open();
    cache->PublishGraphics(true);
    EXPECT_EQ(cache->PendingGraphicsCount(), 0u) << "the pending entry is removed";
    EXPECT_EQ(Destroyed(), destroyed + 1) << "the second pipeline is destroyed";
    cache->SetAsyncShaders(true);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), built) << "the map keeps its pipeline";
}

// The settings record's switch, followed: each lookup takes its value of the moment.
TEST_F(AsyncGraphicsLookupTest, AFollowedSettingChoosesTheRoadAtEveryLookup) {
    std::atomic<bool> setting{false};
    cache->FollowAsyncShaders(&setting);
    EXPECT_FALSE(cache->AsyncShaders());
    EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr) << "off: built by the lookup";
    EXPECT_EQ(cache->PendingGraphicsCount(), 0u);

    setting = true;
    EXPECT_TRUE(cache->AsyncShaders());
    regs.reg_array[0xA202] = 1u << 4 | 0x33u << 16; // a new key
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr) << "on: queued";
    EXPECT_EQ(cache->PendingGraphicsCount(), 1u);
    u32 nulls = 1;
    EXPECT_NE(LookUpUntilPresent(nulls), nullptr);

    setting = false;
    regs.reg_array[0xA202] = 1u << 4 | 0x66u << 16;
    EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr) << "off again: built at once";
    cache->FollowAsyncShaders(nullptr);
    EXPECT_FALSE(cache->AsyncShaders()) << "the value last taken stays";
}

TEST_F(AsyncGraphicsLookupTest, AFailedPipelineIsLoggedOnceAndIsNoPendingDraw) {
    u32 nulls = 0;
    ASSERT_NE(LookUpUntilPresent(nulls), nullptr);
    regs.reg_array[0xA202] = 1u << 4 | 0x33u << 16;
    {
        std::scoped_lock lock{VulkanSpy::mutex};
        VulkanSpy::fail_creations = true;
    }
    std::atomic<u32>& pending_draws = counters().pending_draws;
    pending_draws.exchange(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    EXPECT_EQ(pending_draws.load(), 1u) << "queued: pending";
    cache->PublishGraphics(true);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        cache->PublishGraphics(false);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pending_draws.load(), 1u) << "failed work is not pending";
    const std::string line =
        fmt::format("zq: pipeline {:#x} compilation failed: the driver is out of pipelines",
                    Vulkan::HashGraphicsPipelineKey(cache->GetStageContext().key));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(cache->PendingGraphicsCount(), 1u) << "never retried";
    std::scoped_lock lock{VulkanSpy::mutex};
    VulkanSpy::fail_creations = false;
}


/// Real modules compiled by glslang for a tessellated draw, handed out by logical stage as the
/// stage compiler the key builder calls: a vertex stage (the LS of a tessellated draw, the VS of
/// a plain one), tessellation control (HS), tessellation evaluation (VS) and the pixel stage.
class GlslStageCompiler : public Vulkan::StageCompiler {
public:
    explicit GlslStageCompiler(vk::Device device_) : device{device_} {}
    ~GlslStageCompiler() override {
        for (const Stage& stage : stages) {
            if (stage.module) {
                VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule(device, stage.module, nullptr);
            }
        }
    }
    GlslStageCompiler(const GlslStageCompiler&) = delete;
    GlslStageCompiler& operator=(const GlslStageCompiler&) = delete;

    /// Compiles and creates the four modules; a failure names the stage and glslang's output.
    ::testing::AssertionResult Build() {
        struct Source {
            Shader::SwStage stage;
            const char* extension;
            const char* text;
        };
        static constexpr Source sources[] = {
            {Shader::SwStage::Vertex, "vert",
             "#version 450\n"
             "void main() {\n"
             "    gl_Position = vec4(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1), 0, 1);\n"
             "}\n"},
            {Shader::SwStage::TessellationControl, "tesc",
             "#version 450\n"
             "layout(vertices = 3) out;\n"
             "void main() {\n"
             "    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;\n"
             "    gl_TessLevelInner[0] = 1.0;\n"
             "    gl_TessLevelOuter[0] = 1.0;\n"
             "    gl_TessLevelOuter[1] = 1.0;\n"
             "    gl_TessLevelOuter[2] = 1.0;\n"
             "}\n"},
            {Shader::SwStage::TessellationEval, "tese",
             "#version 450\n"
             "layout(triangles) in;\n"
             "void main() {\n"
             "    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position +\n"
             "                  gl_TessCoord.y * gl_in[1].gl_Position +\n"
             "                  gl_TessCoord.z * gl_in[2].gl_Position;\n"
             "}\n"},
            {Shader::SwStage::Fragment, "frag",
             "#version 450\n"
             "layout(location = 0) out vec4 colour;\n"
             "void main() { colour = vec4(1.0); }\n"},
        };
        for (const Source& source : sources) {
            std::string log;
            const std::vector<u32> words = ZqTest::CompileGlsl(source.text, source.extension, log);
            if (words.empty()) {
                return ::testing::AssertionFailure() << source.extension << ": " << log;
            }
            VkShaderModuleCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
            info.codeSize = words.size() * sizeof(u32);
            info.pCode = words.data();
            VkShaderModule module = VK_NULL_HANDLE;
            if (VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule(device, &info, nullptr,
                                                                   &module) != VK_SUCCESS) {
                return ::testing::AssertionFailure() << source.extension << ": no module";
            }
            stages[static_cast<u32>(source.stage)].module = module;
        }
        stages[static_cast<u32>(Shader::SwStage::Fragment)].info.mrt_mask = 1;
        return ::testing::AssertionSuccess();
    }

    Vulkan::CompiledStage CompileStage(Vulkan::StageContext&, Shader::HwStage hw_stage,
                                       Shader::SwStage sw_stage,
                                       const Vulkan::StageParameters& parameters,
                                       Shader::Backend::Bindings&) override {
        Stage& stage = stages[static_cast<u32>(sw_stage)];
        if (!stage.module) {
            ADD_FAILURE() << "no module for logical stage " << static_cast<u32>(sw_stage);
            return {};
        }
        stage.info.stage = hw_stage;
        stage.info.logical_stage = sw_stage;
        stage.info.program_hash = parameters.hash;
        return {vk::ShaderModule{stage.module}, &stage.info, parameters.hash, {}};
    }

private:
    struct Stage {
        VkShaderModule module = VK_NULL_HANDLE;
        Shader::Info info;
    };
    vk::Device device;
    std::array<Stage, 6> stages{};
};

TEST_F(AsyncGraphicsLookupTest, ATessellatedDrawIsBuiltAtOnceOnTheLookupThread) {
    ASSERT_TRUE(cache->GetHostFeatures().tessellation_shader) << "the device tessellates";
    GlslStageCompiler stages{SchedulerTest::SharedInstance().GetDevice()};
    ASSERT_TRUE(stages.Build());
    cache->SetStageCompiler(&stages);
    // Programs for the hull (HS) and local (LS) stages; the VS runs as the evaluation stage.
    LookupTest::PlaceShader(Guest(0x3000), {0xBF810000}, 0x7E57'0000'0000'0004ull);
    LookupTest::PlaceShader(Guest(0x4000), {0xBF810000}, 0x7E57'0000'0000'0005ull);
    SetProgram(4, window_ + 0x3000);
    SetProgram(5, window_ + 0x4000);
    auto& a = regs.reg_array;
    a[0xA2D5] = 0x45;   // VGT_SHADER_STAGES_EN: LS, HS and VS as the evaluation stage
    a[0xA2D6] = 3 << 8; // VGT_LS_HS_CONFIG: patches of three control points
    a[0xC242] = 9;      // VGT_PRIMITIVE_TYPE: patch list
    {
        std::scoped_lock lock{VulkanSpy::mutex};
        VulkanSpy::creations.clear();
    }
    std::atomic<u32>& pending_draws = counters().pending_draws;
    pending_draws.exchange(0);

    const Vulkan::GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(pipeline, nullptr) << "a draw with a hull shader is built by the lookup itself";
    EXPECT_EQ(cache->PendingGraphicsCount(), 0u);
    EXPECT_EQ(pending_draws.load(), 0u);
    EXPECT_EQ(cache->GetCompilers()->compile->QueuedJobs(), 0u);
    {
        std::scoped_lock lock{VulkanSpy::mutex};
        ASSERT_FALSE(VulkanSpy::creations.empty());
        for (const VulkanSpy::Creation& creation : VulkanSpy::creations) {
            EXPECT_EQ(creation.thread, std::this_thread::get_id());
            EXPECT_EQ(creation.cache, static_cast<VkPipelineCache>(cache->GetPipelineCache()));
        }
    }
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), pipeline);
    ASSERT_EQ(records.graphics_keys.size(), 1u);
    EXPECT_EQ(records.graphics_keys[0].key, cache->GetStageContext().key);

    // The same pixel stage without tessellation goes to the workers.
    a[0xA2D5] = 0;
    a[0xC242] = 4; // triangle list
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    EXPECT_EQ(cache->PendingGraphicsCount(), 1u);
    EXPECT_EQ(pending_draws.load(), 1u);
    // The job uses the modules, which go with `stages`.
    cache->PublishGraphics(true);
    EXPECT_EQ(cache->PendingGraphicsCount(), 0u);
}

} // namespace
